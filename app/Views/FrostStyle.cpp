/*
 * A proxy style that repaints the common controls in the theme's colours wherever a widget sits
 * inside a host, meaning a widget or any ancestor carries the host property; everywhere else the
 * base style draws. Prominent push buttons get desktop highlight colours even outside hosts.
 * Per-widget state lives in dynamic properties (host, ink and its minimum, symbol and size,
 * prominent, and a symbol cache key). One shared event filter re-applies the host palette and the
 * inks whenever palettes change. setInk and setInkedSymbol store their properties, attach that
 * filter, and apply at once. polish carries host status into windows opened from inside a host.
 */
#include "Views/FrostStyle.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOption>

#include "Views/FrostIcons.hpp"
#include "Views/WindowAccessibility.hpp"

namespace sorvano {
namespace {

// Names of the dynamic properties that carry the theme's state on widgets. The symbol cache key's
// name is written out where it is used.
const char* const kHost = "frostHost";
const char* const kInk = "frostInk";
const char* const kInkMinimum = "frostInkMinimum";
const char* const kSymbol = "frostSymbol";
const char* const kSymbolSize = "frostSymbolSize";
const char* const kProminent = "frostProminent";

void applyInk(QWidget* widget);

/// Keeps hosts in the theme's palette and inked widgets in their inks as palettes change.
class Keeper final : public QObject {
public:
    // The cast assumes a widget, since watch is the only place this filter is installed and it
    // takes only widgets. Returning false lets every event continue to the widget.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::ApplicationPaletteChange && widget->property(kHost).toBool())
            widget->setPalette(frostPalette(QApplication::palette()));
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
            applyInk(widget);
        return false;
    }
};

Keeper& keeper() {
    static Keeper* shared = new Keeper;  // outlives every widget it watches
    return *shared;
}

void watch(QWidget* widget) {
    // Removing before installing keeps a single copy of the filter however often watch runs, for
    // example after both setInk and setInkedSymbol.
    widget->removeEventFilter(&keeper());
    widget->installEventFilter(&keeper());
}

// Works in two parts. The ink colour goes into the text roles of the active and inactive groups;
// the disabled group is left as it was. Then, if a symbol is set, it is re-tinted from the
// resulting palette.
void applyInk(QWidget* widget) {
    const QVariant ink = widget->property(kInk);
    if (ink.isValid()) {
        QPalette palette = widget->palette();
        const QColor colour = frostInk(FrostInk(ink.toInt()), palette, widget->property(kInkMinimum).toDouble());
        bool changed = false;
        for (auto group : {QPalette::Active, QPalette::Inactive})
            for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
                if (palette.color(group, role) != colour || !palette.isBrushSet(group, role)) {
                    palette.setColor(group, role, colour);
                    changed = true;
                }
        // Only a real change: setting the palette comes back here as a palette change.
        if (changed) widget->setPalette(palette);
    }
    const QByteArray symbol = widget->property(kSymbol).toByteArray();
    // No symbol property means only the ink is kept.
    if (symbol.isEmpty()) return;
    const int size = widget->property(kSymbolSize).toInt();
    const bool button = qobject_cast<QAbstractButton*>(widget) != nullptr;
    // Buttons draw their text in ButtonText and other widgets in WindowText, so the symbol matches
    // the widget's text.
    const QPalette::ColorRole role = button ? QPalette::ButtonText : QPalette::WindowText;
    const QColor normal = widget->palette().color(QPalette::Active, role);
    const QColor disabled = widget->palette().color(QPalette::Disabled, role);
    const std::string_view name(symbol.constData(), size_t(symbol.size()));
    const qreal ratio = widget->devicePixelRatioF();
    // The key records the two colours and the pixel ratio, for example "#ff202020/#66202020/2".
    // Any change to one of them rebuilds the pixmaps.
    const QString key = QStringLiteral("%1/%2/%3").arg(normal.name(QColor::HexArgb), disabled.name(QColor::HexArgb)).arg(ratio);
    // An unchanged key skips the rebuild, which repeated palette events would otherwise cause on
    // every change.
    if (widget->property("frostSymbolKey").toString() == key) return;
    widget->setProperty("frostSymbolKey", key);
    // Buttons get separate normal and disabled pixmaps, and the icon picks one by state. A label
    // gets one pixmap, chosen by whether it is enabled when this runs.
    if (auto* owner = qobject_cast<QAbstractButton*>(widget)) {
        QIcon icon;
        icon.addPixmap(tintedIcon(name, size, normal, ratio), QIcon::Normal);
        icon.addPixmap(tintedIcon(name, size, disabled, ratio), QIcon::Disabled);
        owner->setIcon(icon);
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setPixmap(tintedIcon(name, size, widget->isEnabled() ? normal : disabled, ratio));
    }
}

// ---- Painting

struct Colours {
    // `tint` is the control accent and `onTint` the colour drawn on top of it; `field` and
    // `button` come from the option's own palette.
    bool dark;
    QColor tint, onTint, outline, field, button;
};

Colours coloursFor(const QStyleOption* option) {
    const bool dark = isDarkAppearance(option->palette);
    return {dark,
            FrostControlStyle::tint(dark),
            FrostControlStyle::onTint(dark),
            FrostControlStyle::outline(dark),
            option->palette.color(QPalette::Base),
            option->palette.color(QPalette::Button)};
}

/// A prominent button outside a host: the desktop's highlight, made to carry its highlighted text.
Colours prominentColours(const QStyleOption* option) {
    // The fill is the highlight passed through FrostContrast::legible against the highlighted
    // text, at the text threshold. Tint, outline and field all take that fill.
    const QColor text = option->palette.color(QPalette::HighlightedText);
    const QColor fill = FrostContrast::legible(option->palette.color(QPalette::Highlight), {text}, FrostContrast::text);
    return {isDarkAppearance(option->palette), fill, text, fill, fill, option->palette.color(QPalette::Button)};
}

bool prominent(const QWidget* widget) { return widget && widget->property(kProminent).toBool(); }

bool enabled(const QStyleOption* option) { return option->state.testFlag(QStyle::State_Enabled); }

/// A disabled control is drawn faint: visible, and plainly not available.
constexpr qreal kDisabledOpacity = 0.4;

// Lays `towards` at opacity `amount` over `base`; 0.35 moves the colour about a third of the way.
QColor mixed(const QColor& base, const QColor& towards, qreal amount) {
    return FrostContrast::over(withOpacity(towards, amount), base);
}

void drawCheckBox(QPainter& painter, const QStyleOption* option, const Colours& c) {
    // The half-pixel inset centres the 1-pixel border on whole pixels.
    const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    const bool on = option->state.testFlag(QStyle::State_On);
    const bool partial = option->state.testFlag(QStyle::State_NoChange);
    // A partial state is filled like a checked one, but carries a dash in place of the tick.
    const bool marked = on || partial;
    painter.setRenderHint(QPainter::Antialiasing);
    if (!enabled(option)) painter.setOpacity(kDisabledOpacity);
    QColor fill = marked ? c.tint : c.field;
    // When pressed, the fill is pushed 35% toward the tint, whether or not the box is marked.
    if (option->state.testFlag(QStyle::State_Sunken)) fill = mixed(fill, c.tint, 0.35);
    const bool hovered = enabled(option) && option->state.testFlag(QStyle::State_MouseOver);
    painter.setPen(QPen(marked || hovered ? c.tint : c.outline, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(box, 3, 3);
    if (!marked) return;
    QPen mark(c.onTint, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(mark);
    painter.setBrush(Qt::NoBrush);
    // The tick and the dash are placed as fractions of the box, so they scale with it.
    const qreal w = box.width(), h = box.height(), x = box.left(), y = box.top();
    if (partial) {
        painter.drawLine(QPointF(x + 0.28 * w, y + 0.5 * h), QPointF(x + 0.72 * w, y + 0.5 * h));
        return;
    }
    QPainterPath check;
    check.moveTo(x + 0.24 * w, y + 0.52 * h);
    check.lineTo(x + 0.43 * w, y + 0.71 * h);
    check.lineTo(x + 0.77 * w, y + 0.31 * h);
    painter.drawPath(check);
}

void drawRadioButton(QPainter& painter, const QStyleOption* option, const Colours& c) {
    const QRectF circle = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    const bool on = option->state.testFlag(QStyle::State_On);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!enabled(option)) painter.setOpacity(kDisabledOpacity);
    QColor fill = c.field;
    if (option->state.testFlag(QStyle::State_Sunken)) fill = mixed(fill, c.tint, 0.35);
    const bool hovered = enabled(option) && option->state.testFlag(QStyle::State_MouseOver);
    // A one-pixel ring is nowhere fully inked on a curve: a ring and a half reads as its colour.
    painter.setPen(QPen(on || hovered ? c.tint : c.outline, 1.5));
    painter.setBrush(fill);
    // The further 0.25 inset brings the total to 0.75, half the 1.5 pen, so the ring stays inside
    // the option rect.
    painter.drawEllipse(circle.adjusted(0.25, 0.25, -0.25, -0.25));
    if (!on) return;
    painter.setPen(Qt::NoPen);
    painter.setBrush(c.tint);
    // A dot a quarter of the width in radius fills half the circle's diameter.
    const qreal r = circle.width() * 0.25;
    painter.drawEllipse(circle.center(), r, r);
}

/// Drawn in the tint: the default button, a prominent one, and a button held on (a recorder listening).
bool tinted(const QStyleOption* option, bool main) {
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    return main || option->state.testFlag(QStyle::State_On) ||
           (button && button->features.testFlag(QStyleOptionButton::DefaultButton));
}

// Flat buttons draw no panel until they are hovered or pressed. Disabled buttons fall back to the
// button colour even when tinted, and are drawn at reduced opacity.
void drawButtonPanel(QPainter& painter, const QStyleOption* option, const Colours& c, bool main) {
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    const bool filled = tinted(option, main);
    const bool flat = button && button->features.testFlag(QStyleOptionButton::Flat);
    const bool active = enabled(option);
    const bool pressed = option->state.testFlag(QStyle::State_Sunken);
    const bool hovered = active && option->state.testFlag(QStyle::State_MouseOver);
    if (flat && !pressed && !hovered) return;
    painter.setRenderHint(QPainter::Antialiasing);
    if (!active) painter.setOpacity(kDisabledOpacity);
    QColor fill = filled && active ? c.tint : c.button;
    // Hover moves the fill 12% toward onTint on a tinted button and toward the tint on a plain
    // one. A press adds 30% more on top.
    if (hovered) fill = mixed(fill, filled ? c.onTint : c.tint, 0.12);
    if (pressed && active) fill = mixed(fill, filled ? c.onTint : c.tint, 0.3);
    QColor edge = filled && active ? c.tint : c.outline;
    qreal width = 1;
    // Focus shows as a thicker tinted edge only on plain buttons; a tinted button's edge already
    // has that colour.
    if (active && option->state.testFlag(QStyle::State_HasFocus) && !filled) {
        edge = c.tint;
        width = 1.5;
    }
    painter.setPen(QPen(edge, width));
    painter.setBrush(fill);
    // Insetting by half the pen, 0.75 for a 1.5 pen, keeps the stroke inside the rect.
    const qreal inset = width / 2;
    painter.drawRoundedRect(QRectF(option->rect).adjusted(inset, inset, -inset, -inset), 5, 5);
}

// The outline of text fields, spin boxes, combo boxes and progress grooves. It turns tinted and
// 1.5 wide when focused. Passing NoBrush draws the outline only.
void drawFieldFrame(QPainter& painter, const QStyleOption* option, const Colours& c, const QBrush& fill,
                    qreal radius) {
    painter.setRenderHint(QPainter::Antialiasing);
    const bool active = enabled(option);
    const bool focused = active && option->state.testFlag(QStyle::State_HasFocus);
    if (!active) painter.setOpacity(kDisabledOpacity);
    const qreal width = focused ? 1.5 : 1;
    painter.setPen(QPen(focused ? c.tint : c.outline, width));
    painter.setBrush(fill);
    const qreal inset = width / 2;
    painter.drawRoundedRect(QRectF(option->rect).adjusted(inset, inset, -inset, -inset), radius, radius);
}

void drawSlider(QPainter& painter, const QStyleOptionSlider* slider, const QRect& groove, const QRect& handle,
                const Colours& c) {
    painter.setRenderHint(QPainter::Antialiasing);
    if (!enabled(slider)) painter.setOpacity(kDisabledOpacity);
    const bool horizontal = slider->orientation == Qt::Horizontal;
    const QPointF centre = QRectF(handle).center();
    const qreal thickness = 4;
    // A 4-pixel track centred across the groove; the 0.5 puts its middle on a pixel line.
    const QRectF track = horizontal ? QRectF(groove.left(), groove.center().y() + 0.5 - thickness / 2, groove.width(), thickness)
                                    : QRectF(groove.center().x() + 0.5 - thickness / 2, groove.top(), thickness, groove.height());
    painter.setPen(Qt::NoPen);
    painter.setBrush(c.outline);
    painter.drawRoundedRect(track, thickness / 2, thickness / 2);
    // The part up to the handle, in the tint, as far as the value goes.
    const QRectF filled = horizontal ? QRectF(track.left(), track.top(), centre.x() - track.left(), thickness)
                                     : QRectF(track.left(), centre.y(), thickness, track.bottom() - centre.y());
    painter.setBrush(c.tint);
    painter.drawRoundedRect(filled, thickness / 2, thickness / 2);
    // One less than half the handle's shorter side leaves room for the pen.
    const qreal r = std::min(handle.width(), handle.height()) / 2.0 - 1;
    // Hover counts only when the pointer is over the handle itself, not elsewhere on the groove.
    const bool hovered = slider->activeSubControls.testFlag(QStyle::SC_SliderHandle) &&
                         slider->state.testFlag(QStyle::State_MouseOver);
    painter.setPen(QPen(c.tint, slider->state.testFlag(QStyle::State_HasFocus) ? 2 : 1.5));
    painter.setBrush(hovered || slider->state.testFlag(QStyle::State_Sunken) ? mixed(c.field, c.tint, 0.3) : c.field);
    painter.drawEllipse(centre, r, r);
}

/// Where the keyboard is: two pixels around the control, in a colour that stands out from every
/// surface the theme puts controls on.
void drawFocusRing(QPainter& painter, const QStyleOption* option) {
    const bool dark = isDarkAppearance(option->palette);
    const QColor ring = FrostContrast::legible(FrostControlStyle::tint(dark),
                                               {frostCardSurface(dark), frostPageBackground(dark), frostGlassSurface(dark)},
                                               FrostContrast::graphic);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ring, 2));
    painter.setBrush(Qt::NoBrush);
    // Inset 1, half the 2-pixel pen, so the ring stays inside the option rect.
    painter.drawRoundedRect(QRectF(option->rect).adjusted(1, 1, -1, -1), 3, 3);
}

/// A scroll bar's thumb on the page, a card or a glass panel: a capsule with the controls' outline colour
/// (the tint under the pointer or while dragged), the track left to the surface.
void drawScrollThumb(QPainter& painter, const QStyleOptionSlider* bar, const QRect& thumb, const Colours& c) {
    const bool horizontal = bar->orientation == Qt::Horizontal;
    // The thumb is 3 pixels in from each side across the bar and 1 along it; a vertical bar 12
    // wide gets a thumb 6 wide.
    const QRectF shape = QRectF(thumb).adjusted(horizontal ? 1 : 3, horizontal ? 3 : 1, horizontal ? -1 : -3, horizontal ? -3 : -1);
    // A bar too thin for these insets shows no thumb.
    if (shape.isEmpty()) return;
    const bool active = bar->activeSubControls.testFlag(QStyle::SC_ScrollBarSlider) &&
                        (bar->state.testFlag(QStyle::State_MouseOver) || bar->state.testFlag(QStyle::State_Sunken));
    painter.setRenderHint(QPainter::Antialiasing);
    if (!enabled(bar)) painter.setOpacity(kDisabledOpacity);
    painter.setPen(Qt::NoPen);
    painter.setBrush(active ? c.tint : c.outline);
    // Half the shorter side as the radius makes a capsule.
    const qreal radius = std::min(shape.width(), shape.height()) / 2;
    painter.drawRoundedRect(shape, radius, radius);
}

}  // namespace

