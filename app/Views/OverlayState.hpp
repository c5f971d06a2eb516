#pragma once
// What the recording overlay shows. The overlay controller writes it on the GUI thread; the overlay view
// draws it and eases between values on its own.

#include <QObject>

namespace sorvano {

class OverlayState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isStreaming READ isStreaming WRITE setStreaming NOTIFY isStreamingChanged)
    Q_PROPERTY(bool isProcessing READ isProcessing WRITE setProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(bool isFinal READ isFinal WRITE setFinal NOTIFY isFinalChanged)
    Q_PROPERTY(double opacity READ opacity WRITE setOpacity NOTIFY opacityChanged)
    Q_PROPERTY(double flashOpacity READ flashOpacity WRITE setFlashOpacity NOTIFY flashOpacityChanged)
    Q_PROPERTY(float audioLevel READ audioLevel WRITE setAudioLevel NOTIFY audioLevelChanged)

public:
    explicit OverlayState(QObject* parent = nullptr) : QObject(parent) {}

    /// A recording runs: the chip shows the live waveform.
    bool isStreaming() const { return isStreaming_; }
    /// The recording is being transcribed: the chip shows the spinner.
    bool isProcessing() const { return isProcessing_; }
    /// The result is done: the white flash layer is drawn.
    bool isFinal() const { return isFinal_; }
    /// Of the whole overlay; the view eases every change over half a second.
    double opacity() const { return opacity_; }
    double flashOpacity() const { return flashOpacity_; }
    /// The microphone level, 0 to 1 as the capture service reports it (not clamped).
    float audioLevel() const { return audioLevel_; }

    void setStreaming(bool value);
    void setProcessing(bool value);
    void setFinal(bool value);
    void setOpacity(double value);
    /// Sets the flash at once.
    void setFlashOpacity(double value);
    /// Eases the flash from what the view shows to `value` over `seconds`.
    void animateFlashOpacity(double value, double seconds);
    /// How the latest flash change is to be shown: 0 at once, otherwise its duration.
    double flashAnimationSeconds() const { return flashAnimationSeconds_; }
    void setAudioLevel(float value);

signals:
    void isStreamingChanged();
    void isProcessingChanged();
    void isFinalChanged();
    void opacityChanged();
    void flashOpacityChanged();
    void audioLevelChanged();

private:
    bool isStreaming_ = false;
    bool isProcessing_ = false;
    bool isFinal_ = false;
    double opacity_ = 1.0;
    double flashOpacity_ = 0;
    double flashAnimationSeconds_ = 0;
    float audioLevel_ = 0;
};

}  // namespace sorvano
