#pragma once
// The two small leaf widgets of the tray panel: a coloured dot for the pipeline's state and a thin bar
// for the microphone level. Both look the same in dark and light.

#include <QProgressBar>
#include <QWidget>

#include "Shared/PipelineTypes.hpp"
#include "Views/Tween.hpp"

namespace sorvano {

class AnimationClock;

/// A 10-px dot in the state's colour; every state but idle glows 4 px around it at 0.6.
class StatusIndicator : public QWidget {
    Q_OBJECT
public:
    static constexpr int dotSize = 10;
    /// Room for the glow on every side of the dot; a layout that places the dot takes it off its margins.
    static constexpr int glowRoom = 4;
    explicit StatusIndicator(PipelineState state = PipelineState::idle, QWidget* parent = nullptr);
    PipelineState state() const { return state_; }
    void setState(PipelineState state);
    QColor color() const;
    double glowRadius() const;
    /// The dot in widget coordinates (the widget keeps room for the glow around it).
    QRect dotRect() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PipelineState state_;
};

/// A 6-px bar filled from its leading edge to `level` of its width with the three-colour frost gradient
/// over the filled part only; the fill eases over 0.1 s. Assistive tools read the level as its value.
class AudioLevelView : public QProgressBar {
    Q_OBJECT
public:
    static constexpr int barHeight = 6;
    explicit AudioLevelView(float level = 0, AnimationClock* clock = nullptr, QWidget* parent = nullptr);
    ~AudioLevelView() override;
    float level() const { return level_; }
    /// Used as it comes (not clamped) for the fill; the accessible value is clamped to 0...100 %.
    void setLevel(float level);
    /// The fill's width shown now.
    double fillWidth() const;
    /// The empty track: translucent, so the one colour shows on a dark and on a light panel alike.
    static QColor trackColour();
    /// The track's outline, drawn over the fill as well: it stands out from the surfaces of `palette`.
    static QColor outlineColour(const QPalette& palette);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void onFrame();

    AnimationClock& clock_;
    float level_;
    Tween fill_;
    bool holdingFrames_ = false;
};

}  // namespace sorvano
