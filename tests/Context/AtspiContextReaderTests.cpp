#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <sstream>

#include "AccessibleDesktop.hpp"
#include "Context/DictationContextReader.hpp"
#include "GtkContextWindow.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "TestDesktop.hpp"

namespace sorvano {
namespace {

using test::GtkContextWindow;
using test::TestWindow;

using Desktop = test::AccessibleDesktop;

class AtspiReader : public ::testing::Test {
protected:
    void SetUp() override { SORVANO_REQUIRE_ACCESSIBLE_DESKTOP(); }
    std::unique_ptr<GtkContextWindow> open(const std::vector<std::string>& args) {
        auto window = std::make_unique<GtkContextWindow>(Desktop::x->display(), *Desktop::bus, args);
        EXPECT_TRUE(window->ready()) << window->log();
        return window;
    }
    static FrontmostAppInfo app(const GtkContextWindow& window, const std::string& id, bool terminal = false) {
        return {id, "Context Window", terminal, window.pid()};
    }
    static std::optional<std::string> pasteboard() { return "pasteboard"; }
    // Room enough for a loaded machine: these tests are about what is read, not how fast.
    DictationContextReader reader{nullptr, pasteboard,
                                  ContextReadTiming{std::chrono::seconds(5), std::chrono::seconds(30)}};
};

enum class Toolkit { gtk, qt };
void PrintTo(Toolkit toolkit, std::ostream* out) { *out << (toolkit == Toolkit::gtk ? "GTK 3" : "Qt"); }

/// A window of either toolkit whose focused field holds a text, with a selection from `from` to `to`
/// (equal: the caret alone, there). Qt's adaptor answers only with accessibility forced on, as a
/// Qt application does under a screen reader's desktop.
class FieldWindow {
public:
    FieldWindow(Toolkit toolkit, const std::string& title, const std::string& text, int from, int to) {
        if (toolkit == Toolkit::gtk) {
            std::vector<std::string> args{"--title", title, "--field", text};
            if (from == to) args.insert(args.end(), {"--caret", std::to_string(to)});
            else args.insert(args.end(), {"--select", std::to_string(from), std::to_string(to)});
            gtk_ = std::make_unique<GtkContextWindow>(Desktop::x->display(), *Desktop::bus, args);
            ready_ = gtk_->ready();
        } else {
            auto environment = Desktop::bus->environment();
            environment.emplace_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
            qt_ = std::make_unique<TestWindow>(Desktop::x->display(),
                                               TestWindow::Options()
                                                   .withTitle(title)
                                                   .withText(text)
                                                   .withSelection(from, to)
                                                   .withEnvironment(environment),
                                               Desktop::x->folder());
            ready_ = qt_->waitReady() && Desktop::bus->waitForApplication(qt_->pid());
        }
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return gtk_ ? gtk_->pid() : qt_->pid(); }
    std::string failure() const { return gtk_ ? gtk_->log() : qt_->failure(); }

private:
    std::unique_ptr<GtkContextWindow> gtk_;
    std::unique_ptr<TestWindow> qt_;
    bool ready_ = false;
};

class AtspiFieldReader : public AtspiReader, public ::testing::WithParamInterface<Toolkit> {
protected:
    void SetUp() override {
        AtspiReader::SetUp();
        if (GetParam() == Toolkit::qt && !test::toolBuilt("sorvano-test-window"))
            GTEST_SKIP() << "sorvano-test-window is not built";
    }
    std::unique_ptr<FieldWindow> openField(const std::string& title, const std::string& text, int from, int to) {
        auto window = std::make_unique<FieldWindow>(GetParam(), title, text, from, to);
        EXPECT_TRUE(window->ready()) << window->failure();
        return window;
    }
    static FrontmostAppInfo app(const FieldWindow& window, const std::string& id) {
        return {id, "Context Window", false, window.pid()};
    }
};

TEST_P(AtspiFieldReader, FieldSelectionCaretAndTitle) {
    auto window = openField("server.go \u2014 Project", "hello brave new world", 6, 11);
    auto context = reader.readContext(app(*window, "org.example.code"), std::nullopt);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->windowTitle, "server.go \u2014 Project");
    EXPECT_EQ(context->fieldValue, "hello brave new world");
    EXPECT_EQ(context->selectedText, "brave");
    EXPECT_EQ(context->cursorPosition, 6);
    EXPECT_EQ(context->programmingLanguage, "Go");
    EXPECT_EQ(context->codeContext, "server.go \u2014 Project | Selection: brave");
    EXPECT_EQ(context->clipboardText, "pasteboard");
    EXPECT_EQ(context->appName, "Context Window");

    // Offsets count characters, whatever their size in UTF-8.
    auto caret = openField("notes", "caf\u00e9 au lait", 5, 5);
    auto atCaret = reader.readContext(app(*caret, "org.example.notes"), std::string());
    ASSERT_TRUE(atCaret);
    EXPECT_EQ(atCaret->fieldValue, "caf\u00e9 au lait");
    EXPECT_EQ(atCaret->cursorPosition, 5);
    EXPECT_FALSE(atCaret->selectedText);
    EXPECT_FALSE(atCaret->clipboardText);  // an empty cached clipboard is no clipboard text
    EXPECT_FALSE(atCaret->codeContext);
}

INSTANTIATE_TEST_SUITE_P(Toolkits, AtspiFieldReader, ::testing::Values(Toolkit::gtk, Toolkit::qt),
                         [](const auto& info) { return info.param == Toolkit::gtk ? "Gtk" : "Qt"; });

TEST_F(AtspiReader, BoundsOfTheNearbyText) {
    std::string field = std::string(3000, 'a') + std::string(2000, 'b');
    auto window = open({"--field", field, "--labels", "150"});
    // An e-mail client takes long nearby lines as its thread, the first being the focused field's,
    // cut to its last 2000 characters.
    auto mail = reader.readContext(app(*window, "org.example.mail"), std::nullopt);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->fieldValue, field);
    // No other text near it is long enough for a thread line.
    EXPECT_EQ(mail->threadContext, std::string(2000, 'b'));

