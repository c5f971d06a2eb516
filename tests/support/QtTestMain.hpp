#pragma once
// The main of Qt test programs: a QApplication on a private Xvfb started for the program (so tests
// never meet the developer's desktop, each other's clipboard or each other's grabs), with a runtime
// and a temporary folder of the program's own ($XDG_RUNTIME_DIR and $TMPDIR, removed at its end), so
// that neither the tests nor the programs they start meet the user's running application. Its session
// bus and sound server are places in that runtime folder, served by the tests that need them
// (ProcessPlaces.hpp). All of it is set before the first thread starts: from then on the program's
// environment stays as it is (tests/support/EnvironmentGuard ends a test program that changes it).
//
// SORVANO_TEST_WINDOW_MANAGER=1, SORVANO_TEST_COMPOSITOR=1 and SORVANO_TEST_TRAY=1 in the test's
// environment add openbox, xcompmgr and trayer. QT_QPA_PLATFORM=offscreen set from outside runs without
// an X server. Without Xvfb the program falls back to offscreen, except under CI=true, where it fails.

#include "XTestServer.hpp"

namespace sorvano::test {

/// The program's X server; null on the offscreen platform.
XTestServer* qtTestServer();

}  // namespace sorvano::test
