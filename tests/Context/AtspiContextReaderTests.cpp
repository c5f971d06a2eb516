#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <sstream>

#include "AccessibleDesktop.hpp"
#include "Context/DictationContextReader.hpp"
#include "Desktop/Accessibility/AccessibleFocus.hpp"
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

/// The toolkits' fields: GTK 3's entry, Qt 6's plain-text edit (the C++ test window) and PyQt6's line
/// edit (the caret alone, no title or selection of its own).
enum class Toolkit { gtk, qt, pyqt6 };
std::string toolkitName(Toolkit toolkit) {
    switch (toolkit) {
    case Toolkit::gtk: return "Gtk";
    case Toolkit::qt: return "Qt";
    case Toolkit::pyqt6: return "PyQt6";
    }
    return {};
}
void PrintTo(Toolkit toolkit, std::ostream* out) { *out << toolkitName(toolkit); }

/// The UTF-16 units of the first `characters` code points of `text`: where Qt puts a caret.
int utf16Units(const std::string& text, int characters) {
    int units = 0;
    for (size_t at = 0; at < text.size() && characters > 0; ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if ((byte & 0xc0) == 0x80) continue;
        units += byte >= 0xf0 ? 2 : 1;
        --characters;
    }
    return units;
}

/// A window of any of the toolkits whose focused field holds a text, with a selection from `from` to
/// `to` in characters (equal: the caret alone, there). Qt's adaptor answers only with accessibility
/// forced on, as a Qt application does under a screen reader's desktop.
class FieldWindow {
public:
    FieldWindow(Toolkit toolkit, const std::string& title, const std::string& text, int from, int to) {
        if (toolkit == Toolkit::pyqt6) {
            pyqt_ = std::make_unique<test::Qt6LineField>(Desktop::x->display(), *Desktop::bus, text, to);
            ready_ = pyqt_->ready();
        } else if (toolkit == Toolkit::gtk) {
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
                                                   .withSelection(utf16Units(text, from), utf16Units(text, to))
                                                   .withEnvironment(environment),
                                               Desktop::x->folder());
            ready_ = qt_->waitReady() && Desktop::bus->waitForApplication(qt_->pid());
        }
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return gtk_ ? gtk_->pid() : pyqt_ ? pyqt_->pid() : qt_->pid(); }
    std::string failure() const { return gtk_ ? gtk_->log() : pyqt_ ? pyqt_->log() : qt_->failure(); }

private:
    std::unique_ptr<GtkContextWindow> gtk_;
    std::unique_ptr<test::Qt6LineField> pyqt_;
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

// The caret and the selection count characters (code points), whatever the toolkit counts them in:
// Qt counts UTF-16 units, where an emoji is two, and a caret after one was taken for one beyond the
// text's end, so that nothing before it was known. A combining mark is a character of its own in every
// toolkit. The selections are GTK's and the C++ Qt window's (the PyQt6 field has the caret alone). The
// typing's pacing finds the same place, in the toolkit's own units, which the caret it watches moves by.
class AtspiCaretReader : public AtspiFieldReader {};
TEST_P(AtspiCaretReader, CaretAfterEmojiAndCombiningMarks) {
    const bool selects = GetParam() == Toolkit::gtk || GetParam() == Toolkit::qt;
    struct Case {
        std::string text;
        int from, to;
        std::optional<std::string> selected;
    };
    const std::vector<Case> cases{
        {"great \U0001F44D", 7, 7, std::nullopt},
        {"great \U0001F44D thanks", 7, 7, std::nullopt},
        {"cafe\u0301 \U0001F44D\U0001F44D ok", 8, 8, std::nullopt},
        {"\U0001F44D good \U0001F44D bad", 9, 12, "bad"},
        {"\u65e5\u672c\u8a9e \U0001F600 \u30c6\u30ad\u30b9\u30c8", 6, 6, std::nullopt},
        {"\u65e5\u672c\u8a9e \U0001F600 \u30c6\u30ad\u30b9\u30c8", 10, 10, std::nullopt},
    };
    const bool qt = GetParam() != Toolkit::gtk;
    for (const Case& c : cases) {
        if (c.from != c.to && !selects) continue;
        SCOPED_TRACE(c.text);
        auto window = openField("notes", c.text, c.from, c.to);
        auto context = reader.readContext(app(*window, "org.example.notes"), std::nullopt);
        ASSERT_TRUE(context);
        EXPECT_EQ(context->fieldValue, c.text);
        EXPECT_EQ(context->cursorPosition, c.from);
        EXPECT_EQ(context->selectedText, c.selected);

        const auto caret = AccessibleFocus::shared()->caretOf(window->pid(), std::chrono::steady_clock::now() +
                                                                                 std::chrono::seconds(30));
        ASSERT_TRUE(caret);
        EXPECT_EQ(caret->offset, qt ? utf16Units(c.text, c.from) : c.from);
        EXPECT_EQ(caret->utf16, qt);
    }
}

const auto nameOfToolkit = [](const auto& info) { return toolkitName(info.param); };
INSTANTIATE_TEST_SUITE_P(Toolkits, AtspiFieldReader, ::testing::Values(Toolkit::gtk, Toolkit::qt), nameOfToolkit);
INSTANTIATE_TEST_SUITE_P(Toolkits, AtspiCaretReader,
                         ::testing::Values(Toolkit::gtk, Toolkit::qt, Toolkit::pyqt6), nameOfToolkit);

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

// A focused element with no text of its own (a button) is not asked for a text: the application would
// answer with nothing and complain of each question ("impl_get_CaretOffset: assertion 'ATK_IS_TEXT'
// failed", as Firefox did of the frame it announced focused while the caret was in the page's field).
TEST_F(AtspiReader, AFocusedElementWithoutTextIsNotAskedForOne) {
    auto window = open({"--field", "typed before", "--focus-button"});
    auto context = reader.readContext(app(*window, "org.example.notes"), std::nullopt);
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->fieldValue);
    EXPECT_FALSE(context->cursorPosition);
    EXPECT_EQ(window->log().find("ATK_IS_TEXT"), std::string::npos) << window->log();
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

// A field read before is read again, not what has the focus now (as a menu that opened over the field
// as text went into it has): here the password field, never read. A field gone since reads as none,
// not as another one.
TEST_F(AtspiReader, AFieldIsReadAgainWhateverHasTheFocusNow) {
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "the field taken away" : "the focus moved");
        std::vector<std::string> args{"--field", "typed before", "--password", "hunter2secret"};
        if (removed) args.push_back("--remove-field");
        auto window = open(args);
        const auto notes = app(*window, "org.example.notes");
        const auto before = reader.readContext(notes, std::nullopt);
        ASSERT_TRUE(before && before->fieldElement);
        EXPECT_EQ(before->fieldValue, "typed before");
        // Of a read that found no field, the field focused now.
        const auto focused = reader.readFieldAgain(notes, DictationContext{});
        ASSERT_TRUE(focused);
        EXPECT_EQ(focused->fieldValue, "typed before");
        EXPECT_EQ(focused->fieldElement, before->fieldElement);

        ASSERT_TRUE(window->change()) << window->log();
        EXPECT_FALSE(reader.readContext(notes, std::nullopt)->fieldValue);
        const auto again = reader.readFieldAgain(notes, *before);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->fieldValue, removed ? std::nullopt : std::optional<std::string>("changed typed before"));
        EXPECT_EQ(again->fieldElement, removed ? std::nullopt : before->fieldElement);
        EXPECT_FALSE(again->windowTitle) << "the field alone is read";
    }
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
