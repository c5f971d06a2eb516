/*
 * Each frame paints a glow built in an offscreen image, then the chip straight onto the widget; in
 * compact mode it paints only the chip on an opaque rounded box. Resizing rebuilds the per-size
 * images: the edge gradient with its grain baked in, the elliptical mask and a scratch layer. Each
 * paint copies the gradient into the layer, adds sheen, aurora and flash, then cuts the result
 * with the mask. State signals move tweens and call changed(), which holds the shared clock's
 * frames only while something moves; onFrame repaints and releases them once everything has
 * settled.
 */
#include "Views/FrostGradientOverlay.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <mutex>
#include <random>

#include "Views/AnimationClock.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/OverlayState.hpp"

namespace sorvano {
namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr int kGlowDepth = 90;  // 0.6 of the mask's vertical radius (half of 300)

// The mutex guards both images, and fillNoise always replaces them together, so the texture
// matches the grey grain.
struct Noise {
    std::mutex mutex;
    QImage grey;
    QImage texture;  // the same grain, premultiplied, as the painter tiles it
};

Noise& noise() {
    static Noise shared;
    return shared;
}

// Each pixel takes the low byte of a 64-bit draw, so one seed always gives the same grain.
void fillNoise(Noise& n, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    QImage grey(128, 128, QImage::Format_Grayscale8);
    for (int y = 0; y < 128; ++y) {
        uchar* row = grey.scanLine(y);
        for (int x = 0; x < 128; ++x) row[x] = uchar(random() & 0xff);
    }
    n.grey = grey;
    n.texture = grey.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

const QImage& noiseTexture() {
    noiseImage();
    return noise().texture;
}

QColor srgbA(double r, double g, double b, double a) { return QColor::fromRgbF(float(r), float(g), float(b), float(a)); }

// Nothing is drawn at zero alpha. Only the fractional part of turns is used, so one unit of turns
// is one full revolution.
void drawSpinner(QPainter& painter, const QRectF& box, double turns, double alpha) {
    if (alpha <= 0) return;
    painter.save();
    painter.setOpacity(painter.opacity() * alpha);
    painter.translate(box.center());
    painter.rotate(std::fmod(turns, 1.0) * 360.0);
    const double r = box.width() / 2 - 1.5;
    QConicalGradient sweep(QPointF(0, 0), 0);
    sweep.setColorAt(0, withOpacity(Qt::white, 0.9));
    sweep.setColorAt(0.75, withOpacity(Qt::white, 0.15));
    sweep.setColorAt(1, withOpacity(Qt::white, 0.0));
    painter.setPen(QPen(QBrush(sweep), 2, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    // Qt measures arc angles in sixteenths of a degree, so this draws 300° and leaves a 60° gap.
    // The conical gradient fades the arc toward its far end.
    painter.drawArc(QRectF(-r, -r, 2 * r, 2 * r), 0, 300 * 16);
    painter.restore();
}
}  // namespace

double waveformBarHeight(float level, int index, int barCount, double maxHeight) {
    const double mid = (barCount - 1) * 0.5;
    const double envelope = mid > 0 ? std::cos(std::abs(index - mid) / mid * kPi * 0.5) : 1.0;
    const double jitter = std::sin(index * 1.8 + 0.5) * 0.3 + 0.7;
    return std::max((envelope * 0.85 + 0.15) * double(level) * jitter * maxHeight, 4.0);
}

const QImage& noiseImage() {
    Noise& n = noise();
    std::lock_guard lock(n.mutex);
    // The grain is built lazily under the lock. The 64-bit seed joins two random_device draws, one
    // shifted up 32 bits.
    if (n.grey.isNull()) fillNoise(n, (std::uint64_t(std::random_device{}()) << 32) ^ std::random_device{}());
    return n.grey;
}

// The edge gradient that rebuildCaches baked keeps the old grain until the next resize.
void seedNoiseImage(std::uint64_t seed) {
    Noise& n = noise();
    std::lock_guard lock(n.mutex);
    fillNoise(n, seed);
}

FrostGradientOverlay::FrostGradientOverlay(OverlayState& state, OverlayPosition position, AnimationClock& clock,
                                           QWidget* parent)
    : QWidget(parent), state_(state), position_(position), clock_(clock) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    // Transitions start at the state's current values with no animation, so a new overlay paints
    // the state as it already is.
    chipPresence_.set(state.isStreaming() || state.isProcessing() ? 1 : 0);
    chipProcessing_ = state.isProcessing();
    spinnerPresence_.set(chipProcessing_ ? 1 : 0);
    opacity_.set(state.opacity());
    flash_.set(state.flashOpacity());
    level_.set(state.audioLevel());

    // The chip fades over 0.4 s, and the spinner fades over 0.3 s only while the chip stays
    // present.
    auto chipFlagsChanged = [this] {
        const double now = clock_.now();
        const bool present = state_.isStreaming() || state_.isProcessing();
        if (chipPresence_.target() != (present ? 1 : 0))
            chipPresence_.animateTo(now, present ? 1 : 0, 0.4, FrostEasing::easeOut());
        if (!present) {
            // A leaving chip shows what it showed last: the spinner stays and the bars stand still.
            leaving_ = ChipContent{chipProcessing_, level_.value(now)};
            changed();
            return;
        }
        leaving_.reset();
        // This is updated only while the chip is present, so a chip that leaves mid-processing
        // keeps its spinner.
        chipProcessing_ = state_.isProcessing();
        const double spinner = chipProcessing_ ? 1 : 0;
        if (spinnerPresence_.target() != spinner) spinnerPresence_.animateTo(now, spinner, 0.3, FrostEasing::easeOut());
        changed();
    };
    connect(&state, &OverlayState::isStreamingChanged, this, chipFlagsChanged);
    connect(&state, &OverlayState::isProcessingChanged, this, chipFlagsChanged);
    connect(&state, &OverlayState::isFinalChanged, this, &FrostGradientOverlay::changed);
    connect(&state, &OverlayState::opacityChanged, this, [this] {
        opacity_.animateTo(clock_.now(), state_.opacity(), 0.5, FrostEasing::easeOut());
        changed();
    });
    connect(&state, &OverlayState::flashOpacityChanged, this, [this] {
        // A flash duration of zero or less makes the flash jump straight to its new opacity.
        if (state_.flashAnimationSeconds() > 0)
            flash_.animateTo(clock_.now(), state_.flashOpacity(), state_.flashAnimationSeconds(), FrostEasing::easeOut());
        else
            flash_.set(state_.flashOpacity());
        changed();
    });
    connect(&state, &OverlayState::audioLevelChanged, this, [this] {
        level_.animateTo(clock_.now(), state_.audioLevel(), 0.08, FrostEasing::easeOut());
        changed();
    });
    connect(&clock_, &AnimationClock::frame, this, &FrostGradientOverlay::onFrame);
}

FrostGradientOverlay::~FrostGradientOverlay() { clock_.releaseFrames(this); }

void FrostGradientOverlay::setCompact(bool compact) {
    if (compact_ == compact) return;
    compact_ = compact;
    update();
}

void FrostGradientOverlay::startAnimations() {
    const double now = clock_.now();
    // Breathing runs 0→1→0 over 2 s each way, and the aurora does the same over 6 s. The sheen
    // sweeps from −0.2 to 1.2 in 2 s, starts after a one-second delay, then restarts.
    breathing_.start(now, 0, 1, 2.0, FrostEasing::easeInOut(), Tween::Repeat::loopReversing);
    shimmer_.start(now, -0.2, 1.2, 2.0, FrostEasing::easeInOut(), Tween::Repeat::loop, 1.0);
    aurora_.start(now, 0, 1, 6.0, FrostEasing::easeInOut(), Tween::Repeat::loopReversing);
    // paintChip passes now − spinnerStart_ as the spinner's turns, so the spinner makes one
    // revolution per second from the moment the overlay is shown.
    spinnerStart_ = now;
    animating_ = true;
    changed();
}

void FrostGradientOverlay::stopAnimations() {
    // The phases are read before they are frozen, so a hidden overlay keeps the frame it last
    // showed. Transitions jump straight to their targets.
    const OverlayPhases now = phases();
    breathing_.set(now.breathing);
    shimmer_.set(now.shimmerOffset);
    aurora_.set(now.auroraOffset);
    for (Tween* transition : {&chipPresence_, &spinnerPresence_, &opacity_, &flash_, &level_})
        transition->set(transition->target());
    animating_ = false;
    if (holdingFrames_) clock_.releaseFrames(this);
    holdingFrames_ = false;
}

void FrostGradientOverlay::setPhases(const OverlayPhases& phases) {
    breathing_.set(phases.breathing);
    shimmer_.set(phases.shimmerOffset);
    aurora_.set(phases.auroraOffset);
    // With animating_ cleared, moving() depends on the transitions alone, so the next frame
    // releases the clock once they settle.
    animating_ = false;
    changed();
}

OverlayPhases FrostGradientOverlay::phases() const {
    const double now = clock_.now();
    return {breathing_.value(now), shimmer_.value(now), aurora_.value(now)};
}

QRect FrostGradientOverlay::chipRect() const {
    // Example for an 800×300 bottom overlay: the chip is 3·24 + 3·23 + 32 = 173 wide and 28 + 20 =
    // 48 high. It sits at x = (800 − 173)/2 = 313 and y = 300 − 20 − 48 = 232.
    if (compact_) return rect();
    const int x = (width() - GlassChip::width) / 2;
    const int y = position_ == OverlayPosition::bottom ? height() - GlassChip::edgeMargin - GlassChip::height
                                                       : GlassChip::edgeMargin;
    return {x, y, GlassChip::width, GlassChip::height};
}

QRect FrostGradientOverlay::glowRect() const {
    // For a width of 800, left is 160 and right is 640; at the bottom, the top is 300 − 90 = 210.
    // Rounding outward keeps a fractional width from shrinking the band.
    const int left = int(std::floor(width() * 0.2));
    const int right = int(std::ceil(width() * 0.8));
    const int top = position_ == OverlayPosition::bottom ? height() - kGlowDepth : 0;
    return {left, top, right - left, kGlowDepth};
}

bool FrostGradientOverlay::moving(double now) const {
    if (animating_) return true;
    for (const Tween* t : {&chipPresence_, &spinnerPresence_, &opacity_, &flash_, &level_})
        if (t->moving(now)) return true;
    return false;
}

void FrostGradientOverlay::changed() {
    if (!isVisible()) return;
    // Frames are held only while something moves; update() alone repaints a one-off change.
    if (!holdingFrames_ && moving(clock_.now())) {
        holdingFrames_ = true;
        clock_.holdFrames(this);
    }
    update();
}

void FrostGradientOverlay::onFrame() {
    if (!holdingFrames_) return;
    // Only the glow and the chip move; the rest of the strip stays clear.
    if (compact_)
        update();
    else
        update(QRegion(glowRect()) + QRegion(chipRect().adjusted(-8, -GlassChip::maxBarHeight, 8, GlassChip::maxBarHeight)));
    // The repaint is requested before this check, so the frame on which the last transition
    // settles is still drawn.
    if (!moving(clock_.now())) {
        holdingFrames_ = false;
        clock_.releaseFrames(this);
    }
}

void FrostGradientOverlay::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    startAnimations();
}

void FrostGradientOverlay::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stopAnimations();
}

