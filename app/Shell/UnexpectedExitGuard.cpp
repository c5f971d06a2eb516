#include "app/Shell/UnexpectedExitGuard.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

std::mutex guardLock;
std::function<void()>* keepOnExit = nullptr;
std::atomic<bool> handled{false};

void onExit() {
    std::function<void()> keep;
    {
        std::lock_guard lock(guardLock);
        if (!keepOnExit || handled.exchange(true)) return;
        keep = *keepOnExit;
    }
    Log::warning("Shell", "The process is being ended under the application (display lost?); keeping the history");
    keep();
    std::_Exit(1);
}

}  // namespace

UnexpectedExitGuard::UnexpectedExitGuard(std::function<void()> keep) {
    {
        std::lock_guard lock(guardLock);
        delete keepOnExit;
        keepOnExit = new std::function<void()>(std::move(keep));
    }
    rearm();
}

UnexpectedExitGuard::~UnexpectedExitGuard() {
    std::lock_guard lock(guardLock);
    delete keepOnExit;
    keepOnExit = nullptr;
}

void UnexpectedExitGuard::rearm() { std::atexit(onExit); }

}  // namespace sorvano
