/*
 * Maps symbol names to freedesktop symbolic icon names, loads them from the current icon theme and
 * can recolour them. The first successful lookup makes sure a theme and its folders are reachable,
 * with Adwaita standing in for an empty or hicolor theme. A symbol missing from the table gives an
 * empty name, a null icon and a null pixmap.
 */
#include "Views/FrostIcons.hpp"

#include <QDir>
#include <QPainter>
#include <QStandardPaths>
#include <algorithm>
#include <mutex>

namespace sorvano {
namespace {
// This runs once per process. An empty or hicolor theme or fallback becomes Adwaita, and each
// existing "icons" folder under the generic data locations is appended after the current search
// paths, skipping ones already listed.
void useAdwaitaBehindTheTheme() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == QLatin1String("hicolor"))
            QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
        // Without a desktop session (tests, the gallery, off-screen renders) Qt may have no theme and
        // not even the desktop's icon folders.
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
            QIcon::setThemeName(QStringLiteral("Adwaita"));
        QStringList paths = QIcon::themeSearchPaths();
        for (const QString& data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
            const QString icons = QDir(data).filePath(QStringLiteral("icons"));
            if (!paths.contains(icons) && QDir(icons).exists()) paths.append(icons);
        }
        QIcon::setThemeSearchPaths(paths);
    });
}
}  // namespace

// The table is searched linearly and the first matching symbol wins. Several symbols may share one
// icon name, as gear and gearshape do.
const std::vector<std::pair<std::string_view, std::string_view>>& frostIconTable() {
    static const std::vector<std::pair<std::string_view, std::string_view>> table{
        {"app.badge.checkmark", "application-x-executable-symbolic"},
        {"arrow.down.circle.fill", "folder-download-symbolic"},
        {"arrow.right", "go-next-symbolic"},
        {"checkmark.circle.fill", "emblem-ok-symbolic"},
        {"checkmark", "object-select-symbolic"},
        {"clock.arrow.circlepath", "document-open-recent-symbolic"},
        {"cpu", "computer-symbolic"},
        {"doc.on.doc", "edit-copy-symbolic"},
        {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
        {"gear", "emblem-system-symbolic"},
        {"gearshape", "emblem-system-symbolic"},
        {"keyboard", "input-keyboard-symbolic"},
        {"magnifyingglass", "edit-find-symbolic"},
        {"mic.fill", "audio-input-microphone-symbolic"},
        {"pencil", "document-edit-symbolic"},
        {"plus", "list-add-symbolic"},
        {"power", "system-shutdown-symbolic"},
        {"slider.horizontal.3", "preferences-other-symbolic"},
        {"snowflake", "weather-snow-symbolic"},
        {"square.and.arrow.up", "document-send-symbolic"},
        {"stethoscope", "preferences-system-details-symbolic"},
        {"textformat", "format-text-bold-symbolic"},
        {"trash", "user-trash-symbolic"},
    };
    return table;
}

QString frostIconName(std::string_view symbol) {
    const auto& table = frostIconTable();
    const auto row = std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == symbol; });
    if (row == table.end()) return {};
    return QString::fromUtf8(row->second.data(), qsizetype(row->second.size()));
}

QIcon frostIcon(std::string_view symbol) {
    const QString name = frostIconName(symbol);
    if (name.isEmpty()) return {};
    // The theme is set up only when a name is found, so unknown symbols never touch the global
    // icon settings.
    useAdwaitaBehindTheTheme();
    return QIcon::fromTheme(name);
}

QPixmap tinted(const QIcon& icon, int size, const QColor& tint, qreal devicePixelRatio) {
    if (icon.isNull()) return {};
    QPixmap pixmap = icon.pixmap(QSize(size, size), devicePixelRatio);
    if (pixmap.isNull()) return {};
    QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        QPainter painter(&image);
        // SourceIn keeps each pixel's alpha and replaces its colour with the tint. The icon's
        // shape and antialiased edges survive, all in the one colour.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), tint);
    }
    QPixmap result = QPixmap::fromImage(image);
    // Keeping the pixmap's own ratio makes the result draw at `size` logical pixels.
    result.setDevicePixelRatio(pixmap.devicePixelRatio());
    return result;
}

QPixmap tintedIcon(std::string_view symbol, int size, const QColor& tint, qreal devicePixelRatio) {
    return tinted(frostIcon(symbol), size, tint, devicePixelRatio);
}

}  // namespace sorvano
