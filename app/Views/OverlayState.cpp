/*
 * Holds the overlay's display values. Each setter stores a value and emits its change signal only
 * when the value differs, so listeners redraw only for real changes. The flash opacity also
 * records how the view should move to the new value.
 */
#include "Views/OverlayState.hpp"

namespace sorvano {

void OverlayState::setStreaming(bool value) {
    if (isStreaming_ == value) return;
    isStreaming_ = value;
    emit isStreamingChanged();
}

void OverlayState::setProcessing(bool value) {
    if (isProcessing_ == value) return;
    isProcessing_ = value;
    emit isProcessingChanged();
}

void OverlayState::setFinal(bool value) {
    if (isFinal_ == value) return;
    isFinal_ = value;
    emit isFinalChanged();
}

void OverlayState::setOpacity(double value) {
    // Uses exact == comparison on doubles: any different value, however close, emits the signal.
    if (opacity_ == value) return;
    opacity_ = value;
    emit opacityChanged();
}

void OverlayState::setFlashOpacity(double value) {
    // Still emits for an unchanged value when the last change was animated, so the view drops the
    // pending ease and jumps to the value.
    if (flashOpacity_ == value && flashAnimationSeconds_ == 0) return;
    flashOpacity_ = value;
    flashAnimationSeconds_ = 0;
    emit flashOpacityChanged();
}

// Always emits, even for the same value, so the view starts a new ease with this duration.
void OverlayState::animateFlashOpacity(double value, double seconds) {
    flashOpacity_ = value;
    flashAnimationSeconds_ = seconds;
    emit flashOpacityChanged();
}

void OverlayState::setAudioLevel(float value) {
    if (audioLevel_ == value) return;
    audioLevel_ = value;
    emit audioLevelChanged();
}

}  // namespace sorvano
