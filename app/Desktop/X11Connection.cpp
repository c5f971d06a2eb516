#include "Desktop/X11Connection.hpp"

#include <map>
#include <utility>
#include <mutex>

namespace sorvano::x11 {
namespace {

std::mutex registryMutex;
std::map<Display*, std::vector<ProtocolError>>* registry = nullptr;
XErrorHandler previousHandler = nullptr;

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

}  // namespace

Display* openDisplay(const std::string& name) {
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) return nullptr;
    std::lock_guard lock(registryMutex);
    if (!registry) {
        registry = new std::map<Display*, std::vector<ProtocolError>>();
        previousHandler = XSetErrorHandler(recordError);
    }
    (*registry)[display];
    return display;
}

void closeDisplay(Display* display) {
    if (!display) return;
    {
        // Forgotten first: a connection opened elsewhere afterwards may get the same address.
        std::lock_guard lock(registryMutex);
        if (registry) registry->erase(display);
    }
    XCloseDisplay(display);
}

std::vector<ProtocolError> takeErrors(Display* display) {
    std::lock_guard lock(registryMutex);
    if (!registry) return {};
    auto it = registry->find(display);
    if (it == registry->end()) return {};
    return std::exchange(it->second, {});
}

}  // namespace sorvano::x11