    // A terminal with its field empty shows the last nearby lines: labels, but never the last ones,
    // since the walk reads at most 100 elements.
    auto labels = open({"--labels", "150"});
    auto terminal = reader.readContext(app(*labels, "org.example.term", true), std::nullopt);
    ASSERT_TRUE(terminal && terminal->terminalRecentOutput);
    EXPECT_NE(terminal->terminalRecentOutput->find("Label number "), std::string::npos) << *terminal->terminalRecentOutput;
    EXPECT_EQ(terminal->terminalRecentOutput->find("Label number 149"), std::string::npos);
    EXPECT_EQ(terminal->terminalRecentOutput->find("Label number 99\n"), std::string::npos);
}

TEST_F(AtspiReader, DuplicatesOnceAndPasswordsNever) {
    auto window = open({"--label", "Hello   World", "--label", "hello world", "--label", "Status line",
                        "--password", "hunter2secret"});
    auto terminal = reader.readContext(app(*window, "org.example.term", true), std::nullopt);
    ASSERT_TRUE(terminal && terminal->terminalRecentOutput);
    const std::string& output = *terminal->terminalRecentOutput;
    EXPECT_NE(output.find("Hello World"), std::string::npos) << output;
    EXPECT_EQ(output.find("hello world"), std::string::npos) << output;
    EXPECT_EQ(output.find("hunter2"), std::string::npos) << output;

    auto focusedPassword = open({"--password", "hunter2secret", "--focus-password", "--label", "Sign in"});
    auto signIn = reader.readContext(app(*focusedPassword, "org.example.mail.term", true), std::nullopt);
    ASSERT_TRUE(signIn);
    EXPECT_FALSE(signIn->fieldValue);
    EXPECT_FALSE(signIn->selectedText);
    EXPECT_FALSE(signIn->cursorPosition);
    EXPECT_EQ(signIn->formatterContextSnippet().find("hunter2"), std::string::npos) << signIn->formatterContextSnippet();
    EXPECT_NE(signIn->formatterContextSnippet().find("Sign in"), std::string::npos) << signIn->formatterContextSnippet();
}

// What an application told us once (names, states, children) may be kept between reads; what it
// changed since must still show in the next read.
TEST_F(AtspiReader, ASecondReadSeesWhatTheWindowChanged) {
    auto window = open({"--title", "Notes", "--label", "Status line", "--password", "hunter2secret"});
    auto lines = [](const DictationContext& context) {
        std::vector<std::string> result;
        std::stringstream output(context.terminalRecentOutput.value_or(""));
        for (std::string line; std::getline(output, line);) result.push_back(line);
        return result;
    };
    auto before = reader.readContext(app(*window, "org.example.term", true), std::nullopt);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->windowTitle, "Notes");
    EXPECT_EQ(before->fieldValue, "");
    EXPECT_THAT(lines(*before), ::testing::Contains("Status line"));

    // New title and label texts, one more label, and the focus on the password field.
    ASSERT_TRUE(window->change()) << window->log();
    auto after = reader.readContext(app(*window, "org.example.term", true), std::nullopt);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->windowTitle, "Changed Notes");
    EXPECT_FALSE(after->fieldValue);
    EXPECT_THAT(lines(*after), ::testing::IsSupersetOf({"Changed Notes", "Changed Status line", "Added label"}));
    EXPECT_THAT(lines(*after), ::testing::Not(::testing::Contains("Status line")));
    EXPECT_THAT(lines(*after), ::testing::Not(::testing::Contains("Notes")));
}

TEST_F(AtspiReader, AStoppedApplicationDoesNotHoldTheReadUp) {
    auto window = open({"--title", "Frozen", "--field", "still here"});
    ASSERT_TRUE(reader.readContext(app(*window, "org.example.frozen"), std::nullopt)->fieldValue);
    ::kill(window->pid(), SIGSTOP);
    // The application's own time limits: 200 ms a request, 750 ms a read.
    DictationContextReader everyday(nullptr, pasteboard);
    auto context = everyday.readContext(app(*window, "org.example.frozen"), std::nullopt);
    ::kill(window->pid(), SIGCONT);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->appName, "Context Window");
    EXPECT_EQ(context->clipboardText, "pasteboard");
    // Once it runs again, the next read finds everything.
    auto again = reader.readContext(app(*window, "org.example.frozen"), std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->fieldValue, "still here");
}

TEST_F(AtspiReader, NoApplicationNoContext) {
    EXPECT_FALSE(reader.readContext(std::nullopt, std::nullopt));
    // The application in front is asked for when none is given.
    DictationContextReader withDetector(
        std::make_shared<FixedFrontmostApp>(FrontmostAppInfo{"org.example.x", "X", false, std::nullopt}),
        [] { return std::nullopt; });
    auto context = withDetector.readContext(std::nullopt, std::nullopt);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->bundleIdentifier, "org.example.x");
}

}  // namespace
}  // namespace sorvano
