#include "Desktop/X11Connection.hpp"

#include <X11/Xlib-xcb.h>

#include <map>
#include <utility>
#include <mutex>

namespace sorvano::x11 {
namespace {

std::mutex registryMutex;
std::map<Display*, std::vector<ProtocolError>>* registry = nullptr;
XErrorHandler previousHandler = nullptr;
XIOErrorHandler previousLossHandler = nullptr;
/// The connection this thread is closing: still ours while Xlib closes it, which may be where it
/// finds the server gone.
thread_local Display* closing = nullptr;

int recordError(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(registryMutex);
        if (registry) {
            if (auto it = registry->find(display); it != registry->end()) {
                it->second.push_back({event->error_code, event->request_code});
                return 0;
            }
        }
    }
    return previousHandler ? previousHandler(display, event) : 0;
}

/// Xlib calls this once it finds a connection gone; the process ends unless it returns, and then the
/// connection's exit handler (`goOn`) runs.
int letGoOfLostConnection(Display* display) {
    {
        std::lock_guard lock(registryMutex);
        if (display == closing || (registry && registry->count(display))) return 0;
    }
    return previousLossHandler ? previousLossHandler(display) : 0;
}

/// The process goes on. Xlib has locked the display for the thread that found it lost, to keep the
/// other threads out while the process ended: let go, their requests fail as that thread's do
/// instead of waiting for it for ever.
void goOn(Display* display, void*) { XUnlockDisplay(display); }

}  // namespace

Display* openDisplay(const std::string& name) {
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) return nullptr;
    std::lock_guard lock(registryMutex);
    if (!registry) {
        registry = new std::map<Display*, std::vector<ProtocolError>>();
        previousHandler = XSetErrorHandler(recordError);
        previousLossHandler = XSetIOErrorHandler(letGoOfLostConnection);
    }
    (*registry)[display];
    XSetIOErrorExitHandler(display, goOn, nullptr);
    return display;
}

void closeDisplay(Display* display) {
    if (!display) return;
    {
        // Forgotten first: a connection opened elsewhere afterwards may get the same address.
        std::lock_guard lock(registryMutex);
        if (registry) registry->erase(display);
    }
    closing = display;
    XCloseDisplay(display);
    closing = nullptr;
}

std::vector<ProtocolError> takeErrors(Display* display) {
    std::lock_guard lock(registryMutex);
    if (!registry) return {};
    auto it = registry->find(display);
    if (it == registry->end()) return {};
    return std::exchange(it->second, {});
}

bool connectionLost(Display* display) {
    return display && xcb_connection_has_error(XGetXCBConnection(display)) != 0;
}

}  // namespace sorvano::x11
