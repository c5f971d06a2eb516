#pragma once
// The recording overlay as the coordinator drives it. Every operation returns at once; the overlay
// does its work later on the GUI thread, in the order the calls were made.

namespace sorvano {

class OverlayPresenting {
public:
    virtual ~OverlayPresenting() = default;
    virtual void showStreaming() = 0;
    virtual void showProcessing() = 0;
    /// Plays the dismissal's flash without fading out; the coordinator never calls it.
    virtual void showFinal() = 0;
    /// The input level, 0 to 1.
    virtual void updateAudioLevel(float level) = 0;
    virtual void dismiss() = 0;
    virtual void hide() = 0;
};

/// An overlay whose panel is built for a screen position: after the position setting changes, the
/// coordinator drops the panel so the next show builds it at the new place.
class OverlayPanelRebuilding {
public:
    virtual ~OverlayPanelRebuilding() = default;
    virtual void invalidatePanel() = 0;
};

}  // namespace sorvano
