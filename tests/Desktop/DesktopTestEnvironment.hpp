#pragma once
// Set before the Qt test main starts its X server: openbox on it, and desktop files from the fixture
// folder ahead of the system's (where the window manager finds its theme). Include once per suite.

#include <cstdlib>

#include "TestSupport.hpp"

namespace sorvano::test {

inline const bool desktopTestEnvironment = [] {
    ::setenv("SORVANO_TEST_WINDOW_MANAGER", "1", 1);
    const std::string fixtures = (fixturesDir() / "desktop" / "share").string();
    ::setenv("XDG_DATA_DIRS", (fixtures + ":/usr/local/share:/usr/share").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (buildDir() / "desktop-test-data").c_str(), 1);
    return true;
}();

}  // namespace sorvano::test