// Marks the widget as a host and gives it the theme palette now. The filter re-applies that
// palette on later application palette changes.
void makeFrostHost(QWidget* host) {
    host->setProperty(kHost, true);
    host->setPalette(frostPalette(QApplication::palette()));
    watch(host);
}

// Walks up through parentWidget, which for a window is the widget it was opened from. A null
// widget gives false.
bool isInFrostHost(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (w->property(kHost).toBool()) return true;
    return false;
}

// Applies the ink at once; the filter applies it again after each palette change.
void setInk(QWidget* widget, FrostInk ink, double minimum) {
    widget->setProperty(kInk, int(ink));
    widget->setProperty(kInkMinimum, minimum);
    watch(widget);
    applyInk(widget);
}

void setInkedSymbol(QWidget* widget, std::string_view symbol, int size) {
    widget->setProperty(kSymbol, QByteArray(symbol.data(), qsizetype(symbol.size())));
    widget->setProperty(kSymbolSize, size);
    // Clearing the cache key makes applyInk rebuild, even when the colours are unchanged but the
    // symbol or size is new.
    widget->setProperty("frostSymbolKey", QVariant());
    watch(widget);
    applyInk(widget);
}

FrostStyle::FrostStyle(QStyle* base) : QProxyStyle(base) {
    // Where the theme's windows are drawn, they are also told to a screen reader as windows.
    installWindowAccessibility();
}

