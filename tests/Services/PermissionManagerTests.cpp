#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <optional>

#include "InChildProcess.hpp"
#include "PulseTestServer.hpp"
#include "QtTestMain.hpp"
#include "Services/DesktopPermissions.hpp"
#include "Services/MicrophoneDeviceMonitor.hpp"
#include "Services/PermissionManager.hpp"
#include "Support/QtMainThreadExecutor.hpp"
#include "Spawn.hpp"

namespace sorvano {
namespace {

using Status = MicrophoneAuthorizationStatus;

struct Calls {
    int requests = 0;
    int opens = 0;
    int prompts = 0;
};

PermissionManager makeManager(Status status, Calls& calls, std::shared_ptr<MainThreadExecutor> executor,
                              std::optional<bool> requesterAnswer = std::nullopt, bool trusted = false) {
    return PermissionManager(
        [status] { return status; },
        [&calls, requesterAnswer](std::function<void(bool)> completion) {
            ++calls.requests;
            // Answers inside the call, as a system might: the manager still must not run the completion here.
            if (requesterAnswer) completion(*requesterAnswer);
        },
        [&calls] { ++calls.opens; }, [trusted] { return trusted; }, [&calls] { ++calls.prompts; }, executor);
}

TEST(PermissionManager, RequestAnswersOnTheMainQueueAfterReturningAndOpensSettingsOnlyForAKnownRefusal) {
    struct Case {
        const char* name;
        Status status;
        std::optional<bool> requesterAnswer;
        bool granted;
        int requests;
        int opens;
    };
    const Case cases[] = {
        {"authorized", Status::authorized, std::nullopt, true, 0, 0},
        {"denied", Status::denied, std::nullopt, false, 0, 1},
        {"restricted", Status::restricted, std::nullopt, false, 0, 1},
        {"unknown value", static_cast<Status>(42), std::nullopt, false, 0, 1},
        {"undecided, refused", Status::notDetermined, false, false, 1, 0},
        {"undecided, granted", Status::notDetermined, true, true, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto executor = std::make_shared<ManualExecutor>();
        Calls calls;
        auto manager = makeManager(c.status, calls, executor, c.requesterAnswer);
        std::optional<bool> answer;
        manager.requestMicrophonePermission([&](bool granted) { answer = granted; });
        EXPECT_FALSE(answer.has_value()) << "completion ran inside the call";
        EXPECT_EQ(calls.opens, c.opens) << "the opener runs at once, before the completion";
        executor->pump();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, c.granted);
        EXPECT_EQ(calls.requests, c.requests);
        EXPECT_EQ(calls.opens, c.opens);
    }
}

TEST(PermissionManager, ChecksAskAfreshAndThePrompterRunsEvenWhenTrusted) {
    auto executor = std::make_shared<ManualExecutor>();
    Calls calls;
    Status status = Status::denied;
    int statusReads = 0;
    PermissionManager manager(
        [&] {
            ++statusReads;
            return status;
        },
        {}, [&] { ++calls.opens; }, [] { return true; }, [&] { ++calls.prompts; }, executor);
    EXPECT_FALSE(manager.checkMicrophonePermission());
    status = Status::authorized;
    EXPECT_TRUE(manager.checkMicrophonePermission());
    EXPECT_EQ(statusReads, 2);
    EXPECT_TRUE(manager.checkAccessibilityPermission());
    manager.promptAccessibilityIfNeeded();
    EXPECT_EQ(calls.prompts, 1);
    manager.openMicrophoneSettings();
    EXPECT_EQ(calls.opens, 1);
}

TEST(PermissionManager, CompletionReachesTheGuiThreadThroughTheEventLoop) {
    Calls calls;
    auto manager = makeManager(Status::authorized, calls, {});  // the default: the GUI thread's executor
    std::optional<bool> answer;
    QThread* ranOn = nullptr;
    manager.requestMicrophonePermission([&](bool granted) {
        answer = granted;
        ranOn = QThread::currentThread();
    });
    EXPECT_FALSE(answer.has_value());
    QCoreApplication::processEvents();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer);
    EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
}

TEST(SoundSettingsOpener, StartsTheFirstInstalledProgramThatStartsWithItsFixedArguments) {
    struct Case {
        const char* name;
        std::vector<std::string> installed;
        std::vector<std::string> failing;
        std::optional<size_t> opened;
        std::vector<std::string> startedArguments;
    };
    const Case cases[] = {
        {"GNOME", {"gnome-control-center", "pavucontrol"}, {}, 0, {"sound"}},
        {"mixer only", {"pavucontrol", "systemsettings"}, {}, 1, {"-t", "4"}},
        {"first fails to start", {"gnome-control-center", "systemsettings"}, {"gnome-control-center"}, 2,
         {"kcm_pulseaudio"}},
        {"nothing installed", {}, {}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> started;
        std::vector<std::string> arguments;
        desktop::ProgramLauncher launcher{
            [&](const std::string& program) -> std::optional<std::string> {
                for (const auto& p : c.installed)
                    if (p == program) return "/opt/bin/" + program;
                return std::nullopt;
            },
            [&](const std::string& path, const std::vector<std::string>& args) {
                started.push_back(path);
                for (const auto& f : c.failing)
                    if (path == "/opt/bin/" + f) return false;
                arguments = args;
                return true;
            }};
        EXPECT_EQ(desktop::openSoundSettings(launcher), c.opened);
        if (c.opened) {
            EXPECT_EQ(started.back(), "/opt/bin/" + desktop::soundSettingsCommands()[*c.opened].front());
            EXPECT_EQ(arguments, c.startedArguments);
        } else {
            EXPECT_TRUE(started.empty());
        }
    }
}

/// Waits (without sleeping through it) until the monitor's answer is `wanted`, for at most 20 s.
bool answerBecomes(const MicrophoneDeviceMonitor& monitor, MicrophoneDeviceMonitor::Presence wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (monitor.presence() != wanted) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(MicrophoneDeviceMonitor, FollowsTheCaptureSourcesAsTheyComeAndGo) {
    using Presence = MicrophoneDeviceMonitor::Presence;
    test::PulseTestServer server;
    SORVANO_REQUIRE_PULSE(server);
    MicrophoneDeviceMonitor monitor(server.serverAddress());
    EXPECT_EQ(monitor.waitForAnswer(std::chrono::seconds(20)), Presence::present);

    // Left with the null sink's monitor alone, the desktop has no microphone: the server says so.
    const std::string pactl = "pactl -s " + server.serverAddress() + " ";
    ASSERT_EQ(test::runCommand(pactl + "unload-module module-remap-source"), 0);
    EXPECT_TRUE(answerBecomes(monitor, Presence::absent));
    ASSERT_EQ(test::runCommand(pactl + "load-module module-remap-source source_name=again master=" +
                               "$(" + pactl + "list short sources | awk '/monitor/ {print $2; exit}') >/dev/null"),
              0);
    EXPECT_TRUE(answerBecomes(monitor, Presence::present));

    MicrophoneDeviceMonitor nowhere(std::string("unix:/nonexistent/sorvano-no-server"));
    EXPECT_EQ(nowhere.waitForAnswer(std::chrono::seconds(20)), Presence::absent);
}

/// This process's threads named `name`.
std::set<std::string> threadsNamed(const std::string& name) {
    std::set<std::string> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) found.insert(task.path().filename().string());
    }
    return found;
}

/// Whether the thread sleeps in a wait with no time-out, so that only an event can wake it.
bool sleepsUntilAnEvent(const std::string& thread) {
    std::ifstream in("/proc/self/task/" + thread + "/syscall");
    long number = -1;
    unsigned long fds = 0, count = 0, timeout = 0;
    if (!(in >> number >> std::hex >> fds >> count >> timeout)) return false;  // running
#ifdef SYS_poll
    if (number == SYS_poll) return static_cast<int>(timeout) < 0;
#endif
    return number == SYS_ppoll && timeout == 0;
}

// With no sound server the monitor waits for the server's socket to appear instead of asking again
// and again: its thread sleeps with no time-out, and a server that starts later is still found.
TEST(MicrophoneDeviceMonitor, AnAbsentServerIsAwaitedWithoutWakingUp) {
    using Presence = MicrophoneDeviceMonitor::Presence;
    test::PulseTestServer server;
    SORVANO_REQUIRE_PULSE(server);
    test::TempDir dir;
    const auto others = threadsNamed("sorvano-mic");
    MicrophoneDeviceMonitor monitor("unix:" + (dir / "native").string());
    EXPECT_EQ(monitor.waitForAnswer(std::chrono::seconds(20)), Presence::absent);
    // The monitor's thread is the one that was not there before it (it may still be starting).
    auto monitorSleepsUntilAnEvent = [&] {
        for (const auto& thread : threadsNamed("sorvano-mic"))
            if (!others.contains(thread)) return sleepsUntilAnEvent(thread);
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!monitorSleepsUntilAnEvent() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(monitorSleepsUntilAnEvent()) << "the monitor keeps a timer while no server is there";

    // The server's socket shows up where the address points.
    const std::string address = server.serverAddress();
    std::filesystem::create_symlink(address.substr(address.find(':') + 1), dir / "native");
    EXPECT_TRUE(answerBecomes(monitor, Presence::present));
}

// A sound server that takes connections and never answers: asking about the microphone (what every
// hot-key press does) returns at once, says nothing is known rather than "denied", and the request
// that follows refuses without starting any program.
TEST(MicrophoneDeviceMonitor, AStalledServerNeverHoldsThePressAndStartsNothing) {
    // The application's own monitor, on the server this process's clients find: nothing in this
    // program asked it before.
    const auto socketPath = test::soundServerSocketOfThisProcess();
    ASSERT_FALSE(socketPath.empty()) << "the Qt test main names this program's sound server";
    std::filesystem::create_directories(socketPath.parent_path());
    std::filesystem::remove(socketPath);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);

    int opened = 0;
    PermissionManager manager({}, {}, [&] { ++opened; }, [] { return true; }, [] {},
                              std::make_shared<QtMainThreadExecutor>());
    EXPECT_EQ(manager.microphoneAuthorizationStatus(), Status::notDetermined);
    EXPECT_FALSE(manager.checkMicrophonePermission());
    std::optional<bool> answer;
    manager.requestMicrophonePermission([&](bool granted) { answer = granted; });
    while (!answer) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_FALSE(*answer);
    EXPECT_EQ(opened, 0) << "no sound settings program is started unasked";
    ::close(listener);
    std::filesystem::remove(socketPath);
}

/// Connects to the local socket of `address` ("unix:<path>") until it takes no more connections, as
/// other programs fill a stalled server's queue; the connections stay open until closed.
std::vector<int> fillQueue(const std::string& address) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", address.substr(address.find(':') + 1).c_str());
    std::vector<int> connections;
    for (int i = 0; i < 4096; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        if (!taken) {
            EXPECT_EQ(errno, EAGAIN) << "the socket refused otherwise than a full queue does";
            ::close(fd);
            break;
        }
        connections.push_back(fd);
    }
    return connections;
}

