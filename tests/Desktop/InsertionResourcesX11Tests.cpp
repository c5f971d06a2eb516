// A tray application inserts dictations for days on end: whatever one insertion opens (its
// connections to the accessibility bus for the menu checks and to the session bus for the input-method
// probe, its X connections, the threads that serve them) is closed by its end or kept for the next
// one, never left behind to pile up until the process runs out of files.

#include <QTest>
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AccessibilityBus.hpp"
#include "DelayingProxy.hpp"
#include "Desktop/InputMethods/InputMethods.hpp"
#include "DesktopTestEnvironment.hpp"
#include "HeldResources.hpp"
#include "Progress.hpp"
#include "SessionBus.hpp"
#include "Shared/Logger.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include "DesktopFakes.hpp"
#include "InjectionRig.hpp"
#include "InputMethodFrameworks.hpp"
#include "TypingTargets.hpp"

namespace sorvano {
namespace {

/// This process's connections to the X server of `display` (":N"): its sockets whose other end is the
/// server's socket, the abstract one or the file.
size_t connectionsTo(const std::string& display) {
    const size_t colon = display.rfind(':');
    const std::string server = "/.X11-unix/X" + display.substr(colon + 1, display.find('.', colon) - colon - 1);
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX ||
            length <= offsetof(sockaddr_un, sun_path))
            continue;
        const size_t pathLength = length - offsetof(sockaddr_un, sun_path);
        const bool abstract = peer.sun_path[0] == '\0';
        const char* path = peer.sun_path + (abstract ? 1 : 0);
        const std::string name(path, strnlen(path, pathLength - (abstract ? 1 : 0)));
        if (name.size() >= server.size() && name.compare(name.size() - server.size(), server.size(), server) == 0)
            ++count;
    }
    return count;
}

/// GLib's pool sets the bus connections up: it keeps some threads idle, besides the one that set up
/// the last connection, on its way back, and (in later versions) the one that starts them.
test::ThreadPool glibPool() {
    return {"pool", static_cast<size_t>(g_thread_pool_get_max_unused_threads()) + 2};
}

// Typed and pasted in turn into a GTK field on the accessibility bus, whose menu checks ask it what has
// the focus before every run of keys and before the paste keys, with the input methods probed on a
// session bus and at an ibus address where nobody listens: the two hundredth insertion leaves as many
// open files, threads and X connections as the second.
TEST_F(TextInjectionX11, ManyInsertionsLeaveOpenFilesThreadsAndXConnectionsAsTheyWere) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    test::AccessibilityBus bus(desktop.display());
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus);
    test::GtkMenuWindow field(desktop.display(), {}, bus.environment());
    ASSERT_TRUE(field.ready()) << field.log();
    ASSERT_TRUE(bus.waitForApplication(field.pid())) << field.log();

    TextInjectionCollaborators collaborators;
    test::ManualDelays restores;
    collaborators.delayedExecutor = restores.executor();
    readPatiently(collaborators, desktop.display());
    collaborators.inputMethods = std::make_shared<InputMethods>(
        desktop.display(), EnvironmentMap{{"DISPLAY", desktop.display()},
                                          {"DBUS_SESSION_BUS_ADDRESS", bus.sessionAddress()},
                                          {"IBUS_ADDRESS", "unix:path=" + (dir / "nobody-listens").string()},
                                          {"XDG_CONFIG_HOME", (dir / "config").string()}});
    collaborators.keyboard = keyboard;
    const auto typing = TextInjectionService::create(detector, collaborators);
    collaborators.keyboard = std::make_shared<PasteOnlyKeyboard>(keyboard);
    const auto pasting = TextInjectionService::create(detector, collaborators);

    constexpr int insertions = 200;
    std::string text;
    test::HeldResources afterTwo;
    size_t xConnectionsAfterTwo = 0;
    for (int i = 1; i <= insertions; ++i) {
        const bool pasted = i % 2 == 0;
        SCOPED_TRACE((pasted ? "pasted insertion " : "typed insertion ") + std::to_string(i));
        const auto& service = pasted ? pasting : typing;
        const std::string word = "w" + std::to_string(i) + " ";
        service->resetSession();
        ASSERT_TRUE(service->inject(word)) << service->lastReport().problem;
        ASSERT_EQ(service->lastUsedMethod(), pasted ? InjectionMethod::clipboard : InjectionMethod::cgEventTyping);
        text += word;
        ASSERT_TRUE(field.waitForText(text)) << field.text();
        restores.runAll();
        if (i == 2) {
            afterTwo = test::heldBy(::getpid());
            xConnectionsAfterTwo = connectionsTo(desktop.display());
            ASSERT_GT(xConnectionsAfterTwo, 0u) << "the keyboard's and the clipboards' connections are seen";
        }
    }
    EXPECT_EQ(test::growth(afterTwo, test::heldBy(::getpid()), {glibPool()}), "");
    EXPECT_EQ(connectionsTo(desktop.display()), xConnectionsAfterTwo);
}

