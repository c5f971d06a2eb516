// Firefox as its users run it: on the accessibility bus (the setup switches accessibility on), with long
// pages in other tabs. The browser then answers every question over the bus, and a question that made
// it walk everything it holds (its hidden tabs included) took seconds: typing stalled before each run
// of keys, was refused or stopped in the middle of a word, and a read of the field came too late to
// tell what is before the caret. What the checks before and during typing and a read of the field ask
// is the focused field alone: the text lands whole, and the field is read with its caret.
//
// The browser is followed over the bus from before it starts, as the tray application follows the
// desktop from the user's login: a browser that nobody on the bus listens to does nothing for it, and
// the first listener to come has it take in everything it holds at once. And beside a browser that has
// run a while with nobody listening, the first program to listen is the one it meets.

#include <QTest>
#include <gtest/gtest.h>

#include <memory>

#include "AccessibilityBus.hpp"
#include "Desktop/Accessibility/AccessibleFocus.hpp"
#include "DesktopTestEnvironment.hpp"
#include "TestDesktop.hpp"

#include "FirefoxField.hpp"

namespace sorvano {
namespace {

/// Firefox on an accessibility bus that nobody listens to yet: this process does not follow it.
class FirefoxBesideNoListener : public ::testing::Test {
protected:
    void SetUp() override {
        SORVANO_REQUIRE_DESKTOP(desktop);
        SORVANO_REQUIRE_PROGRAM("firefox-esr");
        bus = std::make_unique<test::AccessibilityBus>(desktop.display());
        SORVANO_REQUIRE_ACCESSIBILITY_BUS(*bus);
    }

    /// A Firefox window whose field holds `text`, with `longTabs` long pages behind it.
    std::unique_ptr<test::FirefoxField> open(const std::string& text, bool editableBlock, int longTabs,
                                             bool unasked = false) {
        auto firefox = std::make_unique<test::FirefoxField>(
            desktop.display(), test::FirefoxField::Options{.text = text,
                                                           .editableBlock = editableBlock,
                                                           .bus = bus.get(),
                                                           .longTabs = longTabs,
                                                           .unasked = unasked});
        EXPECT_TRUE(firefox->ready()) << firefox->failure();
        return firefox;
    }

    /// The desktop tool, finding the accessibility bus as the user's programs do.
    test::ServedRun tool(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{test::toolPath("sorvano-desktop").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto environment = bus->environment();
        environment.emplace_back("DISPLAY", desktop.display());
        return test::runServing(argv, environment);
    }

    /// What the tool's context verb read of the focused field: its text and where the caret is.
    struct FieldRead {
        std::optional<std::string> value;
        std::optional<int64_t> caret;
    };
    FieldRead readField() {
        const auto run = tool({"context"});
        EXPECT_EQ(run.status, 0) << run.output;
        FieldRead read;
        const auto start = run.output.find('{');
        if (start == std::string::npos) return read;
        const auto document = nlohmann::json::parse(run.output.substr(start), nullptr, false);
        if (document.is_discarded() || !document.contains("context")) return read;
        const auto& context = document["context"];
        if (context.contains("fieldValue")) read.value = context["fieldValue"].get<std::string>();
        if (context.contains("cursorPosition")) read.caret = context["cursorPosition"].get<int64_t>();
        return read;
    }

    test::TestDesktop desktop;
    std::unique_ptr<test::AccessibilityBus> bus;
};

/// Followed by this process from before the browser starts.
class FirefoxOnTheAccessibilityBus : public FirefoxBesideNoListener {
protected:
    void SetUp() override {
        FirefoxBesideNoListener::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        follower = AccessibleFocus::shared(desktop.display());
        ASSERT_EQ(follower->following(std::chrono::steady_clock::now() + AccessibleFocus::answerLimit), true);
    }

    std::shared_ptr<AccessibleFocus> follower;
};

// Three tabs of long pages behind a text area: a long text typed, a short one pasted, both whole, and
// the field read with its caret at its end.
TEST_F(FirefoxOnTheAccessibilityBus, TextLandsWholeBesideLongPagesInOtherTabs) {
    auto firefox = open("Before", false, 3);
    ASSERT_TRUE(firefox->ready());
    const std::string typed =
        " one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen "
        "eighteen nineteen twenty twenty-one twenty-two twenty-three twenty-four twenty-five twenty-six twenty-seven";
    const auto run = tool({"type", typed});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("inserted (typed)"), std::string::npos) << run.output;
    std::string expected = "Before" + typed;
    EXPECT_TRUE(firefox->waitForText(expected)) << firefox->text();

