#pragma once
// Puts the recording overlay on the screen for the coordinator: a click-through, always-on-top strip as
// wide as the primary screen and 300 px high at the chosen edge, shown while a recording runs and while
// it is transcribed, flashed and faded out when the text is done, hidden at once on shutdown.
//
// Every operation may be called from any thread; each posts its work to the GUI thread, so calls take
// effect in the order they were made. A generation number, raised by every show and hide, keeps a late
// dismissal step from hiding an overlay that has been shown again.
//
// Without a compositing manager a translucent strip would be a black band: then the panel is the
// compact overlay, the chip alone on an opaque rounded background at the middle of the edge.

#include <QObject>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "Coordinator/OverlayPresenting.hpp"
#include "Settings/SettingsTypes.hpp"

namespace sorvano {

class AnimationClock;
class FrostGradientOverlay;
class OverlayState;
class ScheduledCall;

/// The top-level window that hosts the overlay view: frameless, above everything on every workspace,
/// transparent for input, never focused.
class OverlayPanel : public QWidget {
    Q_OBJECT
public:
    OverlayPanel(OverlayState& state, OverlayPosition position, AnimationClock& clock);
    FrostGradientOverlay& view() const { return *view_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    FrostGradientOverlay* view_;
};

class TranscriptionOverlayController : public QObject, public OverlayPresenting, public OverlayPanelRebuilding {
    Q_OBJECT
public:
    /// The edge the user chose, read each time a panel is made or placed.
    using PositionProvider = std::function<OverlayPosition()>;
    /// Whether translucent windows blend, asked at each show.
    using CompositorCheck = std::function<bool()>;

    explicit TranscriptionOverlayController(PositionProvider position = {}, AnimationClock* clock = nullptr,
                                            CompositorCheck compositor = {}, QObject* parent = nullptr);
    ~TranscriptionOverlayController() override;

    void showStreaming() override;
    void showProcessing() override;
    /// Plays the dismissal's flash, without the fade and without hiding the panel.
    void showFinal() override;
    void updateAudioLevel(float level) override;
    void dismiss() override;
    void hide() override;
    /// Drops the panel (hiding it), so the next show builds one for the edge then chosen.
    void invalidatePanel() override;

    const OverlayState& overlayState() const { return *overlayState_; }
    /// The current panel, if one was built.
    OverlayPanel* panel() const { return panel_.get(); }
    std::int64_t overlayGeneration() const { return overlayGeneration_; }

private:
    void post(std::function<void()> work);
    void show(bool streaming);
    void createPanel();
    void positionPanel();
    void orderOut();

    PositionProvider position_;
    AnimationClock& clock_;
    CompositorCheck compositor_;
    std::unique_ptr<OverlayState> overlayState_;
    std::unique_ptr<OverlayPanel> panel_;
    std::unique_ptr<ScheduledCall> hideWorkItem_;
    std::map<int, std::unique_ptr<ScheduledCall>> orderOutSteps_;
    int nextStep_ = 0;
    std::int64_t overlayGeneration_ = 0;
    bool reportedCompact_ = false;
};

}  // namespace sorvano
