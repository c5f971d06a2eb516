/*
 * Paints the pipeline-state dot with its optional glow, and the audio-level bar whose fill eases
 * toward each new level. StatusIndicator repaints only when its state changes, and works out its
 * colour and glow from the state at every paint. AudioLevelView keeps QProgressBar's value current
 * for assistive tools while painting its own track, gradient fill and outline. Its fill is a
 * Tween: the view asks the animation clock for frames only while it is visible and the tween is
 * moving, and releases them on the first frame after the tween stops, on hide, and in the
 * destructor.
 */
#include "Views/StatusWidgets.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>

#include "Views/AnimationClock.hpp"
#include "Views/FrostTheme.hpp"

namespace sorvano {
// A translucent background means only the glow and the dot are painted, with no widget background
// around them.
StatusIndicator::StatusIndicator(PipelineState state, QWidget* parent) : QWidget(parent), state_(state) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
}

// An unchanged state skips the repaint.
void StatusIndicator::setState(PipelineState state) {
    if (state_ == state) return;
    state_ = state;
    update();
}

QColor StatusIndicator::color() const {
    switch (state_) {
        case PipelineState::idle: return frostIdle();
        case PipelineState::capturing: return frostActive();
        case PipelineState::speechDetected: return frostRecording();
        case PipelineState::transcribing: return frostProcessing();
    }
    return frostIdle();
}

// Only the idle state has no glow; every other state gets a 4-px glow.
double StatusIndicator::glowRadius() const { return state_ == PipelineState::idle ? 0 : 4; }

// 10 + 2 × 4 gives an 18 × 18 square.
QSize StatusIndicator::sizeHint() const { return {dotSize + 2 * glowRoom, dotSize + 2 * glowRoom}; }

// The dot is centred by integer division, so in a 19-px-wide widget it starts at x 4.
QRect StatusIndicator::dotRect() const {
    return {(width() - dotSize) / 2, (height() - dotSize) / 2, dotSize, dotSize};
}

void StatusIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF dot = dotRect();
    const QColor c = color();
    // With r 5 and radius 4, the middle stop sits at 5/9 of the gradient's radius, which is the
    // dot's rim. The dot drawn afterwards covers everything inside that rim.
    if (const double radius = glowRadius(); radius > 0) {
        // The glow: the dot's colour at 0.6 at its rim, falling off to nothing `radius` beyond it.
        const double r = dot.width() / 2;
        QRadialGradient glow(dot.center(), r + radius);
        glow.setColorAt(0, withOpacity(c, 0.6));
        glow.setColorAt(r / (r + radius), withOpacity(c, 0.6 * 0.5));
        glow.setColorAt(1, withOpacity(c, 0));
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        painter.drawEllipse(dot.center(), r + radius, r + radius);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(c);
    painter.drawEllipse(dot);
}

// A null clock means the system clock. The clock is held by reference, so it must outlive the
// view. The fill starts at the given level, so construction shows no easing. The value is clamped
// and rounded: 0.456 gives 46, and 1.3 gives 100.
AudioLevelView::AudioLevelView(float level, AnimationClock* clock, QWidget* parent)
    : QProgressBar(parent), clock_(clock ? *clock : AnimationClock::system()), level_(level), fill_(level) {
    setRange(0, 100);
    setTextVisible(false);
    setAccessibleName(tr("Input level"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setValue(int(std::lround(std::clamp(level, 0.0f, 1.0f) * 100)));
    connect(&clock_, &AnimationClock::frame, this, &AudioLevelView::onFrame);
}

// releaseFrames is called whether or not frames are held at that moment.
AudioLevelView::~AudioLevelView() { clock_.releaseFrames(this); }

// A level equal to the current one changes nothing. holdingFrames_ ensures frames are requested
// only once per easing, and only while the view is visible.
void AudioLevelView::setLevel(float level) {
    if (level == level_) return;
    level_ = level;
    setValue(int(std::lround(std::clamp(level, 0.0f, 1.0f) * 100)));
    fill_.animateTo(clock_.now(), level, 0.1, FrostEasing::easeOut());
    if (isVisible() && !holdingFrames_) {
        holdingFrames_ = true;
        clock_.holdFrames(this);
    }
    update();
}

QColor AudioLevelView::trackColour() { return withOpacity(frostDeep(), 0.3); }
QColor AudioLevelView::outlineColour(const QPalette& palette) {
    // A middle tone: the panel is drawn by the desktop, dark or light whatever the appearance says.
    return FrostContrast::legible(frostDeep(), {frostWindowDark(), frostWindowLight(), QColor(36, 40, 46), QColor(239, 239, 239),
                                                 palette.color(QPalette::Window)},
                                  FrostContrast::graphic);
}

// Example: a 120-px bar at an eased value of 0.5 is filled 60 px. The level is not clamped here,
// so a level above 1 fills more than the full width.
double AudioLevelView::fillWidth() const { return width() * fill_.value(clock_.now()); }

QSize AudioLevelView::sizeHint() const { return {120, barHeight}; }
QSize AudioLevelView::minimumSizeHint() const { return {10, barHeight}; }

// The clock's frame signal reaches the view even when it holds no frames; those frames are
// ignored. The repaint comes before the release, so the final value is painted.
void AudioLevelView::onFrame() {
    if (!holdingFrames_) return;
    update();
    if (!fill_.moving(clock_.now())) {
        holdingFrames_ = false;
        clock_.releaseFrames(this);
    }
}

// On hide, the fill jumps to its target so that showing the view again does not replay an old
// easing, and any held frames are given back.
void AudioLevelView::hideEvent(QHideEvent* event) {
    QProgressBar::hideEvent(event);
    fill_.set(level_);
    if (holdingFrames_) clock_.releaseFrames(this);
    holdingFrames_ = false;
}

// The bar is centred vertically inside whatever height the layout gives. Its track has 3-px
// corners.
void AudioLevelView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF bar(0, (height() - barHeight) / 2.0, width(), barHeight);
    QPainterPath track;
    track.addRoundedRect(bar, 3, 3);
    painter.fillPath(track, trackColour());
    // A negative width is clamped to nothing. The corner radius is capped at half the fill's
    // width, so a 4-px fill gets 2-px corners. The gradient spans only the filled part, so all
    // three colours show at any level.
    if (const double filled = std::max(0.0, fillWidth()); filled > 0) {
        const QRectF fill(bar.left(), bar.top(), filled, bar.height());
        QLinearGradient gradient(fill.topLeft(), fill.topRight());
        gradient.setColorAt(0, frostPaleCyan());
        gradient.setColorAt(0.5, frostMid());
        gradient.setColorAt(1, frostDeep());
        QPainterPath path;
        path.addRoundedRect(fill, std::min(3.0, filled / 2), 3);
        painter.fillPath(path, gradient);
    }
    // The track's faint fill alone would vanish on a pale panel: its outline shows how far the bar
    // reaches, readable on whatever it lies on.
    painter.setPen(QPen(outlineColour(palette()), 1));
    painter.setBrush(Qt::NoBrush);
    // The half-pixel inset puts the 1-px pen on whole pixels inside the bar, and the 2.5 radius is
    // the track's 3 minus that inset.
    painter.drawRoundedRect(bar.adjusted(0.5, 0.5, -0.5, -0.5), 2.5, 2.5);
}

}  // namespace sorvano
