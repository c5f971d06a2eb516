#pragma once
// The hot-key recorder: a button that, while checked, takes the next key press anywhere in the
// application as the new hot key. Keys that would take typing or caret movement away from every other
// application are refused unless Control, Alt or Super is held; Escape ends recording without a change.

#include <QWidget>
#include <cstdint>
#include <optional>

class QKeyEvent;
class QPushButton;

namespace sorvano {

class HotkeyRecorder final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kButtonWidth = 140;
    static constexpr int kHeight = 28;

    explicit HotkeyRecorder(QWidget* parent = nullptr);
    ~HotkeyRecorder() override;

    bool isRecording() const { return recording_; }
    QPushButton* button() const { return button_; }
    /// Starts or stops recording, as pressing the button does.
    void toggleRecording();

    /// What a key press means while recording.
    enum class Verdict { ignore, refuse, stop, capture };
    struct Reading {
        Verdict verdict = Verdict::ignore;
        uint32_t keyCode = 0;
        uint64_t modifiers = 0;
    };
    /// The stored key code and modifier word of a key press (X key code first, else the Qt key).
    static Reading read(const QKeyEvent& event);

signals:
    /// One captured key, as the stored key code and modifier word.
    void keyCaptured(uint32_t keyCode, uint64_t modifiers);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void startRecording();
    void stopRecording();

    QPushButton* button_;
    bool recording_ = false;
};

}  // namespace sorvano