void FrostGradientOverlay::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    rebuildCaches();
}

void FrostGradientOverlay::rebuildCaches() {
    const QRect box = glowRect();
    if (box.isEmpty()) return;
    // h is the strip's fixed 300, not the widget's height, so the gradient and the ellipse keep
    // their size whatever the widget's height.
    const double w = width(), h = overlayHeight;
    const bool bottom = position_ == OverlayPosition::bottom;
    const QPointF origin = box.topLeft();

    // The edge gradient and the elliptical mask never change for a size; only their opacity does.
    edgeGradient_ = QImage(box.size(), QImage::Format_ARGB32_Premultiplied);
    edgeGradient_.fill(Qt::transparent);
    {
        QPainter p(&edgeGradient_);
        // From the screen edge into the screen, over the strip's full height, in the image's coordinates.
        const double edgeY = (bottom ? height() : 0) - origin.y();
        // Example at the bottom of a 300 px widget: the image starts at y 210, so edgeY = 90 and
        // innerY = −210. The 90 px image therefore shows only the first 0.3 of the gradient.
        const double innerY = bottom ? edgeY - h : edgeY + h;
        QLinearGradient edge(QPointF(0, edgeY), QPointF(0, innerY));
        edge.setColorAt(0, withOpacity(frostDeep(), 0.85));
        edge.setColorAt(0.5, withOpacity(frostMid(), 0.55));
        edge.setColorAt(0.85, withOpacity(frostPaleCyan(), 0.15));
        edge.setColorAt(1, Qt::transparent);
        p.fillRect(edgeGradient_.rect(), edge);
        // The grain is baked into the static layer: soft-light over every frame's sheen and aurora cost
        // more than the rest of the frame together, for a difference no one can see at 0.12.
        p.setCompositionMode(QPainter::CompositionMode_SoftLight);
        p.setOpacity(0.12);
        // Offsetting the brush origin lines the tiled grain up with widget coordinates, not with
        // the image's own.
        p.setBrushOrigin(-origin);
        p.fillRect(edgeGradient_.rect(), QBrush(noiseTexture()));
    }
    mask_ = QImage(box.size(), QImage::Format_ARGB32_Premultiplied);
    mask_.fill(Qt::transparent);
    {
        QPainter p(&mask_);
        // The gradient's radius is w/2, and the brush squashes it by ry/rx into an ellipse centred
        // on the middle of the screen edge. It is clear beyond 0.6 of the radius, that is 0.3·w
        // either side and 0.6 × 150 = 90 px deep, which is exactly glowRect.
        const double rx = w / 2, ry = h / 2;
        QRadialGradient ellipse(QPointF(0, 0), rx);
        ellipse.setColorAt(0, Qt::white);
        ellipse.setColorAt(0.25, withOpacity(Qt::white, 0.4));
        ellipse.setColorAt(0.45, withOpacity(Qt::white, 0.1));
        ellipse.setColorAt(0.6, Qt::transparent);
        ellipse.setColorAt(1, Qt::transparent);
        QBrush brush(ellipse);
        const QPointF centre(w / 2 - origin.x(), (bottom ? height() : 0) - origin.y());
        brush.setTransform(QTransform::fromScale(1, ry / rx) * QTransform::fromTranslate(centre.x(), centre.y()));
        p.fillRect(mask_.rect(), brush);
    }
    layer_ = QImage(box.size(), QImage::Format_ARGB32_Premultiplied);
}

void FrostGradientOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const double now = clock_.now();
    if (compact_) {
        paintCompact(painter, now);
        return;
    }
    const double opacity = std::clamp(opacity_.value(now), 0.0, 1.0);
    // Compact mode has already returned above, so a zero opacity hides the glow and the chip here,
    // never the compact box.
    if (opacity <= 0) return;
    painter.setOpacity(opacity);
    paintGlow(painter, now);
    paintChip(painter, chipRect(), now, opacity, false);
}

void FrostGradientOverlay::paintGlow(QPainter& painter, double now) {
    const QRect box = glowRect();
    // This check skips the glow until a resize has built the caches at the current box size.
    if (box.isEmpty() || layer_.size() != box.size()) return;
    const OverlayPhases phase = phases();
    const double w = width();
    layer_.fill(Qt::transparent);
    QPainter p(&layer_);
    p.setOpacity(0.77 + 0.16 * phase.breathing);
    p.drawImage(0, 0, edgeGradient_);
    p.setOpacity(1);
    p.translate(-box.left(), -box.top());

    const double band = 0.4 * w;
    // The band starts fully off one side and ends fully off the other. At w = 800 the band is 320,
    // so an offset of −0.2 places it at −384..−64 and 1.2 places it at 1184..1504.
    const double sheenX = phase.shimmerOffset * (w + band) - 0.5 * band;
    QLinearGradient sheen(sheenX, 0, sheenX + band, 0);
    sheen.setColorAt(0, Qt::transparent);
    sheen.setColorAt(0.4, withOpacity(Qt::white, 0.15));
    sheen.setColorAt(0.6, withOpacity(Qt::white, 0.15));
    sheen.setColorAt(1, Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_Screen);
    p.fillRect(QRectF(sheenX, box.top(), band, box.height()) & QRectF(box), sheen);

    const double drift = 1.5 * w;
    // The aurora's left edge slides from −0.25·w to 0.25·w, and Plus adds its colours onto the
    // layer.
    const double auroraX = phase.auroraOffset * w * 0.5 - w * 0.25;
    QLinearGradient aurora(auroraX, 0, auroraX + drift, 0);
    aurora.setColorAt(0, Qt::transparent);
    aurora.setColorAt(0.25, srgbA(0.50, 0.70, 0.95, 0.25));
    aurora.setColorAt(0.5, srgbA(0.55, 0.85, 0.90, 0.20));
    aurora.setColorAt(0.75, srgbA(0.65, 0.75, 0.95, 0.25));
    aurora.setColorAt(1, Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_Plus);
    p.fillRect(QRectF(auroraX, box.top(), drift, box.height()) & QRectF(box), aurora);

    if (state_.isFinal()) {
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setOpacity(std::clamp(flash_.value(now), 0.0, 1.0));
        p.fillRect(box, Qt::white);
    }
    p.resetTransform();
    p.setOpacity(1);
    // The transform is reset first because the mask is in image coordinates. DestinationIn then
    // keeps each pixel only as far as the mask is opaque.
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.drawImage(0, 0, mask_);
    p.end();
    painter.drawImage(box.topLeft(), layer_);
}

