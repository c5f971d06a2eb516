/*
 * Applies every overlay request on the GUI thread to one OverlayState, which the panel's view
 * reads. The panel is built on the first show and kept until invalidatePanel drops it. A dismissal
 * runs as two chained clock calls: the fade starts after kFadeDelay, and the panel is hidden
 * kFadeSeconds later. Each call captured the generation when it was scheduled and does nothing if
 * a show or hide has raised it since. positionPanel asks the compositor check each time and lays
 * out either the full-width strip or the masked compact chip.
 */
#include "Views/TranscriptionOverlayController.hpp"

#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>

#include "Shared/Logger.hpp"
#include "Views/AnimationClock.hpp"
#include "Views/CompositorProbe.hpp"
#include "Views/FrostGradientOverlay.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/OverlayState.hpp"

namespace sorvano {
namespace {
constexpr int kPanelHeight = FrostGradientOverlay::overlayHeight;
constexpr double kFlashOpacity = 0.35;
constexpr double kFlashSeconds = 0.6;
// Dismissal timeline: the flash falls from 0.35 to 0 over 0.6 s, the fade begins at 0.8 s, and the
// panel is hidden at 0.8 + 0.5 = 1.3 s.
constexpr double kFadeDelay = 0.8;
constexpr double kFadeSeconds = 0.5;

// QRegion cannot take a path, so the rounded rectangle is flattened to an integer polygon; as a
// window mask it cuts away the corners.
QRegion roundedRegion(const QSize& size) {
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), FrostRadius::large, FrostRadius::large);
    return QRegion(path.toFillPolygon().toPolygon());
}
}  // namespace

OverlayPanel::OverlayPanel(OverlayState& state, OverlayPosition position, AnimationClock& clock)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput |
                           Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint),
      view_(new FrostGradientOverlay(state, position, clock, this)) {
    // A translucent background lets the view's own painting show over the desktop, and showing
    // without activating leaves the focus in whatever window had it.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Sorvano overlay"));
    // A placeholder size; positionPanel sets the real geometry before each show.
    setGeometry(0, 0, 800, kPanelHeight);
}

void OverlayPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The view fills the panel at whatever size positionPanel chose, strip or compact chip.
    view_->setGeometry(rect());
}

// Empty arguments fall back to the top edge, the system clock and desktopComposites.
TranscriptionOverlayController::TranscriptionOverlayController(PositionProvider position, AnimationClock* clock,
                                                               CompositorCheck compositor, QObject* parent)
    : QObject(parent),
      position_(position ? std::move(position) : [] { return OverlayPosition::top; }),
      clock_(clock ? *clock : AnimationClock::system()),
      compositor_(compositor ? std::move(compositor) : desktopComposites),
      overlayState_(std::make_unique<OverlayState>()) {}

// Pending clock calls are released before the panel they act on is destroyed.
TranscriptionOverlayController::~TranscriptionOverlayController() {
    hideWorkItem_.reset();
    orderOutSteps_.clear();
    panel_.reset();
}

void TranscriptionOverlayController::post(std::function<void()> work) {
    // The call is queued even when made on the GUI thread, so it runs on a later event-loop turn
    // and calls keep the order in which they were made.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void TranscriptionOverlayController::showStreaming() {
    post([this] { show(true); });
}

void TranscriptionOverlayController::showProcessing() {
    post([this] { show(false); });
}

void TranscriptionOverlayController::showFinal() {
    post([this] {
        overlayState_->setFinal(true);
        overlayState_->setFlashOpacity(kFlashOpacity);
        overlayState_->animateFlashOpacity(0, kFlashSeconds);
    });
}

void TranscriptionOverlayController::updateAudioLevel(float level) {
    post([this, level] { overlayState_->setAudioLevel(level); });
}

