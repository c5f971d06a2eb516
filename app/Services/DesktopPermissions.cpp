/*
 * Gives PermissionManager its answers from the Linux desktop. Microphone status and requests come
 * from a MicrophoneDeviceMonitor, synthetic input from the X display's XTEST extension, and the
 * accessibility switch from a D-Bus property. Sound settings are opened from a fixed list of
 * programs. The forms without arguments use the shared monitor and the system launcher; the others
 * take them as parameters. Only requestMicrophoneAccess and enableAccessibilityBus move work off
 * the caller's thread.
 */
#include "Services/DesktopPermissions.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QThreadPool>
#include <thread>

#include "Services/MicrophoneDeviceMonitor.hpp"
#include "Shared/Logger.hpp"

// Xlib's macros (Bool, Status) must come after every Qt header.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace sorvano::desktop {

MicrophoneAuthorizationStatus microphoneStatus() { return microphoneStatus(MicrophoneDeviceMonitor::shared()); }

MicrophoneAuthorizationStatus microphoneStatus(const MicrophoneDeviceMonitor& monitor) {
    // Reads the monitor's last published presence under its lock, so this never waits for the
    // sound server.
    switch (monitor.presence()) {
    case MicrophoneDeviceMonitor::Presence::present:
        return MicrophoneAuthorizationStatus::authorized;
    case MicrophoneDeviceMonitor::Presence::absent:
        return MicrophoneAuthorizationStatus::denied;
    default:
        // The sound server has not answered yet, or does not answer: nothing is known, nothing refused.
        return MicrophoneAuthorizationStatus::notDetermined;
    }
}

void requestMicrophoneAccess(std::function<void(bool)> completion) {
    requestMicrophoneAccess(MicrophoneDeviceMonitor::shared(), std::chrono::seconds(2), std::move(completion));
}

void requestMicrophoneAccess(const MicrophoneDeviceMonitor& monitor, std::chrono::milliseconds patience,
                             std::function<void(bool)> completion) {
    // Waits for the server's answer on a thread of its own, never on the caller's.
    std::thread([&monitor, patience, completion = std::move(completion)] {
        // Present or absent comes back at once. Otherwise this waits up to `patience` for a new
        // answer. Anything other than present, including a server still silent at the timeout, is
        // reported as refused.
        const bool granted = monitor.waitForAnswer(patience) == MicrophoneDeviceMonitor::Presence::present;
        // An empty completion is allowed; the wait still runs.
        if (completion) completion(granted);
    }).detach();
}

bool displayOffersSyntheticInput() {
    // A null name opens the display named by DISPLAY; without one, synthetic input counts as
    // unavailable.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // Only the extension's presence matters; its version and event bases are discarded. The
    // display is closed on both outcomes.
    const bool offered = XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor) == True;
    XCloseDisplay(display);
    return offered;
}

bool setAccessibilityBusEnabled() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus",
                                                       "org.freedesktop.DBus.Properties", "Set");
    // Properties.Set takes the interface, the property and the value wrapped in a variant, so the
    // bool goes in a QDBusVariant.
    call << QString("org.a11y.Status") << QString("IsEnabled") << QVariant::fromValue(QDBusVariant(true));
    // Blocks for up to 2000 ms. A timeout comes back as an error reply, so it is logged and
    // returns false like a refusal.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        Log::warning("Permissions", "Could not turn the accessibility bus on: " + reply.errorMessage().toStdString());
        return false;
    }
    return true;
}

void enableAccessibilityBus() {
    // The result is dropped; a failure shows only in the log.
    QThreadPool::globalInstance()->start([] { setAccessibilityBusEnabled(); });
}

const std::vector<std::vector<std::string>>& soundSettingsCommands() {
    // openSoundSettings tries these in order and stops at the first that starts.
    static const std::vector<std::vector<std::string>> commands = {
        {"gnome-control-center", "sound"},
        {"pavucontrol", "-t", "4"},
        {"systemsettings", "kcm_pulseaudio"},
    };
    return commands;
}

ProgramLauncher ProgramLauncher::system() {
    return {
        [](const std::string& program) -> std::optional<std::string> {
            // findExecutable searches PATH; an empty result means the program is not installed.
            const QString path = QStandardPaths::findExecutable(QString::fromStdString(program));
            if (path.isEmpty()) return std::nullopt;
            return path.toStdString();
        },
        [](const std::string& path, const std::vector<std::string>& arguments) {
            QStringList list;
            for (const auto& argument : arguments) list << QString::fromStdString(argument);
            // The arguments are passed straight to the program, with no shell to interpret them.
            return QProcess::startDetached(QString::fromStdString(path), list);
        },
    };
}

std::optional<size_t> openSoundSettings(const ProgramLauncher& launcher,
                                        const std::vector<std::vector<std::string>>& commands) {
    for (size_t i = 0; i < commands.size(); ++i) {
        const auto& command = commands[i];
        if (command.empty()) continue;
        const auto path = launcher.find(command.front());
        if (!path) continue;
        // A program that is installed but fails to start falls through to the next one. For
        // example, if only pavucontrol is installed, this returns 1.
        if (launcher.start(*path, std::vector<std::string>(command.begin() + 1, command.end()))) return i;
    }
    Log::warning("Permissions", "No sound settings program could be opened");
    return std::nullopt;
}

}  // namespace sorvano::desktop
