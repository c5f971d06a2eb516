#pragma once
// Where this process's own clients find a session bus and a sound server. The Qt test main fixes both,
// before any thread starts, to places in the program's runtime folder (DBUS_SESSION_BUS_ADDRESS,
// PULSE_SERVER), where nothing listens until a test starts a server there: a test whose code under
// test takes no address serves it there (PulseTestServer, AccessibilityBus with servingThisProcess)
// instead of pointing the process elsewhere, since a change of the environment while other threads
// run can free it under a thread that reads it.

#include <filesystem>

namespace sorvano::test {

/// Asks a test server to listen where this process's own clients look.
struct ServingThisProcess {};
inline constexpr ServingThisProcess servingThisProcess{};

/// Points this process's clients at places in `runtime`. Only before any thread starts.
void placeThisProcessServers(const std::filesystem::path& runtime);

/// The socket DBUS_SESSION_BUS_ADDRESS names ("unix:path=..."); empty when it names none.
std::filesystem::path sessionBusSocketOfThisProcess();
/// The socket PULSE_SERVER names ("unix:..."); empty when it names none.
std::filesystem::path soundServerSocketOfThisProcess();

}  // namespace sorvano::test
