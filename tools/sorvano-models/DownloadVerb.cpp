// download: one model's files, with a progress bar on a terminal. Ctrl-C or SIGTERM stops the
// transfer and keeps what arrived, so the next run resumes it. A download of the same model under way
// elsewhere (the application's, another run's) is waited for, saying so; stopped while it only waits,
// it has fetched nothing and says that instead.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <iostream>
#include <stop_token>
#include <thread>

#include "Models/ModelManagerError.hpp"
#include "ModelsCommand.hpp"
#include "TerminalText.hpp"

namespace sorvano::models {

namespace {

void drawBar(const std::string& id, double progress) {
    constexpr int width = 30;
    int filled = static_cast<int>(std::lround(progress * width));
    std::cerr << "\r[" << std::string(filled, '#') << std::string(width - filled, ' ') << "] "
              << static_cast<int>(std::floor(progress * 100)) << "%  " << terminalText(id) << std::flush;
}

/// Turns SIGINT and SIGTERM into a stop request. The signals are blocked in every thread and taken
/// by sigwait on a thread of its own, so nothing runs inside a signal handler.
class InterruptWatch {
public:
    explicit InterruptWatch(std::stop_source stop) {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        watcher_ = std::thread([this, stop]() mutable {
            int received = 0;
            sigwait(&signals_, &received);
            if (received == SIGUSR1) return;
            stoppedBy_ = received;
            stop.request_stop();
        });
    }
    /// The signal that stopped the download; 0 when none did.
    int stoppedBy() const { return stoppedBy_; }
    ~InterruptWatch() {
        pthread_kill(watcher_.native_handle(), SIGUSR1);  // wakes the watcher when no signal came
        watcher_.join();
    }

private:
    sigset_t signals_;
    std::atomic<int> stoppedBy_{0};
    std::thread watcher_;
};

}  // namespace

int downloadVerb(ModelsCommand& command) {
    const std::string id = command.modelId();
    auto manager = command.manager();
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    bool drawn = false;
    QObject::connect(manager.get(), &ModelManaging::downloadProgressChanged, [&] {
        auto found = manager->downloadProgress().find(id);
        if (!terminal || found == manager->downloadProgress().end()) return;
        drawBar(id, found->second);
        drawn = true;
    });

    // Said once for each download waited for: another may follow the one that ends.
    std::string waitSaid;
    QObject::connect(manager.get(), &ModelManaging::downloadWaitsChanged, [&] {
        auto found = manager->downloadWaits().find(id);
        if (found == manager->downloadWaits().end() || found->second == waitSaid) return;
        waitSaid = found->second;
        std::cerr << terminalText(waitSaid) << "\n" << std::flush;
    });

    std::stop_source stop;
    int status = 0;
    bool onlyWaited = false;
    {
        InterruptWatch watch(stop);
        try {
            manager->downloadModel(id, stop.get_token());
        } catch (const DownloadCancelled& cancelled) {
            status = 128 + (watch.stoppedBy() != 0 ? watch.stoppedBy() : SIGINT);
            onlyWaited = cancelled.whileWaiting();
        } catch (...) {
            if (drawn) std::cerr << "\n";
            throw;
        }
    }
    if (drawn) std::cerr << "\n";
    if (status != 0) {
        if (onlyWaited) {
            std::cerr << "Stopped waiting for the other download of " << terminalText(id) << "; nothing was fetched.\n";
        } else {
            std::cerr << "Stopped; what arrived is kept and the next download of " << terminalText(id) << " resumes it.\n";
        }
        return status;
    }
    std::cout << "Installed " << terminalText(id) << " in " << terminalText((manager->modelsDirectory() / id).string())
              << "\n";
    return 0;
}

}  // namespace sorvano::models
