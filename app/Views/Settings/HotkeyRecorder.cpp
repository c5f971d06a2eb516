/*
 * Records a new hot key from the keyboard. A click on the button toggles recording, and while
 * recording the widget filters every event of the application: it swallows shortcut overrides and
 * key releases and hands each key press to read(). read() turns the press into an X keysym, taken
 * from the X server's keymap when the event has a native key code and from the Qt key otherwise,
 * then into the stored key code and modifier word, and gives a verdict. A capture or Escape ends
 * recording, and only a capture also emits keyCaptured.
 */
#include "Views/Settings/HotkeyRecorder.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>

#include "app/Settings/KeyCodeTable.hpp"

// Xlib's macros must come after every Qt header.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib's event-type macros would shadow Qt's event types below.
#undef KeyPress
#undef KeyRelease

namespace sorvano {
namespace {

/// The unshifted keysym of the physical key, as the hot-key service grabs it.
std::optional<uint32_t> keysymOfScanCode(quint32 scanCode) {
    // A zero code, or one beyond the one-byte range of X key codes, gives no keysym, and read()
    // then falls back to the Qt key.
    if (scanCode == 0 || scanCode > 255) return std::nullopt;
    // Without an application object, or outside an X11 session, there is no display to ask, so the
    // result is empty.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (!display) return std::nullopt;
    // Group 0 and shift level 0 give the key's unshifted symbol whatever modifiers are held, so
    // Shift with the 2 key reads as 2 on a layout whose base symbol there is 2.
    const KeySym keysym = XkbKeycodeToKeysym(display, KeyCode(scanCode), 0, 0);
    if (keysym == NoSymbol) return std::nullopt;
    return uint32_t(keysym);
}

/// Events made inside the application (tests, input methods) carry no X key code: the Qt key then.
std::optional<uint32_t> keysymOfQtKey(int key) {
    // Qt names letters by their upper-case code, so they map to the lower-case keysyms: Qt::Key_C
    // becomes XK_a + 2, which is XK_c.
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return uint32_t(XK_a + (key - Qt::Key_A));
    // Other printable ASCII keys share their number with their Latin-1 keysym; letters are handled
    // first, so they never land here as capitals.
    if (key >= 0x20 && key <= 0x7e) return uint32_t(key);
    // Function keys run in parallel: Qt::Key_F5 is Key_F1 + 4, which gives XK_F1 + 4 = XK_F5.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) return uint32_t(XK_F1 + (key - Qt::Key_F1));
    switch (key) {
        case Qt::Key_Return: return uint32_t(XK_Return);
        case Qt::Key_Enter: return uint32_t(XK_KP_Enter);
        case Qt::Key_Tab: return uint32_t(XK_Tab);
        case Qt::Key_Backspace: return uint32_t(XK_BackSpace);
        case Qt::Key_Delete: return uint32_t(XK_Delete);
        case Qt::Key_Escape: return uint32_t(XK_Escape);
        case Qt::Key_Left: return uint32_t(XK_Left);
        case Qt::Key_Right: return uint32_t(XK_Right);
        case Qt::Key_Up: return uint32_t(XK_Up);
        case Qt::Key_Down: return uint32_t(XK_Down);
        case Qt::Key_Home: return uint32_t(XK_Home);
        case Qt::Key_End: return uint32_t(XK_End);
        case Qt::Key_PageUp: return uint32_t(XK_Page_Up);
        case Qt::Key_PageDown: return uint32_t(XK_Page_Down);
        case Qt::Key_Clear: return uint32_t(XK_Clear);
        default: return std::nullopt;
    }
}

// A press of one of these keys alone gives the ignore verdict in read(), so recording keeps
// waiting while the user builds a chord.
bool isLockOrModifierKey(int key) {
    switch (key) {
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_ScrollLock:
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
        case Qt::Key_Mode_switch:
            return true;
        default:
            return false;
    }
}

/// Keys that type text or move the caret in every other application while grabbed.
bool typesOrMovesCaret(uint32_t keysym) {
    // Printable Latin-1 keysyms: the ASCII block and the upper Latin-1 block.
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) return true;
    // Everything from the keypad space to the keypad 9 counts, including the keypad's operators
    // and arrows.
    if (keysym >= XK_KP_Space && keysym <= XK_KP_9) return true;
    switch (keysym) {
        case XK_Return:
        case XK_Tab:
        case XK_BackSpace:
        case XK_Delete:
        case XK_Left:
        case XK_Right:
        case XK_Up:
        case XK_Down:
        case XK_Home:
        case XK_End:
        case XK_Page_Up:
        case XK_Page_Down:
            return true;
        default:
            return false;
    }
}

// Only four Qt modifiers are kept: Alt is stored as kModifierOption and Meta as kModifierCommand,
// while keypad and group-switch flags are dropped.
uint64_t storedModifiers(Qt::KeyboardModifiers modifiers) {
    uint64_t word = 0;
    if (modifiers.testFlag(Qt::ShiftModifier)) word |= kModifierShift;
    if (modifiers.testFlag(Qt::ControlModifier)) word |= kModifierControl;
    if (modifiers.testFlag(Qt::AltModifier)) word |= kModifierOption;
    if (modifiers.testFlag(Qt::MetaModifier)) word |= kModifierCommand;
    return word;
}

}  // namespace