/// A press on `monitor`: the permission manager as the application makes it, over this monitor.
struct Press {
    std::optional<bool> granted;
    Status status = Status::notDetermined;
    int settingsOpened = 0;
};

Press press(const MicrophoneDeviceMonitor& monitor) {
    Press result;
    PermissionManager manager([&] { return desktop::microphoneStatus(monitor); },
                              [&](std::function<void(bool)> completion) {
                                  desktop::requestMicrophoneAccess(monitor, std::chrono::seconds(20),
                                                                   std::move(completion));
                              },
                              [&] { ++result.settingsOpened; }, [] { return true; }, [] {},
                              std::make_shared<QtMainThreadExecutor>());
    manager.requestMicrophonePermission([&](bool granted) { result.granted = granted; });
    while (!result.granted) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    result.status = manager.microphoneAuthorizationStatus();
    return result;
}

// A sound server that takes connections and answers nothing (stopped, as a hung server stands) is not
// answering, never "no microphone", also when other programs have filled its socket's queue. A press
// meanwhile is told that nothing is known rather than refused. The watch keeps trying, and once the
// server answers again it sees the microphone by itself, with nothing changing in the socket's folder.
TEST(MicrophoneDeviceMonitor, AStalledServerIsNotAnsweringAndIsFoundOnceItAnswersAgain) {
    using Presence = MicrophoneDeviceMonitor::Presence;
    for (const bool queueFull : {false, true}) {
        SCOPED_TRACE(queueFull ? "its queue full" : "its queue free");
        test::PulseTestServer server;
        SORVANO_REQUIRE_PULSE(server);
        server.stall();
        const std::vector<int> queued = queueFull ? fillQueue(server.serverAddress()) : std::vector<int>{};
        MicrophoneDeviceMonitor monitor(server.serverAddress(), std::chrono::milliseconds(200),
                                        std::chrono::milliseconds(200));
        EXPECT_TRUE(answerBecomes(monitor, Presence::notAnswering)) << int(monitor.presence());
        const Press meanwhile = press(monitor);
        EXPECT_FALSE(*meanwhile.granted);
        EXPECT_EQ(meanwhile.status, Status::notDetermined);
        EXPECT_EQ(meanwhile.settingsOpened, 0);

        server.resume();
        for (const int fd : queued) ::close(fd);
        EXPECT_TRUE(answerBecomes(monitor, Presence::present)) << int(monitor.presence());
    }
}

