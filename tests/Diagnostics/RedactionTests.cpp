#include "Observability/Redaction.hpp"

#include <gtest/gtest.h>

namespace sorvano {
namespace {

TEST(RedactionTest, RuleTable) {
    const std::string home = "/home/jane";
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        // e-mail addresses keep the text around them
        {"contact jane.doe+tag@mail.example.co.uk now", "contact [REDACTED_EMAIL] now"},
        {"a@b.c stays, a@b.cd goes", "a@b.c stays, [REDACTED_EMAIL] goes"},
        {"two: x@y.org,z_1@q-r.net", "two: [REDACTED_EMAIL],[REDACTED_EMAIL]"},
        // 3-2-4 numbers joined by hyphens, spaces or nothing
        {"123-45-6789", "[REDACTED_NUMBER]"},
        {"id 123 45 6789.", "id [REDACTED_NUMBER]."},
        {"(123456789)", "([REDACTED_NUMBER])"},
        {"123-45 6789", "[REDACTED_NUMBER]"},
        // ten digits, a longer word, other shapes: no word boundary or no 3-2-4 shape
        {"1234567890", "1234567890"},
        {"x123456789", "x123456789"},
        {"123--45-6789", "123--45-6789"},
        {"12-345-6789", "12-345-6789"},
        // any decimal digit counts, as the rule's \d does
        {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9", "[REDACTED_NUMBER]"},
        // the home folder, also as the start of a longer name, and before the other steps
        {"/home/jane/Library/x", "~/Library/x"},
        {"/home/jane2/notes", "~2/notes"},
        {"/home/janet", "~t"},
        {"/HOME/JANE/x", "/HOME/JANE/x"},
        {"cp /home/jane/a /home/jane/b", "cp ~/a ~/b"},
        // nothing to do: returned byte for byte, malformed UTF-8 included
        {"plain text", "plain text"},
        {"caf\xC3\xA9 \xFF\xFE end", "caf\xC3\xA9 \xFF\xFE end"},
        {"\xFF 123456789 \xC3", "\xFF [REDACTED_NUMBER] \xC3"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Redaction::sanitize(c.input, home), c.expected) << "input: " << c.input;
    }
}

TEST(RedactionTest, HomeFolderGoesFirst) {
    EXPECT_EQ(Redaction::sanitize("/home/123456789/x and /home/a@b.io/y", "/home/123456789"),
              "~/x and /home/[REDACTED_EMAIL]/y");
    EXPECT_EQ(Redaction::sanitize("/home/jane/x", ""), "/home/jane/x");
}

TEST(RedactionTest, CurrentHomeFolderIsUsedAndARootHomeIsNone) {
    std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", "/srv/people/ann/", 1);
    EXPECT_EQ(Redaction::currentHomeFolder(), "/srv/people/ann");
    EXPECT_EQ(Redaction::sanitize("/srv/people/ann/.config"), "~/.config");
    ::setenv("HOME", "/", 1);
    EXPECT_EQ(Redaction::currentHomeFolder(), "");
    EXPECT_EQ(Redaction::sanitize("/usr/share"), "/usr/share");
    ::setenv("HOME", saved.c_str(), 1);
}

TEST(RedactionTest, JsonDocumentsAreRedactedValueByValue) {
    // In the raw text "\n123456789" the digits follow the letter n and no word boundary is found;
    // in the decoded value they follow a line break.
    auto document = nlohmann::json::parse(R"({
        "message": "first\n123456789",
        "path": "\/home\/jane\/file",
        "count": 123456789,
        "nested": [{"who": "me@example.org"}, true, null],
        "a@b.io": "key stays"
    })");
    auto redacted = Redaction::sanitizeStrings(document, "/home/jane");
    EXPECT_EQ(redacted["message"], "first\n[REDACTED_NUMBER]");
    EXPECT_EQ(redacted["path"], "~/file");
    EXPECT_EQ(redacted["count"], 123456789);
    EXPECT_EQ(redacted["nested"][0]["who"], "[REDACTED_EMAIL]");
    EXPECT_EQ(redacted["nested"][1], true);
    EXPECT_TRUE(redacted["nested"][2].is_null());
    EXPECT_EQ(redacted["a@b.io"], "key stays");
    // The raw-text rule misses both, which is why documents are redacted after parsing.
    EXPECT_EQ(Redaction::sanitize(R"("first\n123456789")", "/home/jane"), R"("first\n123456789")");
    EXPECT_EQ(Redaction::sanitize(R"("\/home\/jane\/file")", "/home/jane"), R"("\/home\/jane\/file")");
}

}  // namespace
}  // namespace sorvano
