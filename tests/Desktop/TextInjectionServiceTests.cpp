// The injection service's decisions, over a fake keyboard, clipboard and timer.

#include <gtest/gtest.h>
#include <unistd.h>

#include "Desktop/Insertion/TextInjectionService.hpp"
#include "Desktop/Insertion/TypingRuns.hpp"
#include "DesktopFakes.hpp"
#include "ScriptJoins.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

using test::FakeClipboard;
using test::FakeInputMethods;
using test::FakeKeyboard;
using test::ManualDelays;

struct Rig {
    std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<FakeClipboard> primary = std::make_shared<FakeClipboard>();
    std::shared_ptr<FixedFrontmostApp> front = std::make_shared<FixedFrontmostApp>();
    std::shared_ptr<FakeInputMethods> inputMethods = std::make_shared<FakeInputMethods>();
    ManualDelays delays;
    // A display of this process's own: the rig waits for no other program's insertions.
    std::shared_ptr<InsertionLock> lock =
        std::make_shared<InsertionLock>(":rig-" + std::to_string(::getpid()));
    std::shared_ptr<TextInjectionService> service = TextInjectionService::create(front, collaborators());

    TextInjectionCollaborators collaborators() {
        TextInjectionCollaborators c;
        c.keyboard = keyboard;
        c.clipboard = clipboard;
        c.delayedExecutor = delays.executor();
        c.primarySelection = primary;
        c.insertionLock = lock;
        c.inputMethods = inputMethods;
        return c;
    }
};

const ClipboardContents userClipboard{{{"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n\0\1", 10)},
                                       {"text/html", "text/html", 8, "<b>bold</b>"},
                                       {"text/uri-list", "text/uri-list", 8, "file:///home/user/a.txt\r\n"}}};

TEST(TypingSteps, SplitsIntoRunsAndKeys) {
    using K = TypingStep::Kind;
    struct Case {
        const char* text;
        std::vector<std::pair<K, std::string>> steps;
    };
    const std::string fortyFive(45, 'x');
    const std::vector<Case> cases{
        {"ab\ncd", {{K::run, "ab"}, {K::returnKey, "\n"}, {K::run, "cd"}}},
        {"a\tb\rc", {{K::run, "a"}, {K::tabKey, "\t"}, {K::run, "b"}, {K::returnKey, "\r"}, {K::run, "c"}}},
        // A carriage-return-line-feed pair is one character, equal to neither, and stays in the run.
        {"ab\r\ncd", {{K::run, "ab\r\ncd"}}},
        {fortyFive.c_str(), {{K::run, fortyFive.substr(0, 20)}, {K::run, fortyFive.substr(0, 20)}, {K::run, "xxxxx"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto steps = typingSteps(c.text);
        ASSERT_EQ(steps.size(), c.steps.size());
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(steps[i].kind, c.steps[i].first);
            EXPECT_EQ(steps[i].text, c.steps[i].second);
        }
    }
}

TEST(TypingSteps, CountsUserPerceivedCharacters) {
    // A family emoji joined with ZWJ, a flag, an accent composed from two code points, CJK.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const std::string flag = "\U0001F1E9\U0001F1EA";
    EXPECT_EQ(characterCount(family + flag + "e\u0301" + "\u6F22\u5B57"), 5u);
    std::string twentyOneEmoji;
    for (int i = 0; i < 21; ++i) twentyOneEmoji += family;
    const auto steps = typingSteps(twentyOneEmoji);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].characters, 20u);
    EXPECT_EQ(steps[1].text, family);
}

// A field's caret moves by code points in most toolkits and by UTF-16 units in Qt, where a character
// past the first plane is two; what a caret shows maps back to whole characters of the text.
TEST(TypingSteps, MeasuresTheTextAsACaretCountsIt) {
    const std::string text = "aé漢😀b";  // 1, 2, 3 and 4 bytes, then 1
    EXPECT_EQ(caretUnits(text, false), 5);
    EXPECT_EQ(caretUnits(text, true), 6);
    struct Case {
        int64_t units;
        bool utf16;
        size_t bytes;
    };
    for (const Case& c : std::vector<Case>{
             {0, false, 0}, {2, false, 3}, {3, false, 6}, {4, false, 10}, {5, false, 11}, {9, false, 11},
             // Half of a surrogate pair is no character of the text.
             {3, true, 6}, {4, true, 6}, {5, true, 10}, {6, true, 11}, {-1, true, 0}}) {
        SCOPED_TRACE(testing::Message() << c.units << (c.utf16 ? " UTF-16 units" : " code points"));
        EXPECT_EQ(bytesOfUnits(text, c.units, c.utf16), c.bytes);
    }
}