    const auto pasted = tool({"paste", " and so on."});
    EXPECT_EQ(pasted.status, 0) << pasted.output;
    expected += " and so on.";
    EXPECT_TRUE(firefox->waitForText(expected)) << firefox->text();

    const auto read = readField();
    EXPECT_EQ(read.value, expected);
    EXPECT_EQ(read.caret, static_cast<int64_t>(expected.size()));
}

// An editable block of text, as a web mail's or a chat's, beside a long page: read with its caret, so a
// new dictation is parted from the word before it; typed into whole. Firefox counts an emoji as two, as
// in its pages' UTF-16: it tells a U+FEFF of its own after it. The read's text has no such mark and its
// caret counts characters, and the typing's pacing counts the emoji as two, as the caret it watches
// moves: the text read had a character the user never typed, and the typing took the caret one place
// short for each emoji.
TEST_F(FirefoxOnTheAccessibilityBus, AnEditableBlockIsReadWithItsCaret) {
    auto firefox = open("Dear team,", true, 1);
    ASSERT_TRUE(firefox->ready());
    const auto read = readField();
    EXPECT_EQ(read.value, "Dear team,");
    EXPECT_EQ(read.caret, 10);
    const std::string typed = " see you at ten \U0001F44D cafe\u0301 \u65e5\u672c.";
    const auto run = tool({"type", typed});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(firefox->waitForText("Dear team," + typed)) << firefox->text();

    const int64_t characters = 10 + 27;
    const auto after = readField();
    EXPECT_EQ(after.value, "Dear team," + typed);
    EXPECT_EQ(after.caret, characters);
    const auto caret =
        follower->caretOf(firefox->pid(), std::chrono::steady_clock::now() + AccessibleFocus::answerLimit);
    ASSERT_TRUE(caret);
    EXPECT_EQ(caret->offset, characters + 1);
    EXPECT_TRUE(caret->utf16);
}

// As its window becomes active again (a new session after the user was elsewhere), Firefox announces
// as focused now the frame its page is in, an element with no text, now the field inside the page. The
// focus's text is the field's either way, and nothing asks the frame for a text, which Firefox answers
// with nothing, complaining ("impl_get_CaretOffset: assertion 'ATK_IS_TEXT' failed"): the read then
// knew nothing before the caret, and the new session's text ran into the word there.
TEST_F(FirefoxOnTheAccessibilityBus, TheFieldsTextIsFoundWhicheverElementIsAnnouncedFocused) {
    auto firefox = open("Friday.", false, 1);
    ASSERT_TRUE(firefox->ready());
    const auto field = bus->find(firefox->pid(), {}, {ATSPI_STATE_FOCUSED}, 1);
    ASSERT_EQ(field.size(), 1u);
    ASSERT_EQ(field.front().text, "Friday.");
    for (int session = 0; session < 12; ++session) {
        SCOPED_TRACE(session);
        auto elsewhere = desktop.openWindow(test::TestWindow::Options().withTitle("Elsewhere"));
        ASSERT_TRUE(elsewhere->waitReady()) << elsewhere->failure();
        ASSERT_TRUE(firefox->activate());
        const auto focus = follower->focusOf(firefox->pid(), std::chrono::steady_clock::now() + AccessibleFocus::answerLimit);
        ASSERT_TRUE(focus.element);
        ASSERT_TRUE(focus.text) << focus.element->path;
        EXPECT_EQ(focus.text->path, field.front().path) << focus.element->path;
    }
    EXPECT_FALSE(firefox->logged("ATK_IS_TEXT")) << firefox->failure();
}

// A browser that has held a long page a while with nobody listening on the bus, and then the first
// program that listens, as the tray application started beside it: the first program to listen had
// the browser take in everything it holds for the bus at once, answering nothing and taking no key
// for as long, and its text was refused. It types its text whole, and the field is read with its
// caret, so the next text is parted from it.
TEST_F(FirefoxBesideNoListener, TheFirstProgramToListenTypesWholeAndReadsTheField) {
    auto firefox = open("Before", false, 1, true);
    ASSERT_TRUE(firefox->ready());
    const std::string typed = " one two three four five six seven eight nine ten, end.";
    const auto run = tool({"type", typed});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("inserted (typed)"), std::string::npos) << run.output;
    EXPECT_TRUE(firefox->waitForText("Before" + typed)) << firefox->text();

    const auto read = readField();
    EXPECT_EQ(read.value, "Before" + typed);
    EXPECT_EQ(read.caret, static_cast<int64_t>(("Before" + typed).size()));
}

}  // namespace
}  // namespace sorvano
