// sorvano-test-window: a text field that reports what reaches it, for tests that type, paste, read
// context or press hot keys against a real X client.
//
//   sorvano-test-window [--title T] [--wm-class INSTANCE,CLASS | --no-wm-class] [--app-id ID]
//                       [--text INITIAL] [--select ANCHOR CARET] [--channel-fd N]
//
// One JSON object per line goes to the channel (a socket the test holds; standard output without
// --channel-fd):
//   {"event":"ready","window":ID}      shown, focused and (under a window manager) the active window
//   {"event":"text","text":T,"caret":C,"anchor":A}   after every change of text, caret or selection;
//                                       positions count UTF-16 units, as the field does
//   {"event":"key","type":"press"|"release","keysym":NAME,"repeat":B}
// Commands come back on the same channel, one per line:
//   set <JSON string>    replaces the text and puts the caret at its end (answered by a text event)
//   report               sends the current text event again
//   read-only 1|0        makes the field take no text, pastes included, or take it again (answered
//                        by a text event): a window whose focused widget ignores the paste keys
//   stall-next-key MS    holds the window's thread for MS milliseconds before it handles the next
//                        key press (answered by a text event): a window a busy machine holds once it
//                        has read its events, and answered the pings among them, but not yet its keys

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextBlock>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>

// Xlib after Qt: its macros (Bool, Status, None) would break Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

struct Options {
    QString title = QStringLiteral("Sorvano test window");
    QByteArray wmInstance = "sorvano-test-window";
    QByteArray wmClass = "SorvanoTestWindow";
    bool noWmClass = false;
    QByteArray appId;
    QString text;
    // A selection from the anchor to the caret (equal: the caret alone), in UTF-16 units; the caret
    // ends the text when absent.
    int anchor = -1;
    int caret = -1;
    int channel = STDOUT_FILENO;
};

class Reporter {
public:
    explicit Reporter(int fd) : fd_(fd) {}
    void send(const QJsonObject& object) {
        QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
        line.append('\n');
        const char* data = line.constData();
        qsizetype left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, static_cast<size_t>(left));
            if (n <= 0) return;
            data += n;
            left -= n;
        }
    }

private:
    int fd_;
};

class Field : public QPlainTextEdit {
public:
    Field(Reporter& reporter) : reporter_(reporter) {}
    void stallNextKey(int milliseconds) { stall_ = milliseconds; }
    void reportText() {
        const QTextCursor cursor = textCursor();
        reporter_.send({{"event", "text"},
                        {"text", toPlainText()},
                        {"caret", cursor.position()},
                        {"anchor", cursor.anchor()}});
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (stall_ > 0) QThread::msleep(static_cast<unsigned long>(std::exchange(stall_, 0)));
        reportKey("press", event);
        QPlainTextEdit::keyPressEvent(event);
    }
    void keyReleaseEvent(QKeyEvent* event) override {
        reportKey("release", event);
        QPlainTextEdit::keyReleaseEvent(event);
    }

private:
    void reportKey(const char* type, QKeyEvent* event) {
        const char* name = XKeysymToString(static_cast<KeySym>(event->nativeVirtualKey()));
        reporter_.send({{"event", "key"},
                        {"type", type},
                        {"keysym", QString::fromLatin1(name ? name : "")},
                        {"repeat", event->isAutoRepeat()}});
    }
    Reporter& reporter_;
    int stall_ = 0;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--title" && hasValue) options.title = QString::fromUtf8(argv[++i]);
        else if (arg == "--wm-class" && hasValue) {
            const QByteArray value = argv[++i];
            const auto comma = value.indexOf(',');
            options.wmInstance = comma < 0 ? value : value.left(comma);
            options.wmClass = comma < 0 ? value : value.mid(comma + 1);
        } else if (arg == "--no-wm-class") options.noWmClass = true;
        else if (arg == "--app-id" && hasValue) options.appId = argv[++i];
        else if (arg == "--text" && hasValue) options.text = QString::fromUtf8(argv[++i]);
        else if (arg == "--select" && i + 2 < argc) {
            options.anchor = std::atoi(argv[++i]);
            options.caret = std::atoi(argv[++i]);
        }
        else if (arg == "--channel-fd" && hasValue) options.channel = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "unknown argument: %s\n", arg.c_str());
            std::exit(2);
        }
    }
    return options;
}

// A WINDOW property of the root window, None when unset.
Window rootWindowProperty(Display* display, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window result = None;
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False), 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data && count == 1)
        result = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return result;
}

