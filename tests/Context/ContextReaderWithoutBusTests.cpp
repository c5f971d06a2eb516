#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "Context/DictationContextReader.hpp"

namespace sorvano {
namespace {

// Without a session bus, libatspi would end the process at its first call: the reader must not make one.
TEST(ContextReaderWithoutBus, ApplicationTerminalFlagAndClipboardOnly) {
    EXPECT_EXIT(
        {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::unsetenv("XDG_RUNTIME_DIR");
            DictationContextReader reader(nullptr, [] { return std::optional<std::string>("clip"); });
            // The process of the test runner's parent stands in for another application.
            auto context = reader.readContext(FrontmostAppInfo{"org.example.term", "Term", true, ::getppid()}, std::nullopt);
            bool expected = context && context->appName == "Term" && context->isTerminal &&
                            context->clipboardText == "clip" && !context->windowTitle && !context->fieldValue &&
                            !context->terminalRecentOutput;
            std::exit(expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ContextReaderWithoutBus, OurOwnProcessIsNeverAsked) {
    DictationContextReader reader(nullptr, [] { return std::nullopt; });
    auto context = reader.readContext(FrontmostAppInfo{"sorvano", "Sorvano", false, ::getpid()}, std::string("x"));
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->windowTitle);
    EXPECT_EQ(context->clipboardText, "x");
}

}  // namespace
}  // namespace sorvano
