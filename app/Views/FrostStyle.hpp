#pragma once
// The themed windows beyond their own surfaces. A themed host (a settings page, a sheet, the history
// browser) gives everything inside it the theme's palette, kept as the desktop switches between dark
// and light; FrostStyle draws the stock controls inside a host in the theme's colours, with outlines
// that stand out from the cards and the tint for their on state. Texts and symbols in a colour of their
// own take an ink, chosen again whenever their palette changes.

#include <QProxyStyle>
#include <string_view>

class QPushButton;

#include "Views/FrostTheme.hpp"

namespace sorvano {

/// Makes `host` and everything inside it themed, now and after every change of the desktop's palette.
void makeFrostHost(QWidget* host);
bool isInFrostHost(const QWidget* widget);

/// Draws the widget's text in `ink` (its window, button and text roles); disabled, it keeps the
/// palette's disabled colour, so an unavailable control looks it. A widget that shows only a symbol
/// needs `FrostContrast::graphic`.
void setInk(QWidget* widget, FrostInk ink, double minimum = FrostContrast::text);
/// A button's icon or a label's picture: `symbol` at `size`, in the widget's ink or else its text
/// colour, and in the disabled colour while the widget is disabled.
void setInkedSymbol(QWidget* widget, std::string_view symbol, int size);

/// The button of a window's main action, in any window: filled with the palette's highlight (the tint
/// in a themed host), darkened where its text would not read on it.
void setProminent(QPushButton* button);

class FrostStyle final : public QProxyStyle {
    Q_OBJECT
public:
    /// Over `base`, or over the desktop's default style when none is given; takes ownership of `base`.
    explicit FrostStyle(QStyle* base = nullptr);

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override;
    /// A window opened from inside a themed host (an alert, a confirmation, a list that drops down) is
    /// themed like it.
    void polish(QWidget* widget) override;
    using QProxyStyle::polish;

    /// Least room between a push button's text and its edges, on each side.
    static constexpr int buttonTextPadding = 10;
};

/// Puts FrostStyle over the application's style, unless it is there already.
void installFrostStyle();

}  // namespace sorvano