void FrostGradientOverlay::paintChip(QPainter& painter, const QRectF& chip, double now, double opacity,
                                     bool opaqueBackground) {
    const double presence = std::clamp(chipPresence_.value(now), 0.0, 1.0);
    if (presence <= 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The chip grows from 0.95 to full size about its centre as it fades in.
    const double scale = 0.95 + 0.05 * presence;
    painter.translate(chip.center());
    painter.scale(scale, scale);
    painter.translate(-chip.center());
    painter.setOpacity(opacity * presence);

    // The quarter-pixel inset keeps the 0.5 px outline inside the chip.
    const QRectF outline = chip.adjusted(0.25, 0.25, -0.25, -0.25);
    if (!opaqueBackground) {
        // A click-through window cannot blur what lies behind it: the chip's glass is a dark tint.
        QPainterPath path;
        path.addRoundedRect(outline, FrostRadius::large, FrostRadius::large);
        painter.fillPath(path, withOpacity(frostWindowDark(), 0.55));
        painter.strokePath(path, QPen(withOpacity(Qt::white, 0.25), 0.5));
    }

    const bool processing = leaving_ ? leaving_->processing : chipProcessing_;
    const double x0 = chip.left() + GlassChip::horizontalPadding;
    const double y0 = chip.top() + GlassChip::verticalPadding;
    double barsX = x0;
    int count = GlassChip::fullBarCount;
    // A processing chip draws flat bars: at level 0, every bar sits at the 4 px floor.
    double level = processing ? 0.0 : leaving_ ? leaving_->level : level_.value(now);
    if (processing) {
        // The spinner is centred on the bar row, (28 − 16)/2 = 6 px down. The spinner and its gap
        // take 24 px, and 20 bars take 117 px, which together equal the 141 px of 24 bars.
        const double s = GlassChip::spinnerSize;
        drawSpinner(painter, QRectF(x0, y0 + (GlassChip::maxBarHeight - s) / 2, s, s), now - spinnerStart_,
                    std::clamp(spinnerPresence_.value(now), 0.0, 1.0));
        barsX = x0 + s + GlassChip::spinnerSpacing;
        count = GlassChip::processingBarCount;
    }
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < count; ++i) {
        const double h = waveformBarHeight(float(level), i, count);
        const QRectF bar(barsX + i * (GlassChip::barWidth + GlassChip::barSpacing),
                         y0 + (GlassChip::maxBarHeight - h) / 2, GlassChip::barWidth, h);
        QLinearGradient fill(bar.topLeft(), bar.bottomLeft());
        fill.setColorAt(0, withOpacity(Qt::white, 0.95));
        fill.setColorAt(1, withOpacity(frostPaleCyan(), 0.8));
        painter.setBrush(fill);
        painter.drawRoundedRect(bar, 1.5, 1.5);
    }
    painter.restore();
}

void FrostGradientOverlay::paintCompact(QPainter& painter, double now) {
    // An opaque window: the chip on the page's dark colour, the fade and flash drawn into it.
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rect()), FrostRadius::large, FrostRadius::large);
    // The compact box stays fully painted at zero opacity; only the chip and the flash fade.
    painter.fillPath(outline, frostWindowDark());
    painter.strokePath(outline, QPen(withOpacity(Qt::white, 0.25), 0.5));
    const double opacity = std::clamp(opacity_.value(now), 0.0, 1.0);
    paintChip(painter, QRectF(rect()), now, opacity, true);
    if (state_.isFinal()) {
        painter.setOpacity(std::clamp(flash_.value(now), 0.0, 1.0) * opacity);
        painter.fillPath(outline, Qt::white);
    }
}

}  // namespace sorvano
