// sorvano-desktop frontmost under openbox, in front of windows whose class any program may set.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DesktopTestEnvironment.hpp"
#include "TestDesktop.hpp"

namespace sorvano {
namespace {

using test::TestDesktop;
using test::TestWindow;

// The class is printed as JSON that shows on a terminal as it is: controls, C1 controls and line
// separators as \u escapes, bytes that are not UTF-8 as replacement characters; it reads back whole.
TEST(FrontmostTool, PrintsWindowClassesThatCannotDriveTheTerminal) {
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    struct Case {
        const char* label;
        std::string windowClass;
        std::string printed;  // as it stands in the output
        std::string read;     // as the JSON reads back
    };
    const std::vector<Case> cases{
        {"controls", "Evil\x1b]0;owned\x07\xc2\x9b" "2J\xe2\x80\xa8" "x", R"("Evil\u001b]0;owned\u0007\u009b2J\u2028x")",
         "Evil\x1b]0;owned\x07\xc2\x9b" "2J\xe2\x80\xa8" "x"},
        {"not UTF-8", "Caf\xe9", "\"Caf\xef\xbf\xbd\"", "Caf\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto window = desktop.openWindow(TestWindow::Options().withTitle("Hostile").withWmClass("hostile," + c.windowClass));
        ASSERT_TRUE(window->waitReady()) << window->failure();
        const auto run = test::runTool("sorvano-desktop", "frontmost", "env DISPLAY=" + desktop.display() + " ");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("\"appName\":" + c.printed), std::string::npos) << run.out;
        for (const std::string raw : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xa8", "\xe9"})
            EXPECT_EQ(run.out.find(raw), std::string::npos) << run.out;
        const auto read = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_FALSE(read.is_discarded()) << run.out;
        EXPECT_EQ(read.value("appName", ""), c.read);
    }
}

}  // namespace
}  // namespace sorvano