HotkeyRecorder::HotkeyRecorder(QWidget* parent) : QWidget(parent), button_(new QPushButton(this)) {
    button_->setObjectName(QStringLiteral("record-hotkey"));
    button_->setText(QStringLiteral("Record Hotkey"));
    button_->setCheckable(true);
    button_->setAutoDefault(false);
    button_->setFixedSize(kButtonWidth, kHeight);
    button_->setAccessibleName(QStringLiteral("Record Hotkey"));
    button_->setAccessibleDescription(QStringLiteral("Press, then press the new hotkey"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(button_);
    layout->addStretch();
    setFixedHeight(kHeight);
    connect(button_, &QPushButton::clicked, this, [this] {
        // The button's own check state follows recording, not the click.
        button_->setChecked(!recording_);
        toggleRecording();
    });
}

HotkeyRecorder::~HotkeyRecorder() {
    // Removes the application-wide filter that startRecording installed, for when the widget goes
    // away while still recording.
    if (recording_) qApp->removeEventFilter(this);
}

void HotkeyRecorder::toggleRecording() {
    if (recording_)
        stopRecording();
    else
        startRecording();
}

void HotkeyRecorder::startRecording() {
    recording_ = true;
    button_->setText(QStringLiteral("Press keys..."));
    button_->setChecked(true);
    // The filter sits on the whole application, so it sees a press in any of its windows, not only
    // when this widget has focus.
    qApp->installEventFilter(this);
}

void HotkeyRecorder::stopRecording() {
    recording_ = false;
    button_->setText(QStringLiteral("Record Hotkey"));
    button_->setChecked(false);
    qApp->removeEventFilter(this);
}

HotkeyRecorder::Reading HotkeyRecorder::read(const QKeyEvent& event) {
    Reading reading;
    // A lone modifier or lock key keeps the default ignore verdict; the chord is read on the press
    // of the main key, whose event carries the held modifiers.
    if (isLockOrModifierKey(event.key())) return reading;
    if (event.key() == Qt::Key_Escape) {
        reading.verdict = Verdict::stop;
        return reading;
    }
    // On X11 the native scan code is the X key code.
    std::optional<uint32_t> keysym = keysymOfScanCode(event.nativeScanCode());
    if (!keysym) keysym = keysymOfQtKey(event.key());
    // An empty result here, like an unknown keysym, means the key has no stored code.
    const std::optional<uint32_t> keyCode = keysym ? keyCodeForKeysym(*keysym) : std::nullopt;
    // A key the stored format has no code for cannot become the hot key.
    if (!keyCode) {
        reading.verdict = Verdict::refuse;
        return reading;
    }
    reading.keyCode = *keyCode;
    reading.modifiers = storedModifiers(event.modifiers());
    // Shift alone does not make a chord: Shift+A still types a letter and is refused, while
    // Control+A, or F5 with no modifier, is captured.
    const bool chorded = (reading.modifiers & (kModifierControl | kModifierOption | kModifierCommand)) != 0;
    reading.verdict = !chorded && typesOrMovesCaret(*keysym) ? Verdict::refuse : Verdict::capture;
    return reading;
}

bool HotkeyRecorder::eventFilter(QObject* watched, QEvent* event) {
    if (!recording_) return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::ShortcutOverride) {
        // No shortcut of the window fires while a key is being recorded.
        event->accept();
        return true;
    }
    // Releases are swallowed too, so no widget receives the release of a key whose press was
    // consumed.
    if (event->type() == QEvent::KeyRelease) return true;
    if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    // A press reaches the filter first for its window, then for the focused widget: consumed at the
    // first, it is read once.
    const Reading reading = read(*static_cast<QKeyEvent*>(event));
    switch (reading.verdict) {
        // Ignored and refused presses leave recording on, waiting for another key.
        case Verdict::ignore:
        case Verdict::refuse:
            break;
        case Verdict::stop:
            stopRecording();
            break;
        case Verdict::capture:
            // Recording stops before the signal, so a receiver already sees isRecording() as
            // false.
            stopRecording();
            emit keyCaptured(reading.keyCode, reading.modifiers);
            break;
    }
    // Every press is consumed whatever its verdict, so typing during recording never reaches the
    // focused widget.
    return true;
}

}  // namespace sorvano
