#pragma once
// A test whose code under test reads the process environment as it runs (HOME, PATH, DISPLAY) and
// offers no other way in. A test program may not change its environment once other threads run (a
// change can free it under a thread that reads it; tests/support/EnvironmentGuard ends a program that
// tries), so such a test runs again in a child process of its program, started with what it needs:
//
//   TEST_F(Page, WritesTheHomeFolderAsTilde) {
//       if (!test::inChildProcessWith({{"HOME", home.string()}})) return;
//       ...  // runs in the child, whose HOME is `home`
//   }

#include <optional>
#include <string>

#include "Spawn.hpp"

namespace sorvano::test {

/// In this process: runs the current test again in a child process of this program with `overrides`
/// in its environment (and under the environment guard when this one is), waits for it, reports its
/// failures as this test's with its output (its skip as a skip), and returns false. In that child:
/// returns true, and the test goes on there.
bool inChildProcessWith(const EnvironmentOverrides& overrides);

/// How a child process that ran the current test ended.
struct ChildEnd {
    int status = -1;  // -1 when it had to be killed
    std::string output;  // its last few kilobytes
};

/// The same for a test of code that ends its own process: in this process, runs the current test
/// again in a child process with `overrides` and returns how the child ended, whatever became of the
/// test there. In that child: returns nothing, and the test goes on there.
std::optional<ChildEnd> endOfChildProcessWith(const EnvironmentOverrides& overrides);

}  // namespace sorvano::test
