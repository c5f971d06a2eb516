#include "Services/DesktopPermissions.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QThreadPool>
#include <chrono>

#include "Shared/Logger.hpp"

// Xlib's macros (Bool, Status) must come after every Qt header.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <pulse/pulseaudio.h>

namespace sorvano::desktop {
namespace {

struct SourceScan {
    bool done = false;
    bool found = false;
};

void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* scan = static_cast<SourceScan*>(data);
    if (eol != 0) {
        scan->done = true;
        return;
    }
    if (info && info->monitor_of_sink == PA_INVALID_INDEX) scan->found = true;
}

/// Runs a private main loop until `finished` holds, the context fails or the deadline passes.
template <typename Finished>
bool iterateUntil(pa_mainloop* loop, pa_context* context, std::chrono::steady_clock::time_point deadline,
                  Finished finished) {
    while (!finished()) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pa_mainloop_prepare(loop, 50'000);  // wake at least every 50 ms to look at the deadline
        pa_mainloop_poll(loop);
        pa_mainloop_dispatch(loop);
    }
    return true;
}

bool hasCaptureSource() {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Sorvano permissions");
    bool found = false;
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        const bool ready = iterateUntil(loop, context, deadline,
                                        [&] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
        if (ready) {
            SourceScan scan;
            if (pa_operation* op = pa_context_get_source_info_list(context, &onSource, &scan)) {
                iterateUntil(loop, context, deadline, [&] { return scan.done; });
                pa_operation_unref(op);
            }
            found = scan.found;
        }
        pa_context_disconnect(context);
    }
    if (context) pa_context_unref(context);
    pa_mainloop_free(loop);
    return found;
}

}  // namespace

MicrophoneAuthorizationStatus microphoneStatus() {
    return hasCaptureSource() ? MicrophoneAuthorizationStatus::authorized : MicrophoneAuthorizationStatus::denied;
}

void requestMicrophoneAccess(std::function<void(bool)> completion) {
    const bool granted = hasCaptureSource();
    if (completion) completion(granted);
}

bool displayOffersSyntheticInput() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    const bool offered = XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor) == True;
    XCloseDisplay(display);
    return offered;
}

bool setAccessibilityBusEnabled() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus",
                                                       "org.freedesktop.DBus.Properties", "Set");
    call << QString("org.a11y.Status") << QString("IsEnabled") << QVariant::fromValue(QDBusVariant(true));
    const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        Log::warning("Permissions", "Could not turn the accessibility bus on: " + reply.errorMessage().toStdString());
        return false;
    }
    return true;
}

void enableAccessibilityBus() {
    QThreadPool::globalInstance()->start([] { setAccessibilityBusEnabled(); });
}

const std::vector<std::vector<std::string>>& soundSettingsCommands() {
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
            const QString path = QStandardPaths::findExecutable(QString::fromStdString(program));
            if (path.isEmpty()) return std::nullopt;
            return path.toStdString();
        },
        [](const std::string& path, const std::vector<std::string>& arguments) {
            QStringList list;
            for (const auto& argument : arguments) list << QString::fromStdString(argument);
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
        if (launcher.start(*path, std::vector<std::string>(command.begin() + 1, command.end()))) return i;
    }
    Log::warning("Permissions", "No sound settings program could be opened");
    return std::nullopt;
}

}  // namespace sorvano::desktop