// A session bus that has stopped answering (a hung session): every dictation's input-method probe
// gives up on connecting to it by its deadline, and lets go of all it tried with, once GIO has ended
// what it was still doing for each connection given up on: a bus stopped before it let the probe in
// (GIO's reads are cancelled as the probe gives up, however long a busy machine takes to get to
// that), and one that lets the probe in and then holds its answer to the probe's greeting, which GIO
// waits for beyond any cancel until the bus answers again.
TEST(InputMethodProbeOnAHungBus, LetsGoOfEveryConnectionItTried) {
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    for (const bool letIn : {false, true}) {
        SCOPED_TRACE(letIn ? "stalled once it let the probe in" : "stopped before it let the probe in");
        test::SessionBus bus;
        if (!bus.available()) {
            if (test::AccessibilityBus::required()) FAIL() << bus.unavailableReason();
            GTEST_SKIP() << bus.unavailableReason();
        }
        // Its answers held, the authentication's aside, until the test lets them go.
        std::optional<test::DelayingProxy> held;
        if (letIn) {
            held.emplace(bus.address(), std::chrono::hours(1));
            ASSERT_TRUE(held->available()) << held->unavailableReason();
            held->letProgramsIn();
        } else {
            bus.stall();
        }
        InputMethods probe(desktop.display(), {{"DBUS_SESSION_BUS_ADDRESS", held ? held->address() : bus.address()}});
        EXPECT_EQ(probe.keyTaker(), std::nullopt);
        const auto before = test::heldBy(::getpid());
        for (int i = 0; i < 8; ++i) EXPECT_EQ(probe.keyTaker(), std::nullopt);
        if (held) held->setDelay(std::chrono::milliseconds(0));
        const auto grown = [&] { return test::growth(before, test::heldBy(::getpid()), {glibPool()}); };
        // Waited for while what this process holds keeps changing.
        const auto threads = [] {
            size_t count = 0;
            for (const auto& [name, running] : test::heldBy(::getpid()).threads) count += running;
            return uint64_t{count};
        };
        test::waitWhileProgressing([&] { return grown().empty(); },
                                   test::Progress().of([] { return uint64_t{test::heldBy(::getpid()).files}; }).of(threads));
        EXPECT_EQ(grown(), "");
    }
}

/// Ten insertions' probes beside each of four frameworks that `startNext` starts in turn, each kept
/// until the next: the probe follows each over one connection, saying so (`following`), and lets go of
/// the one it followed before; the probes beside the fourth leave as many open files and threads as
/// those beside the second. A framework slower to answer than the probe's second (`silent`, on a busy
/// machine) is taken for one that may take the keys, which is safe, and let go of, to be followed anew
/// once it answers: its answer is waited for, and a silence after it had answered is one more following.
void followsEachInTurn(InputMethods& probe, const ScopedLogCapture& said, const std::string& following,
                       const std::string& silent,
                       const std::function<std::unique_ptr<test::InputMethodFramework>()>& startNext) {
    test::HeldResources afterTwo;
    constexpr size_t frameworks = 4;
    size_t silences = 0;
    for (size_t started = 1; started <= frameworks; ++started) {
        SCOPED_TRACE("framework " + std::to_string(started));
        const auto framework = startNext();
        ASSERT_TRUE(framework->available()) << framework->unavailableReason();
        bool followedHere = false;
        for (int insertion = 0; insertion < 10; ++insertion) {
            std::optional<std::string> taker;
            EXPECT_TRUE(test::waitWhileProgressing(
                [&] {
                    taker = probe.keyTaker();
                    if (taker != silent) {
                        followedHere = true;
                        return true;
                    }
                    silences += followedHere;
                    followedHere = false;
                    return false;
                },
                framework->progress()))
                << framework->log();
            EXPECT_EQ(taker, std::nullopt) << "keys reach the window as they are";
            EXPECT_FALSE(probe.compositionHeld());
        }
        if (started == 2) afterTwo = test::heldBy(::getpid());
    }
    EXPECT_EQ(test::growth(afterTwo, test::heldBy(::getpid()), {glibPool()}), "");
    size_t followed = 0;
    const std::string text = said.text();
    for (size_t at = text.find(following); at != std::string::npos; at = text.find(following, at + 1)) ++followed;
    EXPECT_EQ(followed, frameworks + silences) << text;
}

// ibus followed for the compositions it tells of, and restarted now and then (a daemon of a new
// session, at an address of its own, with its keyboard-layout engine).
TEST(InputMethodProbeFollowingIbus, LetsGoOfEachDaemonItFollowed) {
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PARTS(test::IbusDaemon::missing());
    const test::TempDir dir;
    const auto addressFile = dir / "ibus-address";
    ScopedLogCapture said;
    InputMethods probe(desktop.display(), {{"DISPLAY", desktop.display()},
                                           {"IBUS_ADDRESS_FILE", addressFile.string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}});
    followsEachInTurn(probe, said, "Following what ibus tells", "ibus, which did not answer", [&] {
        auto ibus = std::make_unique<test::IbusDaemon>(desktop.display());
        if (ibus->available())
            test::fs::copy_file(ibus->addressFile(), addressFile, test::fs::copy_options::overwrite_existing);
        return ibus;
    });
}

// fcitx5 followed on the session bus for the compositions it tells of, and the session started anew
// now and then (its bus where the last one listened, the connection to the last one closed; no window
// has fcitx5's focus).
TEST(InputMethodProbeFollowingFcitx5, LetsGoOfEachSessionItFollowed) {
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PARTS(test::Fcitx5::missing());
    const test::TempDir dir;
    test::Fcitx5::Options options;
    options.busSocket = dir / "session-bus";
    ScopedLogCapture said;
    InputMethods probe(desktop.display(), {{"DISPLAY", desktop.display()},
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + options.busSocket.string()}});
    followsEachInTurn(probe, said, "Following what fcitx5 tells", "fcitx5, which did not answer",
                      [&] { return std::make_unique<test::Fcitx5>(desktop.display(), options); });
}

}  // namespace
}  // namespace sorvano