// The property is read only while painting, so the button is repainted to show it.
void setProminent(QPushButton* button) {
    button->setProperty(kProminent, true);
    button->update();
}

void FrostStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const {
    // A prominent button outside a host is drawn here, before the host check would send it to the
    // base style.
    if (element == PE_PanelButtonCommand && prominent(widget) && !isInFrostHost(widget)) {
        painter->save();
        drawButtonPanel(*painter, option, prominentColours(option), true);
        painter->restore();
        return;
    }
    // Everything outside a host is drawn by the base style unchanged.
    if (!isInFrostHost(widget)) return QProxyStyle::drawPrimitive(element, option, painter, widget);
    const Colours colours = coloursFor(option);
    // The painter is saved once for every themed branch. Branches that delegate restore it first,
    // so the base style sees the caller's state.
    painter->save();
    switch (element) {
        case PE_IndicatorCheckBox: drawCheckBox(*painter, option, colours); break;
        case PE_IndicatorRadioButton: drawRadioButton(*painter, option, colours); break;
        case PE_PanelButtonCommand: drawButtonPanel(*painter, option, colours, prominent(widget)); break;
        case PE_FrameFocusRect: drawFocusRing(*painter, option); break;
        case PE_PanelLineEdit:
        case PE_FrameLineEdit: {
            const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
            // Frameless line edits are left to the base style.
            if (!frame || frame->lineWidth <= 0) {
                painter->restore();
                return QProxyStyle::drawPrimitive(element, option, painter, widget);
            }
            // The panel fills with the Base colour under its outline; the frame alone only
            // outlines.
            const QBrush fill = element == PE_PanelLineEdit ? option->palette.brush(QPalette::Base) : QBrush(Qt::NoBrush);
            drawFieldFrame(*painter, option, colours, fill, 4);
            break;
        }
        default:
            painter->restore();
            return QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
    painter->restore();
}

void FrostStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
    const bool themed = isInFrostHost(widget);
    if (element == CE_PushButtonLabel && (themed || prominent(widget))) {
        const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        // The base style draws the label of a tinted, enabled button from a copy of the option
        // with ButtonText swapped for the colour drawn on the tint. Disabled buttons keep their
        // text colour, because their panel falls back to the button colour.
        if (button && tinted(option, prominent(widget)) && enabled(option)) {
            QStyleOptionButton onTint(*button);
            onTint.palette.setColor(QPalette::ButtonText, themed ? FrostControlStyle::onTint(isDarkAppearance(option->palette))
                                                                 : prominentColours(option).onTint);
            return QProxyStyle::drawControl(element, &onTint, painter, widget);
        }
    }
    if (!themed) return QProxyStyle::drawControl(element, option, painter, widget);
    if (element == CE_ProgressBarGroove) {
        painter->save();
        const Colours colours = coloursFor(option);
        drawFieldFrame(*painter, option, colours, colours.field, 3);
        painter->restore();
        return;
    }
    if (element == CE_ProgressBarContents) {
        const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
        // Ranges with maximum ≤ minimum go to the base style, which also keeps the divisor below
        // positive.
        if (!bar || bar->maximum <= bar->minimum) return QProxyStyle::drawControl(element, option, painter, widget);
        // For example, minimum 0, maximum 200 and progress 50 give 0.25, a quarter of the inner
        // width.
        const double fraction = double(bar->progress - bar->minimum) / double(bar->maximum - bar->minimum);
        QRectF filled = QRectF(option->rect).adjusted(1, 1, -1, -1);
        // Clamping keeps a value outside the range from drawing past either end.
        filled.setWidth(filled.width() * std::clamp(fraction, 0.0, 1.0));
        // Zero progress draws nothing.
        if (filled.width() <= 0) return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (!enabled(option)) painter->setOpacity(kDisabledOpacity);
        painter->setPen(Qt::NoPen);
        painter->setBrush(coloursFor(option).tint);
        painter->drawRoundedRect(filled, 2, 2);
        painter->restore();
        return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void FrostStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                    const QWidget* widget) const {
    if (!isInFrostHost(widget)) return QProxyStyle::drawComplexControl(control, option, painter, widget);
    const Colours colours = coloursFor(option);
    if (control == CC_Slider) {
        const auto* slider = qstyleoption_cast<const QStyleOptionSlider*>(option);
        if (slider) {
            const QRect groove = subControlRect(CC_Slider, slider, SC_SliderGroove, widget);
            const QRect handle = subControlRect(CC_Slider, slider, SC_SliderHandle, widget);
            painter->save();
            drawSlider(*painter, slider, groove, handle, colours);
            painter->restore();
            return;
        }
    }
    if (control == CC_ScrollBar) {
        if (const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option)) {
            // The base style draws the arrows and the rest of the bar from a copy without the
            // slider, groove and page parts; the themed thumb is then drawn on top.
            QStyleOptionSlider rest(*bar);
            rest.subControls &= ~(SC_ScrollBarSlider | SC_ScrollBarGroove | SC_ScrollBarAddPage | SC_ScrollBarSubPage);
            QProxyStyle::drawComplexControl(control, &rest, painter, widget);
            painter->save();
            drawScrollThumb(*painter, bar, subControlRect(CC_ScrollBar, bar, SC_ScrollBarSlider, widget), colours);
            painter->restore();
            return;
        }
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    // The base style's frame around a spin box or an editable combo box is its window colour darkened,
    // which the cards swallow: the theme's outline goes over it.
    const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
    // Only spin boxes and editable combo boxes get the frame, with a radius of 2.
    if (control == CC_SpinBox || (control == CC_ComboBox && combo && combo->editable)) {
        painter->save();
        drawFieldFrame(*painter, option, colours, Qt::NoBrush, 2);
        painter->restore();
    }
}

QSize FrostStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                   const QWidget* widget) const {
    // Only push buttons with text are widened. The result only grows; it never shrinks below the
    // base style's size.
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type != CT_PushButton) return result;
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (!button || button->text.isEmpty()) return result;
    // However small its font, a button's text keeps clear of its edges.
    int needed = option->fontMetrics.size(Qt::TextShowMnemonic, button->text).width() + 2 * buttonTextPadding;
    // The icon's width plus 4 pixels between the icon and the text.
    if (!button->icon.isNull()) needed += button->iconSize.width() + 4;
    result.setWidth(std::max(result.width(), needed));
    return result;
}

void FrostStyle::polish(QWidget* widget) {
    QProxyStyle::polish(widget);
    // A window opened from inside a host becomes a host itself, so the theme reaches dialogs and
    // popups. The property check skips windows that already are hosts.
    if (widget->isWindow() && !widget->property(kHost).toBool() && isInFrostHost(widget->parentWidget()))
        makeFrostHost(widget);
}

void installFrostStyle() {
    QStyle* current = QApplication::style();
    // An application already running this style is not wrapped a second time.
    if (qobject_cast<FrostStyle*>(current)) return;
    // The base is a new style made by name from the factory, so the proxy does not take over the
    // application's current style object.
    QApplication::setStyle(new FrostStyle(QStyleFactory::create(current->name())));
}

}  // namespace sorvano