// Within a session a text goes after the one before it with a space only where their words meet
// written with spaces; after a replacement, it goes after the replacement.
TEST(TextInjectionService, LeadingSpaceOnlyWithinASessionBetweenWordsWrittenWithSpaces) {
    Rig rig;
    EXPECT_TRUE(rig.service->inject("Hello"));
    EXPECT_TRUE(rig.service->inject("world"));
    EXPECT_TRUE(rig.service->replaceLastInjection(11, "你好。"));
    EXPECT_TRUE(rig.service->inject("谢谢"));
    EXPECT_TRUE(rig.service->inject("OK"));
    rig.service->resetSession();
    EXPECT_TRUE(rig.service->inject("Again"));
    rig.service->resetSession();
    // Nothing to insert is no insertion, and opens no session: the next text gets no space.
    EXPECT_FALSE(rig.service->inject(""));
    EXPECT_EQ(rig.service->lastReport().problem, "nothing to insert");
    EXPECT_TRUE(rig.service->inject("Fresh"));
    EXPECT_EQ(rig.keyboard->typed, (std::vector<std::string>{"Hello", " world", "你好。", "谢谢", "OK", "Again", "Fresh"}));
    EXPECT_EQ(rig.service->lastUsedMethod(), InjectionMethod::cgEventTyping);
    EXPECT_TRUE(rig.clipboard->textWrites.empty());

    // The session's texts meet as texts meet everywhere else.
    for (const auto& row : test::kScriptJoins) {
        SCOPED_TRACE(row.name);
        Rig joined;
        EXPECT_TRUE(joined.service->inject(row.first));
        EXPECT_TRUE(joined.service->inject(row.second));
        EXPECT_EQ(joined.keyboard->typed,
                  (std::vector<std::string>{row.first, std::string(row.spaced ? " " : "") + row.second}));
    }

    // A text that did not arrive is not one the next goes after.
    Rig failing;
    EXPECT_TRUE(failing.service->inject("OK"));
    failing.keyboard->failAfterBytes = 0;
    failing.keyboard->pasteWorks = false;
    EXPECT_FALSE(failing.service->inject("你好"));
    failing.keyboard->failAfterBytes.reset();
    failing.keyboard->pasteWorks = true;
    EXPECT_TRUE(failing.service->inject("there"));
    EXPECT_EQ(failing.keyboard->typed, (std::vector<std::string>{"OK", "你好", " there"}));
}

// The next text of a session goes after what the caller read before the caret, where the user typed
// since; a new session's first text goes as it is given.
TEST(TextInjectionService, TheNextTextGoesAfterWhatIsBeforeTheCaret) {
    Rig rig;
    EXPECT_TRUE(rig.service->inject("Hello."));
    EXPECT_TRUE(rig.service->inject("Hi", "Hello. "));
    EXPECT_TRUE(rig.service->inject("there", "Hello. Hiね"));
    EXPECT_TRUE(rig.service->inject("again", "Hello. Hiねthere, and"));
    rig.service->resetSession();
    EXPECT_TRUE(rig.service->inject("New", "a word"));
    EXPECT_EQ(rig.keyboard->typed, (std::vector<std::string>{"Hello.", "Hi", "there", " again", "New"}));
}

TEST(TextInjectionService, TypingThatFailsPartWayPastesOnlyTheRest) {
    Rig rig;
    rig.keyboard->failAfterBytes = 6;  // "Hello " reached the field
    EXPECT_TRUE(rig.service->inject("Hello world"));
    EXPECT_EQ(rig.clipboard->textWrites, std::vector<std::string>{"world"});
    EXPECT_EQ(rig.service->lastUsedMethod(), InjectionMethod::clipboard);
}

