#pragma once
// The recording overlay: a frosted glow along the top or bottom edge of the screen (an edge gradient that
// breathes, a sweeping sheen, drifting aurora colours and a fine grain, masked to an ellipse at the edge)
// and, at the edge's middle, a glass chip with the live waveform or a spinner. It only reads its state.
//
// The three repeating animations run only while the view is shown: a hidden overlay asks for no frames.
// Without a compositing manager the view draws the compact form: the chip alone on an opaque rounded
// background, sized compactSize().

#include <QImage>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "Settings/SettingsTypes.hpp"
#include "Views/Tween.hpp"

namespace sorvano {

class AnimationClock;
class OverlayState;

/// The chip's fixed geometry.
namespace GlassChip {
inline constexpr int fullBarCount = 24;
inline constexpr int processingBarCount = 20;
inline constexpr int barSpacing = 3;
inline constexpr int barWidth = 3;
inline constexpr int maxBarHeight = 28;
/// The same with 24 bars and with the spinner and 20 bars.
inline constexpr int chipContentWidth = barWidth * fullBarCount + barSpacing * (fullBarCount - 1);
inline constexpr int horizontalPadding = 16;
inline constexpr int verticalPadding = 10;
inline constexpr int spinnerSize = 16;
inline constexpr int spinnerSpacing = 8;
/// Between the chip and the screen edge.
inline constexpr int edgeMargin = 20;
inline constexpr int width = chipContentWidth + 2 * horizontalPadding;
inline constexpr int height = maxBarHeight + 2 * verticalPadding;
}  // namespace GlassChip

/// Height of bar `index` of `barCount` bars at `level`: a cosine envelope over the row times a fixed
/// per-index jitter, never below 4. The level is not clamped.
double waveformBarHeight(float level, int index, int barCount, double maxHeight = GlassChip::maxBarHeight);

/// The shared 128x128 grain, built once from the system's random source.
const QImage& noiseImage();
/// Rebuilds the grain from a seed, for renders that must repeat exactly (the gallery, tests).
void seedNoiseImage(std::uint64_t seed);

/// Where the repeating animations stand.
struct OverlayPhases {
    /// 0 gives the edge gradient opacity 0.77, 1 gives 0.93.
    double breathing = 0;
    /// Fraction of the sheen's sweep; −0.2 to 1.2 while it runs.
    double shimmerOffset = -1.0;
    /// Fraction of the aurora's drift, 0 to 1.
    double auroraOffset = 0;
};

class FrostGradientOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int overlayHeight = 300;

    FrostGradientOverlay(OverlayState& state, OverlayPosition position, AnimationClock& clock, QWidget* parent = nullptr);
    ~FrostGradientOverlay() override;

    OverlayPosition position() const { return position_; }
    static QSize compactSize() { return {GlassChip::width, GlassChip::height}; }
    /// The compact form for a desktop without a compositing manager.
    void setCompact(bool compact);
    bool isCompact() const { return compact_; }

    /// Starts breathing, sheen (from −0.2 after a second) and aurora; done when the view is shown.
    void startAnimations();
    /// Stops them and settles every transition; done when the view is hidden.
    void stopAnimations();
    bool animationsRunning() const { return animating_; }
    /// Holds the repeating animations at fixed phases (renders at an exact instant).
    void setPhases(const OverlayPhases& phases);
    OverlayPhases phases() const;

    /// The chip in view coordinates, before its entry scale.
    QRect chipRect() const;
    /// The part of the view the glow can reach: 0.3 of the width either side of the middle, 90 px deep.
    QRect glowRect() const;
    QSize sizeHint() const override { return {800, overlayHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void onFrame();
    void changed();
    bool moving(double now) const;
    void paintGlow(QPainter& painter, double now);
    void paintChip(QPainter& painter, const QRectF& chip, double now, double opacity, bool opaqueBackground);
    void paintCompact(QPainter& painter, double now);
    void rebuildCaches();

    OverlayState& state_;
    OverlayPosition position_;
    AnimationClock& clock_;
    bool compact_ = false;
    bool animating_ = false;
    bool holdingFrames_ = false;

    /// What the chip shows while it leaves: its content at the moment both chip flags went off.
    struct ChipContent {
        bool processing;
        double level;
    };
    std::optional<ChipContent> leaving_;
    bool chipProcessing_ = false;
    Tween chipPresence_;
    Tween spinnerPresence_;
    Tween opacity_{1.0};
    Tween flash_;
    Tween level_;
    Tween breathing_;
    Tween shimmer_{-1.0};
    Tween aurora_;
    double spinnerStart_ = 0;

    QImage edgeGradient_;
    QImage mask_;
    QImage layer_;
};

}  // namespace sorvano
