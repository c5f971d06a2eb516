/*
 * Paints the theme's surfaces as widgets: each paint reads dark or light from the widget's own
 * palette and hands the drawing to FrostPaint, so switching appearance only needs a repaint, which
 * repaintsOn triggers from changeEvent. Capsule labels size themselves from their font's metrics,
 * with fixed size policies so layouts keep them at that size. FrostContentBackground themes itself
 * on construction and keeps stripping the fills of every scroll area beneath it, so its page
 * colour shows through them.
 */
#include "Views/FrostSurfaces.hpp"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QPainter>
#include <QScrollArea>

#include "Views/FrostPaint.hpp"
#include "Views/FrostStyle.hpp"
#include "Views/FrostTheme.hpp"

namespace sorvano {
namespace {
// These are the changes after which the appearance read at paint time may differ from the one last
// drawn.
bool repaintsOn(QEvent* event) {
    return event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
           event->type() == QEvent::StyleChange;
}

// Text advance plus padding on both sides; e.g. text 40 px wide, font height 12, padding 8 and 3
// gives 56×18. The text is never elided, so a long text makes a wide capsule.
QSize capsuleSize(const QLabel& label, int horizontal, int vertical) {
    const QFontMetrics metrics(label.font());
    return {metrics.horizontalAdvance(label.text()) + 2 * horizontal, metrics.height() + 2 * vertical};
}

// Centred in the whole label rect, so the label's contents margins and indent are not applied.
void drawCapsuleText(QPainter& painter, const QLabel& label, const QColor& color) {
    painter.setPen(color);
    painter.setFont(label.font());
    painter.drawText(label.rect(), Qt::AlignCenter, label.text());
}
}  // namespace

// Contents margins are the shadow's extent plus the padding, so a layout places children `padding`
// pixels inside the rounded background on each side.
FrostCard::FrostCard(int padding, QWidget* parent) : QWidget(parent), padding_(padding) {
    const QMargins shadow = FrostPaint::cardShadowExtent();
    setContentsMargins(shadow + QMargins(padding, padding, padding, padding));
}

QRect FrostCard::backgroundRect() const { return rect().marginsRemoved(FrostPaint::cardShadowExtent()); }

void FrostCard::paintEvent(QPaintEvent*) {
    const bool dark = isDarkAppearance(this);
    const QRect background = backgroundRect();
    // Empty when the widget is no larger than its shadow margins; then nothing is painted.
    if (background.isEmpty()) return;
    QPainter painter(this);
    // Shadow first, so the background covers the part of it beneath the card.
    FrostPaint::drawCardShadow(painter, background, dark);
    FrostPaint::cardBackground(painter, background, dark);
}

void FrostCard::changeEvent(QEvent* event) {
    // Schedules a repaint and still lets the base class handle the change.
    if (repaintsOn(event)) update();
    QWidget::changeEvent(event);
}

FrostGlass::FrostGlass(QWidget* parent) : QWidget(parent) {}

void FrostGlass::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    FrostPaint::glassBackground(painter, rect(), isDarkAppearance(this));
}

void FrostGlass::changeEvent(QEvent* event) {
    if (repaintsOn(event)) update();
    QWidget::changeEvent(event);
}

FrostPill::FrostPill(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setFont(FrostFont::capsule(font()));
    setAlignment(Qt::AlignCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// 8 px on each side and 3 above and below the text.
QSize FrostPill::sizeHint() const { return capsuleSize(*this, 8, 3); }

void FrostPill::paintEvent(QPaintEvent*) {
    const bool dark = isDarkAppearance(this);
    QPainter painter(this);
    FrostPaint::pillBackground(painter, rect(), dark);
    // The palette overload also checks the text against the window colour behind the pill.
    drawCapsuleText(painter, *this, FrostPillStyle::pillText(palette()));
}

void FrostPill::changeEvent(QEvent* event) {
    if (repaintsOn(event)) update();
    QLabel::changeEvent(event);
}

// A missing tint falls back to frostAccent at construction; changing the accent later does not
// affect existing badges.
FrostBadge::FrostBadge(const QString& text, std::optional<QColor> tint, QWidget* parent)
    : QLabel(text, parent), tint_(tint.value_or(frostAccent())) {
    // Plain text, so markup in the text is shown as typed rather than interpreted.
    setTextFormat(Qt::PlainText);
    setFont(FrostFont::capsule(font()));
    setAlignment(Qt::AlignCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Only a repaint is needed: the size depends on the text, not the tint.
void FrostBadge::setTint(const QColor& tint) {
    tint_ = tint;
    update();
}

// 6 px on each side and 2 above and below, the same capsule geometry HistoryRowDelegate uses for
// its badges.
QSize FrostBadge::sizeHint() const { return capsuleSize(*this, 6, 2); }

void FrostBadge::paintEvent(QPaintEvent*) {
    const bool dark = isDarkAppearance(this);
    QPainter painter(this);
    FrostPaint::badgeBackground(painter, rect(), tint_, dark);
    // The text colour is recomputed at each paint from the tint and the current palette.
    drawCapsuleText(painter, *this, FrostBadgeStyle::text(tint_, palette()));
}

void FrostBadge::changeEvent(QEvent* event) {
    if (repaintsOn(event)) update();
    QLabel::changeEvent(event);
}

// One pixel thick across the orientation, stretching along it.
FrostHairline::FrostHairline(Qt::Orientation orientation, QWidget* parent) : QWidget(parent) {
    if (orientation == Qt::Horizontal) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
}

QColor FrostHairline::colour(bool dark) { return FrostCardStyle::borderColor(dark); }

void FrostHairline::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), colour(isDarkAppearance(this))); }

FrostContentBackground::FrostContentBackground(QWidget* parent) : QWidget(parent) { makeFrostHost(this); }

// `area` must not be null. Lists and other scroll areas lose their frame and viewport fill; a
// QScrollArea also loses the fill of the widget it scrolls.
void FrostContentBackground::clearScrollFill(QAbstractScrollArea* area) {
    area->setFrameShape(QFrame::NoFrame);
    area->viewport()->setAutoFillBackground(false);
    if (auto* scroll = qobject_cast<QScrollArea*>(area); scroll && scroll->widget())
        scroll->widget()->setAutoFillBackground(false);
}

void FrostContentBackground::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    FrostPaint::pageBackground(painter, rect(), isDarkAppearance(this));
}

void FrostContentBackground::changeEvent(QEvent* event) {
    if (repaintsOn(event)) update();
    QWidget::changeEvent(event);
}

bool FrostContentBackground::event(QEvent* event) {
    // Scroll areas added at any time, at any depth, are cleared before they first paint.
    if (event->type() == QEvent::Polish || event->type() == QEvent::Show || event->type() == QEvent::LayoutRequest)
        for (auto* area : findChildren<QAbstractScrollArea*>()) clearScrollFill(area);
    // findChildren searches every depth; clearing again is harmless because each call only sets
    // the same flags.
    return QWidget::event(event);
}

}  // namespace sorvano
