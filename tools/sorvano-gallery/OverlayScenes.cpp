// The recording overlay over a fixed desktop, at fixed phases: recording, transcribing, the finishing
// flash and the fade, at the top and at the bottom edge.

#include <QPainter>
#include <QWidget>

#include "Gallery.hpp"
#include "Views/FrostGradientOverlay.hpp"
#include "Views/OverlayState.hpp"

namespace sorvano::gallery {
namespace {

// The fixed phases given to the overlay in `prepareOverlay`, so its animated parts are drawn at
// the same point on every render.
constexpr OverlayPhases kPhases{0.5, 0.35, 0.5};

// The scene's top widget: it is as wide as the desktop and as tall as the overlay, paints the
// fixed backdrop, and holds the overlay as a child that covers all of it.
class Desktop : public QWidget {
public:
    Desktop() { resize(1280, FrostGradientOverlay::overlayHeight); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintBackdrop(painter, rect());
    }
};

enum class Stage { recording, transcribing, finished, fading };

// Sets the flags of the state just before the moment shown: recording is streaming, transcribing
// and finished are processing, and fading is final. The state is the first object pushed into
// keepAlive, and `prepareOverlay` depends on that.
std::unique_ptr<QWidget> buildOverlay(SceneContext& context, Stage stage, OverlayPosition position) {
    auto state = std::make_shared<OverlayState>();
    context.keepAlive.push_back(state);
    // The state before the moment shown; prepare() then plays the last change.
    state->setAudioLevel(0.6f);
    state->setStreaming(stage == Stage::recording);
    state->setProcessing(stage == Stage::transcribing || stage == Stage::finished);
    state->setFinal(stage == Stage::fading);
    auto desktop = std::make_unique<Desktop>();
    // The desktop is the overlay's Qt parent, so it owns the overlay. The object name is how
    // `prepareOverlay` finds the overlay again.
    auto* overlay = new FrostGradientOverlay(*state, position, context.clock, desktop.get());
    overlay->setObjectName("overlay");
    overlay->setGeometry(desktop->rect());
    return desktop;
}

// Plays the last change before the render. For finished, the flash is set to 0.35 and animated
// toward 0 with 0.6 passed as its second argument, and the clock then moves 0.1 into that
// animation. For fading, the opacity is set to 0 and the clock moves 0.25. Recording and
// transcribing only get their phases.
void prepareOverlay(QWidget& desktop, SceneContext& context, Stage stage) {
    auto* overlay = desktop.findChild<FrostGradientOverlay*>("overlay");
    // This cast is valid only because `buildOverlay` pushed the OverlayState first; pushing
    // anything ahead of it would make this point at the wrong object.
    auto* state = static_cast<OverlayState*>(context.keepAlive.front().get());
    if (stage == Stage::finished) {
        // As a dismissal does it: the chip starts leaving, the flash fades from 0.35.
        state->setProcessing(false);
        state->setFinal(true);
        state->setFlashOpacity(0.35);
        state->animateFlashOpacity(0, 0.6);
        context.clock.advance(0.1);
    } else if (stage == Stage::fading) {
        state->setOpacity(0);
        context.clock.advance(0.25);
    }
    overlay->setPhases(kPhases);
}

// The stage and the position are pasted into both lambdas as tokens, so the lambdas capture
// nothing. Each line below therefore registers a build and a prepare function for one stage at one
// edge.
#define OVERLAY_SCENE(name, stage, position)                                                                    \
    GALLERY_SCENE(name, [](SceneContext& c) { return buildOverlay(c, stage, position); },                       \
                  [](QWidget& w, SceneContext& c) { prepareOverlay(w, c, stage); })

OVERLAY_SCENE("overlay-recording", Stage::recording, OverlayPosition::top);
OVERLAY_SCENE("overlay-recording-bottom", Stage::recording, OverlayPosition::bottom);
OVERLAY_SCENE("overlay-transcribing", Stage::transcribing, OverlayPosition::top);
OVERLAY_SCENE("overlay-transcribing-bottom", Stage::transcribing, OverlayPosition::bottom);
OVERLAY_SCENE("overlay-finished", Stage::finished, OverlayPosition::top);
OVERLAY_SCENE("overlay-finished-bottom", Stage::finished, OverlayPosition::bottom);
OVERLAY_SCENE("overlay-fading", Stage::fading, OverlayPosition::top);
OVERLAY_SCENE("overlay-fading-bottom", Stage::fading, OverlayPosition::bottom);

}  // namespace
}  // namespace sorvano::gallery