void TranscriptionOverlayController::dismiss() {
    post([this] {
        // A show or hide after this point raises the generation, which turns both later steps into
        // nothing.
        const std::int64_t generation = overlayGeneration_;
        // Replacing a pending fade start means repeated dismissals restart the 0.8 s delay instead
        // of stacking.
        hideWorkItem_.reset();
        overlayState_->setProcessing(false);
        overlayState_->setFinal(true);
        overlayState_->setFlashOpacity(kFlashOpacity);
        overlayState_->animateFlashOpacity(0, kFlashSeconds);
        hideWorkItem_ = clock_.callAfter(kFadeDelay, [this, generation] {
            hideWorkItem_.reset();
            if (overlayGeneration_ != generation) return;
            overlayState_->setOpacity(0);  // the view eases it out over kFadeSeconds
            // Unlike the fade's start, its end is not cancelled by a later dismissal: only a show or a
            // hide (a new generation) turns it into nothing.
            const int step = nextStep_++;
            // Each end step has its own key so that several can be pending; it removes its own
            // entry when it fires.
            orderOutSteps_[step] = clock_.callAfter(kFadeSeconds, [this, generation, step] {
                orderOutSteps_.erase(step);
                if (overlayGeneration_ != generation) return;
                orderOut();
                // Opacity and the final flag are restored while the panel is hidden, so the shared
                // state no longer shows a dismissal.
                overlayState_->setOpacity(1.0);
                overlayState_->setFinal(false);
            });
        });
    });
}

void TranscriptionOverlayController::hide() {
    post([this] {
        ++overlayGeneration_;
        hideWorkItem_.reset();
        orderOutSteps_.clear();  // they would find the new generation and do nothing
        orderOut();
    });
}

void TranscriptionOverlayController::invalidatePanel() {
    post([this] {
        // The generation is not raised here; a pending end step may still call orderOut, which
        // does nothing without a panel.
        orderOut();
        panel_.reset();
    });
}

void TranscriptionOverlayController::show(bool streaming) {
    ++overlayGeneration_;
    hideWorkItem_.reset();
    orderOutSteps_.clear();
    if (!panel_) createPanel();
    if (!panel_) return;
    overlayState_->setStreaming(streaming);
    // Streaming and processing are always set as opposites.
    overlayState_->setProcessing(!streaming);
    overlayState_->setFinal(false);
    overlayState_->setFlashOpacity(0);
    overlayState_->setOpacity(1.0);
    // Placement is redone at every show, so a changed edge or compositor state applies to the
    // existing panel's geometry.
    positionPanel();
    panel_->show();
    panel_->raise();
}

void TranscriptionOverlayController::createPanel() {
    panel_ = std::make_unique<OverlayPanel>(*overlayState_, position_(), clock_);
}

void TranscriptionOverlayController::positionPanel() {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Falls back to the first listed screen when there is no primary screen, and gives up when
    // there are none.
    if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().first();
    if (!screen) return;
    // The full frame, not the available one: the strip may cover panels and docks.
    const QRect frame = screen->geometry();
    const bool bottom = position_() == OverlayPosition::bottom;
    const bool composited = compositor_();
    panel_->view().setCompact(!composited);
    if (composited) {
        panel_->clearMask();
        // For example, a 1920×1080 frame with the bottom edge chosen gives a strip at y = 1080 −
        // kPanelHeight, 1920 wide.
        panel_->setGeometry(frame.x(), bottom ? frame.y() + frame.height() - kPanelHeight : frame.y(), frame.width(),
                            kPanelHeight);
        return;
    }
    // Logged only once for each controller.
    if (!reportedCompact_) {
        reportedCompact_ = true;
        Log::info("Overlay", "No compositing manager: showing the compact overlay");
    }
    const QSize size = FrostGradientOverlay::compactSize();
    const int margin = GlassChip::edgeMargin;
    // The chip is centred horizontally: a 400-wide chip on a 1920-wide frame at x 0 sits at x 760,
    // with edgeMargin between it and the edge.
    panel_->setGeometry(frame.x() + (frame.width() - size.width()) / 2,
                        bottom ? frame.y() + frame.height() - margin - size.height() : frame.y() + margin, size.width(),
                        size.height());
    // The composited branch clears this mask, so a panel that switches modes does not keep stale
    // corners.
    panel_->setMask(roundedRegion(size));
}

void TranscriptionOverlayController::orderOut() {
    if (panel_) panel_->hide();
}

}  // namespace sorvano
