#pragma once
// A private D-Bus session with the accessibility bus for tests that read other applications through
// AT-SPI: a session bus of our own (SessionBus), the accessibility bus launcher as our child, and
// accessibility switched on (org.a11y.Status IsEnabled). Only the processes started here are stopped, always, when it goes; the
// registry daemon that the accessibility bus starts ends with that bus.
//
// The launcher keeps its settings in memory: it stores IsEnabled through GSettings, and dconf, which
// would keep it in the user's settings, cannot start on a bus without activation. Its failed write
// would switch accessibility off again moments later, leaving every read empty.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "ProcessPlaces.hpp"
#include "SessionBus.hpp"
#include "Spawn.hpp"
#include "TestSupport.hpp"

namespace sorvano::test {

class AccessibilityBus {
public:
    /// `display`, when not empty, is where the launcher also announces the accessibility bus.
    explicit AccessibilityBus(const std::string& display = {});
    /// The same, with its session on the bus this process's own clients find (DBUS_SESSION_BUS_ADDRESS),
    /// for code under test that takes no address. One at a time.
    explicit AccessibilityBus(ServingThisProcess, const std::string& display = {});
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    bool available() const { return ready_; }
    const std::string& unavailableReason() const { return reason_; }
    const std::string& sessionAddress() const { return address_; }
    /// DBUS_SESSION_BUS_ADDRESS and a private XDG_RUNTIME_DIR (0700), for programs started by the test.
    EnvironmentOverrides environment() const;
    /// Points this process at the session (before anything here first touches D-Bus). Only while no
    /// other thread runs: a program that has threads serves this process instead (servingThisProcess).
    void useForThisProcess() const;

    /// The accessibility bus's own address, as the launcher gives it; empty when it does not say.
    std::string busAddress() const;

    /// Waits until the application of process `pid` is on the accessibility bus's desktop, where a
    /// reader finds it: a window is shown and focused before its toolkit has registered it there.
    bool waitForApplication(pid_t pid) const;

    /// An element of an application on the bus, as `find` gives it.
    struct Found {
        std::string path;
        /// Its name (a document's, a tab's: the page's title).
        std::string name;
        /// Its text, where it has a text.
        std::optional<std::string> text;
        /// It is busy (a document still loading), or did not say.
        bool busy = true;
    };
    /// The elements of process `pid`'s application in all of `states` and of any of `roles` (none:
    /// any), in the tree's order, at most `count` (0: all), found by the application itself
    /// (AT-SPI's collection; as costly for it as its tree is long).
    std::vector<Found> find(pid_t pid, const std::vector<int>& roles, const std::vector<int>& states,
                            int count = 0) const;
    /// How many children the element at `path` of process `pid`'s application has; none when it does
    /// not say.
    std::optional<int> childCount(pid_t pid, const std::string& path) const;

    /// Whether dbus-daemon and the launcher must be present: true under CI=true.
    static bool required();

private:
    void start(const fs::path& sessionSocket, const std::string& display);
    bool startLauncher(const std::string& display);

    TempDir dir_;
    std::unique_ptr<SessionBus> session_;
    pid_t launcher_ = -1;
    bool ready_ = false;
    std::string address_;
    std::string reason_;
};

#define SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus)                                                       \
    do {                                                                                             \
        if (!(bus).available()) {                                                                    \
            if (::sorvano::test::AccessibilityBus::required()) FAIL() << (bus).unavailableReason(); \
            GTEST_SKIP() << (bus).unavailableReason();                                               \
        }                                                                                            \
    } while (0)

}  // namespace sorvano::test
