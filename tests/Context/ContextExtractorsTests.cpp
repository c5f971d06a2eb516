#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Context/ContextExtractors.hpp"

namespace sorvano {
namespace {

using X = ContextExtractors;
using Lines = std::vector<std::string>;

TEST(ContextExtractors, ApplicationKinds) {
    struct Case {
        const char* id;
        bool email, conversation, ide;
    };
    const Case cases[] = {
        {"org.mozilla.Thunderbird", true, false, false},
        {"org.gnome.Evolution", true, false, false},
        {"org.gnome.Geary", true, false, false},
        {"com.apple.mail", true, false, false},
        {"org.gnome.Mail-Code", true, false, true},
        {"org.signal.Signal", false, true, false},
        {"im.riot.Element", false, true, false},
        {"com.slack.Slack", false, true, false},
        {"com.visualstudio.code.oss", false, false, true},
        {"com.vscodium.codium", false, false, true},
        {"org.kde.kate", false, false, true},
        {"org.kde.kdevelop", false, false, true},
        {"org.qt-project.qtcreator", false, false, true},
        {"dev.zed.Zed", false, false, true},
        {"org.gnome.TextEditor", false, false, false},
        {"firefox", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(X::isEmailApp(c.id), c.email) << c.id;
        EXPECT_EQ(X::isConversationApp(c.id), c.conversation) << c.id;
        EXPECT_EQ(X::isIDEApp(c.id), c.ide) << c.id;
    }
}

TEST(ContextExtractors, Email) {
    auto email = X::extractEmailContext({"To: Bob; Alice, Bob", "TO: x", "Subject:", " Subject: Plans ",
                                         "subject: Later", "Re: plan", "short", "From: Carol",
                                         "a line of thirty characters ok", "Fw: a fourth thread line"});
    EXPECT_EQ(email.recipients, (Lines{"Alice", "Bob", "x"}));
    EXPECT_EQ(email.subject, "Plans");
    EXPECT_EQ(email.threadContext, "Re: plan | From: Carol | a line of thirty characters ok");

    auto empty = X::extractEmailContext({"hello", "To: ;,", "Subject:   "});
    EXPECT_TRUE(empty.recipients.empty());
    EXPECT_FALSE(empty.subject);
    EXPECT_FALSE(empty.threadContext);
    // 24 characters is not enough for a thread line; 25 is.
    EXPECT_FALSE(X::extractEmailContext({std::string(24, 'a')}).threadContext);
    EXPECT_EQ(X::extractEmailContext({std::string(25, 'a')}).threadContext, std::string(25, 'a'));
}

TEST(ContextExtractors, Conversation) {
    Lines lines{std::string(8, 'a'), std::string(9, 'b'), std::string(259, 'c'), std::string(260, 'd'),
                "Search messages", "to: someone here", "Subject: whatever"};
    EXPECT_EQ(X::extractConversationHistory(lines), (Lines{std::string(9, 'b'), std::string(259, 'c')}));
    Lines many;
    for (int i = 0; i < 9; ++i) many.push_back("message number " + std::to_string(i));
    Lines lastSix(many.end() - 6, many.end());
    EXPECT_EQ(X::extractConversationHistory(many), lastSix);
}

TEST(ContextExtractors, EditorAndLanguage) {
    struct Case {
        std::optional<std::string> title;
        std::optional<std::string> language;
    };
    const Case cases[] = {
        {"server.go \u2014 Project", "Go"},
        {"notes.txt", std::nullopt},
        {"main.py \u2014 utils.rs", "Rust"},
        {"App.TSX - editor", "TypeScript"},
        {"vector.h", "C/C++ Header"},
        {"no file here", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(X::detectProgrammingLanguage(c.title), c.language) << c.title.value_or("(none)");
    }
    auto ide = X::extractIDEContext(std::string("  server.go \u2014 Project "), std::string("\n  func main() {\n}\n"));
    EXPECT_EQ(ide.codeContext, "server.go \u2014 Project | Selection: func main() {");
    EXPECT_EQ(ide.language, "Go");
    auto none = X::extractIDEContext(std::string("  "), std::string(" \n "));
    EXPECT_FALSE(none.codeContext);
    EXPECT_FALSE(none.language);
    EXPECT_EQ(X::extractIDEContext(std::nullopt, std::string("x")).codeContext, "Selection: x");
}

TEST(ContextExtractors, Terminal) {
    std::string longField = "A" + std::string(1300, 'b');
    EXPECT_EQ(X::extractTerminalContext(longField, {"ignored"}), std::string(1200, 'b'));
    Lines nearby{"abcd"};
    for (int i = 0; i < 10; ++i) nearby.push_back("line " + std::to_string(i));
    EXPECT_EQ(X::extractTerminalContext(std::string(" \n "), nearby),
              "line 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9");
    EXPECT_FALSE(X::extractTerminalContext(std::nullopt, {"abcd", ""}));
}

TEST(ContextExtractors, NearbyTextDeduplication) {
    EXPECT_EQ(X::dedupeAndNormalize({"  Hello \n  World ", "hello world", "HELLO\tWORLD", "", " \n", "Other",
                                     "\u00c9T\u00c9", "\u00e9t\u00e9"}),
              (Lines{"Hello World", "Other", "\u00c9T\u00c9"}));
}

}  // namespace
}  // namespace sorvano