// A press right after the server answers again does not wait for the watch's next try, nor refuses on
// what the watch saw last: it looks at once.
TEST(MicrophoneDeviceMonitor, APressLooksAgainAtAServerThatDidNotAnswer) {
    using Presence = MicrophoneDeviceMonitor::Presence;
    test::PulseTestServer server;
    SORVANO_REQUIRE_PULSE(server);
    server.stall();
    // Patient enough for a loaded machine, and no try of its own before the press.
    MicrophoneDeviceMonitor monitor(server.serverAddress(), std::chrono::seconds(2), std::chrono::hours(1));
    ASSERT_TRUE(answerBecomes(monitor, Presence::notAnswering)) << int(monitor.presence());
    server.resume();
    const Press afterwards = press(monitor);
    EXPECT_TRUE(*afterwards.granted);
    EXPECT_EQ(afterwards.status, Status::authorized);
    EXPECT_EQ(monitor.presence(), Presence::present);
}

// The display asked is the one DISPLAY names as it asks: without a server there, the test runs in a
// child process whose DISPLAY names none (offscreen, so that its own X server does not take its place).
TEST(DesktopPermissions, SyntheticInputIsOfferedByTheXServerAndAbsentWithoutOne) {
    if (test::inChildProcessWith({{"DISPLAY", ":4093"}, {"QT_QPA_PLATFORM", "offscreen"}})) {
        EXPECT_FALSE(desktop::displayOffersSyntheticInput());
        return;
    }
    if (!test::qtTestServer()) GTEST_SKIP() << "running offscreen, without an X server";
    EXPECT_TRUE(desktop::displayOffersSyntheticInput());
}

}  // namespace
}  // namespace sorvano
