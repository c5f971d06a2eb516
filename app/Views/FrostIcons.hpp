#pragma once
// Icons of the windows: one table from the symbol a view asks for to the desktop's symbolic icon name.
// Icons come from the desktop's icon theme with Adwaita behind it and are tinted to the text colour,
// the way symbolic icons are meant to be drawn. Each window adds the symbols it shows to the table.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvano {

/// The table's rows: symbol, symbolic icon name.
const std::vector<std::pair<std::string_view, std::string_view>>& frostIconTable();
/// The symbolic icon name of a symbol; empty when the table has none.
QString frostIconName(std::string_view symbol);
/// The themed icon of a symbol (null when the symbol or the icon is unknown).
QIcon frostIcon(std::string_view symbol);
/// The icon at `size` logical pixels, every pixel painted in `tint` with the icon's own alpha.
QPixmap tintedIcon(std::string_view symbol, int size, const QColor& tint, qreal devicePixelRatio = 1.0);
QPixmap tinted(const QIcon& icon, int size, const QColor& tint, qreal devicePixelRatio = 1.0);

}  // namespace sorvano