// Sets the identity properties on our own connection, so they are in place before "ready".
void setIdentity(Display* display, Window window, const Options& options) {
    if (options.noWmClass) {
        XDeleteProperty(display, window, XA_WM_CLASS);
    } else {
        QByteArray value = options.wmInstance;
        value.append('\0');
        value.append(options.wmClass);
        value.append('\0');
        XChangeProperty(display, window, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(value.constData()), static_cast<int>(value.size()));
    }
    if (!options.appId.isEmpty())
        XChangeProperty(display, window, XInternAtom(display, "_GTK_APPLICATION_ID", False),
                        XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(options.appId.constData()),
                        static_cast<int>(options.appId.size()));
    XSync(display, False);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    QApplication app(argc, argv);
    Reporter reporter(options.channel);

    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }

    Field field(reporter);
    field.setWindowTitle(options.title);
    field.setPlainText(options.text);
    field.moveCursor(QTextCursor::End);
    if (options.anchor >= 0 && options.caret >= 0) {
        QTextCursor cursor = field.textCursor();
        cursor.setPosition(options.anchor);
        cursor.setPosition(options.caret, QTextCursor::KeepAnchor);
        field.setTextCursor(cursor);
    }
    field.resize(480, 240);
    QObject::connect(&field, &QPlainTextEdit::textChanged, &field, [&] { field.reportText(); });
    QObject::connect(&field, &QPlainTextEdit::cursorPositionChanged, &field, [&] { field.reportText(); });
    QObject::connect(&field, &QPlainTextEdit::selectionChanged, &field, [&] { field.reportText(); });
    field.show();
    const Window window = static_cast<Window>(field.winId());
    setIdentity(display, window, options);
    field.activateWindow();
    field.setFocus();

    // "ready" waits until the field has focus and, under a window manager, the window manager has
    // named it the active window: callers read _NET_ACTIVE_WINDOW right after.
    const bool managed = rootWindowProperty(display, "_NET_SUPPORTING_WM_CHECK") != None;
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
    XFlush(display);
    bool announced = false;
    auto checkReady = [&] {
        // Reading the property may pull new events into Xlib's queue, where the socket notifier
        // never sees them: keep going until the queue is empty after a check.
        do {
            while (XEventsQueued(display, QueuedAfterReading) > 0) {
                XEvent event;
                XNextEvent(display, &event);
            }
            if (announced) return;
            const Window active = managed ? rootWindowProperty(display, "_NET_ACTIVE_WINDOW") : window;
            // Shown in the test's failure message when the window never gets ready.
            std::fprintf(stderr, "not ready yet: focus %d, active %d, active window 0x%lx (ours 0x%lx)\n",
                         field.hasFocus(), field.isActiveWindow(), active, window);
            if (!field.hasFocus() || !field.isActiveWindow()) return;
            if (active != window) continue;
            announced = true;
            reporter.send({{"event", "ready"}, {"window", static_cast<qint64>(window)}});
            field.reportText();
            return;
        } while (XEventsQueued(display, QueuedAlready) > 0);
    };
    QSocketNotifier xEvents(ConnectionNumber(display), QSocketNotifier::Read);
    QObject::connect(&xEvents, &QSocketNotifier::activated, &field, checkReady);
    QObject::connect(&app, &QApplication::focusChanged, &field, [&] { QTimer::singleShot(0, &field, checkReady); });
    QTimer::singleShot(0, &field, checkReady);

    QByteArray pending;
    QSocketNotifier commands(options.channel == STDOUT_FILENO ? STDIN_FILENO : options.channel,
                             QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, &field, [&] {
        char buffer[4096];
        const ssize_t n = ::read(static_cast<int>(commands.socket()), buffer, sizeof buffer);
        if (n <= 0) {
            commands.setEnabled(false);
            if (options.channel != STDOUT_FILENO) app.quit();  // the test went away
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (line.startsWith("set ")) {
                const QJsonDocument doc = QJsonDocument::fromJson("[" + line.mid(4) + "]");
                field.blockSignals(true);
                field.setPlainText(doc.array().at(0).toString());
                field.moveCursor(QTextCursor::End);
                field.blockSignals(false);
                field.reportText();
            } else if (line == "report") {
                field.reportText();
            } else if (line.startsWith("read-only ")) {
                field.setReadOnly(line.mid(10) == "1");
                field.reportText();
            } else if (line.startsWith("stall-next-key ")) {
                field.stallNextKey(line.mid(15).toInt());
                field.reportText();
            }
        }
    });

    const int result = app.exec();
    XCloseDisplay(display);
    return result;
}