TEST(TextInjectionService, ReportsWhetherTheTextArrived) {
    struct Case {
        const char* label;
        bool keyboard;
        std::optional<size_t> failAfter;
        bool pasteWorks;
        bool fetched;
        bool inserted;
        /// What the report says went wrong.
        const char* problem;
        /// An input method that may take typed keys.
        std::optional<std::string> taker;
    };
    const std::vector<Case> cases{
        {"typed", true, std::nullopt, false, false, true, ""},
        {"past an input method, pasted", true, std::nullopt, true, true, true, "", "ibus's engine anthy"},
        {"past an input method, the paste not taken", true, std::nullopt, true, false, false,
         "the focused application did not take the pasted text", "ibus's engine anthy"},
        {"typing failed, pasted", true, 0, true, true, true, ""},
        {"typing and paste failed", true, 0, false, true, false, "the paste keys could not be sent"},
        {"typing failed part way, the rest not taken", true, 2, true, false, false,
         "the rest could not be pasted: the focused application did not take the pasted text"},
        {"no keyboard, pasted", false, std::nullopt, true, true, true, ""},
        {"no keyboard, paste failed", false, std::nullopt, false, true, false, "the paste keys could not be sent"},
        {"pasted, but the target never took it", false, std::nullopt, true, false, false,
         "the focused application did not take the pasted text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig;
        rig.keyboard->isAvailable = c.keyboard;
        rig.keyboard->failAfterBytes = c.failAfter;
        rig.keyboard->pasteWorks = c.pasteWorks;
        rig.clipboard->fetchWorks = c.fetched;
        rig.inputMethods->taker = c.taker;
        EXPECT_EQ(rig.service->inject("text"), c.inserted);
        EXPECT_EQ(rig.service->lastReport().problem, c.problem);
        // Without a keyboard nothing can select the old text: no replacement, whatever a paste does.
        EXPECT_EQ(rig.service->replaceLastInjection(4, "other"), c.keyboard && c.inserted);
    }
}

// Where an input method may take typed keys, the words go past it on the clipboard, never typed: a
// replacement's new words too, once the old ones are selected.
TEST(TextInjectionService, PastesPastAnInputMethodThatMayTakeTheKeys) {
    Rig rig;
    rig.inputMethods->taker = "ibus's engine pinyin";
    EXPECT_TRUE(rig.service->inject("first words"));
    EXPECT_EQ(rig.service->lastUsedMethod(), InjectionMethod::clipboard);
    EXPECT_EQ(rig.service->lastReport().arrivedCharacters, 11u);
    EXPECT_TRUE(rig.service->replaceLastInjection(5, "Words."));
    EXPECT_EQ(rig.keyboard->selections, std::vector<int64_t>{5});
    EXPECT_TRUE(rig.keyboard->typed.empty());
    EXPECT_EQ(rig.clipboard->textWrites, (std::vector<std::string>{"first words", "Words."}));
    EXPECT_EQ(rig.inputMethods->asked, 2) << "asked before each insertion";
}

TEST(TextInjectionService, PasteRestoresEveryFormatOnce) {
    Rig rig;
    rig.keyboard->isAvailable = false;
    rig.clipboard->contents = userClipboard;
    ASSERT_TRUE(rig.service->inject("first"));
    ASSERT_TRUE(rig.service->inject("second"));  // before the first restore ran
    EXPECT_EQ(rig.clipboard->reads, 1);         // saved before the first paste only
    ASSERT_EQ(rig.delays.items.size(), 2u);
    EXPECT_EQ(rig.delays.items[0]->delay, std::chrono::milliseconds(300));
    EXPECT_TRUE(rig.delays.items[0]->cancelled);
    rig.delays.items[0]->work();  // a restore whose cancellation came too late changes nothing
    EXPECT_TRUE(rig.clipboard->restores.empty());
    rig.delays.runAll();
    ASSERT_EQ(rig.clipboard->restores.size(), 1u);
    EXPECT_EQ(rig.clipboard->restores[0], userClipboard);

    // The next burst saves afresh.
    rig.clipboard->contents = {};
    ASSERT_TRUE(rig.service->inject("third"));
    rig.delays.runAll();
    ASSERT_EQ(rig.clipboard->restores.size(), 2u);
    EXPECT_TRUE(rig.clipboard->restores[1].empty());  // nothing was there: the clipboard is cleared
}

TEST(TextInjectionService, KeepsWhatAnotherApplicationCopiedSinceThePaste) {
    Rig rig;
    rig.keyboard->isAvailable = false;
    rig.clipboard->contents = userClipboard;
    ASSERT_TRUE(rig.service->inject("dictated"));
    const ClipboardContents theirs{{{"UTF8_STRING", "UTF8_STRING", 8, "copied meanwhile"}}};
    rig.clipboard->takeOver(theirs);
    rig.delays.runAll();
    EXPECT_TRUE(rig.clipboard->restores.empty());
    EXPECT_EQ(rig.clipboard->contents, theirs);
}

TEST(TextInjectionService, NeverPastesWhatItCouldNotPutOnTheClipboard) {
    struct Case {
        const char* label;
        bool ownerAnswers;
        bool canTake;
    };
    for (const Case c : {Case{"the user's clipboard could not be read", false, true},
                         Case{"the clipboard could not be taken", true, false}}) {
        SCOPED_TRACE(c.label);
        Rig rig;
        rig.keyboard->isAvailable = false;
        rig.clipboard->contents = userClipboard;
        rig.clipboard->ownerAnswers = c.ownerAnswers;
        rig.clipboard->canTake = c.canTake;
        EXPECT_FALSE(rig.service->inject("dictated"));
        EXPECT_TRUE(rig.keyboard->pastes.empty()) << "no paste shortcut";
        rig.delays.runAll();
        EXPECT_TRUE(rig.clipboard->restores.empty()) << "nothing written over the owner's";
        EXPECT_EQ(rig.clipboard->contents, userClipboard);
    }
}

TEST(TextInjectionService, RestoreAfterTheServiceIsGoneDoesNothing) {
    Rig rig;
    rig.keyboard->isAvailable = false;
    rig.clipboard->contents = userClipboard;
    ASSERT_TRUE(rig.service->inject("dictated"));
    rig.service.reset();
    rig.delays.runAll();
    EXPECT_TRUE(rig.clipboard->restores.empty());
}

TEST(TextInjectionService, EachWindowGetsThePasteItTakes) {
    struct Case {
        const char* identifier;
        bool terminal;
        PasteKeys keys;
        bool primary;  // the primary selection holds the text too (the clipboard always does)
    };
    const std::vector<Case> cases{
        {"org.example.Notes", false, PasteKeys::ctrlV, false},
        {"kitty", true, PasteKeys::ctrlShiftV, false},
        {"org.gnome.Terminal", true, PasteKeys::ctrlShiftV, false},
        {"XTerm", true, PasteKeys::shiftInsert, true},
        {"debian-uxterm", true, PasteKeys::shiftInsert, true},
        {"URxvt", true, PasteKeys::shiftInsert, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        Rig rig;
        rig.keyboard->isAvailable = false;
        rig.clipboard->contents = userClipboard;
        const ClipboardContents selected{{{"UTF8_STRING", "UTF8_STRING", 8, "selected by the user"}}};
        rig.primary->contents = selected;
        rig.front->set(FrontmostAppInfo{c.identifier, "App", c.terminal, 42});
        ASSERT_TRUE(rig.service->inject("ls"));
        EXPECT_EQ(rig.keyboard->pastes, std::vector<PasteKeys>{c.keys});
        EXPECT_EQ(rig.clipboard->textWrites, std::vector<std::string>{"ls"});
        EXPECT_EQ(rig.primary->textWrites.size(), c.primary ? 1u : 0u);
        rig.delays.runAll();
        // Both are as the user left them, each given back once if it was taken.
        EXPECT_EQ(rig.clipboard->contents, userClipboard);
        EXPECT_EQ(rig.primary->contents, selected);
        EXPECT_EQ(rig.clipboard->restores.size(), 1u);
        EXPECT_EQ(rig.primary->restores.size(), c.primary ? 1u : 0u);
        EXPECT_TRUE(rig.clipboard->abandoned.empty());

        // A paste the window did not take is given up on in each selection that held it.
        Rig ignored;
        ignored.keyboard->isAvailable = false;
        ignored.clipboard->fetchWorks = ignored.primary->fetchWorks = false;
        ignored.front->set(FrontmostAppInfo{c.identifier, "App", c.terminal, 42});
        auto collaborators = ignored.collaborators();
        collaborators.fetchLimit = std::chrono::milliseconds(0);
        EXPECT_FALSE(TextInjectionService::create(ignored.front, collaborators)->inject("ls"));
        EXPECT_EQ(ignored.clipboard->abandoned, std::vector<WindowId>{ignored.keyboard->pasteTarget});
        EXPECT_EQ(ignored.primary->abandoned.size(), c.primary ? 1u : 0u);
    }
}

TEST(TextInjectionService, WaitsForNoLongerThanItsLimitForAnotherProgramsInsertion) {
    Rig rig;
    rig.keyboard->isAvailable = false;  // pasted, so the display stays held until the restore
    InsertionLock otherProgram(":rig-" + std::to_string(::getpid()));
    ASSERT_TRUE(otherProgram.acquire(std::chrono::milliseconds(0))) << otherProgram.problem();
    auto collaborators = rig.collaborators();
    collaborators.insertionWaitLimit = std::chrono::milliseconds(50);
    const auto service = TextInjectionService::create(rig.front, collaborators);
    EXPECT_FALSE(service->inject("words"));
    EXPECT_EQ(service->lastReport().problem, "another insertion on this display was still under way after 50 ms");
    EXPECT_EQ(service->lastReport().arrivedCharacters, 0u);
    EXPECT_FALSE(service->replaceLastInjection(5, "other"));
    EXPECT_TRUE(rig.clipboard->textWrites.empty());
    EXPECT_TRUE(rig.keyboard->selections.empty());

    otherProgram.release();
    // The failed insertion opened no session: no leading space.
    ASSERT_TRUE(service->inject("words"));
    EXPECT_EQ(rig.clipboard->textWrites, std::vector<std::string>{"words"});
    // The user's clipboard is not back yet: another program's paste would save ours as theirs.
    EXPECT_FALSE(otherProgram.acquire(std::chrono::milliseconds(0)));
    ASSERT_TRUE(service->inject("more"));  // a burst keeps it
    rig.delays.runAll();
    EXPECT_EQ(rig.clipboard->restores.size(), 1u);
    EXPECT_TRUE(otherProgram.acquire(std::chrono::milliseconds(0))) << otherProgram.problem();
}

TEST(TextInjectionService, Replacement) {
    {
        SCOPED_TRACE("an empty new text does nothing");
        Rig rig;
        EXPECT_FALSE(rig.service->replaceLastInjection(5, ""));
        EXPECT_TRUE(rig.keyboard->selections.empty());
        EXPECT_TRUE(rig.keyboard->typed.empty());
        EXPECT_FALSE(rig.service->lastUsedMethod());
    }
    {
        SCOPED_TRACE("nothing to select");
        Rig rig;
        EXPECT_TRUE(rig.service->replaceLastInjection(0, "x"));
        EXPECT_TRUE(rig.keyboard->selections.empty());
        EXPECT_EQ(rig.keyboard->typed, std::vector<std::string>{"x"});
    }
    {
        SCOPED_TRACE("selects the old text and types over it, with no leading space");
        Rig rig;
        ASSERT_TRUE(rig.service->inject("hello"));
        EXPECT_TRUE(rig.service->replaceLastInjection(5, "Hello."));
        EXPECT_EQ(rig.keyboard->selections, std::vector<int64_t>{5});
        EXPECT_EQ(rig.keyboard->typed, (std::vector<std::string>{"hello", "Hello."}));
    }
    {
        SCOPED_TRACE("without a keyboard nothing is replaced and nothing inserted");
        Rig rig;
        rig.keyboard->isAvailable = false;
        ASSERT_TRUE(rig.service->inject("hello"));
        EXPECT_FALSE(rig.service->replaceLastInjection(5, "world"));
        EXPECT_TRUE(rig.keyboard->selections.empty());
        EXPECT_EQ(rig.clipboard->textWrites, (std::vector<std::string>{"hello"}));
    }
    {
        SCOPED_TRACE("a selection that fails types nothing");
        Rig rig;
        rig.keyboard->selectWorks = false;
        EXPECT_FALSE(rig.service->replaceLastInjection(3, "new"));
        EXPECT_TRUE(rig.keyboard->typed.empty());
        EXPECT_TRUE(rig.clipboard->textWrites.empty());
    }
}

}  // namespace
}  // namespace sorvano
