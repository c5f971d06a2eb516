// The record of pastes given up on is a property any client of the display may write: it reads back as
// written, and whatever else stands there (numbers out of range among them) counts as nothing given up
// on.

#include <X11/Xatom.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "Desktop/Insertion/GivenUpPastes.hpp"

namespace sorvano {
namespace {

TEST(GivenUpPastes, ARecordReadsBackAsWrittenAndAnythingElseAsNothing) {
    GivenUpPaste answered;
    answered.window = 0x1200007;
    answered.mark = "7310293847";
    answered.givenUpAt = 4294967000UL;
    answered.latePastes = 2;
    answered.lateRequests = {{0, {301, 302}}, {4294967001UL, {303}}};
    answered.askedDuring = 4294966000UL;
    answered.pinged = 0x1200001;
    answered.pingStamp = 4294966999UL;
    answered.refusedTargets = {301};
    answered.servedAt = 4294966998UL;
    answered.answeredAt = 9123456789012LL;
    answered.caughtUp = true;
    answered.unclaimedPastes = 2;
    answered.handAt = 4294967200UL;
    GivenUpPaste silent;
    silent.window = 0x1400003;
    silent.mark = "1";
    silent.latePastes = 1;
    const GivenUpPasteRecords records{{0x1200000, answered}, {0x1400000, silent}};
    EXPECT_EQ(decodeGivenUpPastes(encodeGivenUpPastes(records)), records);

    // A record as the version before wrote it, with a flag for any paste owed: one is owed.
    auto earlier = nlohmann::json::parse(encodeGivenUpPastes({{0x1200000, answered}}));
    earlier["clients"]["18874368"].erase("unclaimedPastes");
    const auto readBack = decodeGivenUpPastes(earlier.dump());
    ASSERT_EQ(readBack.size(), 1u);
    EXPECT_EQ(readBack.at(0x1200000).unclaimedPastes, 1);

    // A client that is no number of the protocol's, or one of its numbers none.
    const auto namedClient = [&](const std::string& name) {
        std::string text = encodeGivenUpPastes({{1, silent}});
        return text.replace(text.find("\"1\""), 3, "\"" + name + "\"");
    };
    const auto garbled = [&](const char* field, const char* value) {
        auto json = nlohmann::json::parse(encodeGivenUpPastes({{0x1200000, answered}}));
        json["clients"]["18874368"][field] = nlohmann::json::parse(value);
        return json.dump();
    };
    const std::vector<std::string> others{
        "",
        "not JSON",
        R"({"clients": []})",
        R"({"clients": {"0x12": {}}})",
        R"({"clients": {"18874368": {"window": "a window"}}})",
        namedClient("1abc"),
        namedClient("-1"),
        namedClient(" 1"),
        namedClient("4294967296"),
        encodeGivenUpPastes(records).substr(0, 40),
        garbled("givenUpAt", "1e300"),
        garbled("givenUpAt", "18446744073709551616"),
        garbled("givenUpAt", "4294967296"),
        garbled("askedDuring", "0.5"),
        garbled("pingStamp", "-1"),
        garbled("servedAt", "4294967296"),
        garbled("window", "-18874369"),
        garbled("pinged", "1e19"),
        garbled("latePastes", "1e10"),
        garbled("latePastes", "4294967297"),
        garbled("latePastes", "-1"),
        garbled("answeredAt", "1e30"),
        garbled("answeredAt", "9223372036854775808"),
        garbled("caughtUp", "1"),
        garbled("unclaimedPastes", "\"yes\""),
        garbled("unclaimedPastes", "-1"),
        garbled("handAt", "4294967296"),
        garbled("lateRequests", "[[1e20, [301]]]"),
        garbled("lateRequests", "[[0, [1e20]]]"),
        garbled("lateRequests", "[[0, [-301]]]"),
    };
    for (const auto& text : others) EXPECT_TRUE(decodeGivenUpPastes(text).empty()) << text;
}

constexpr Time givenUpAt = 5000, before = 4000, after = 6000;
const Atom targets = 100, utf8 = 101, compound = 102, string = XA_STRING, plainText = 103, png = 104;

/// Requests of an application that had one paste given up on at `givenUpAt`, in turn, and whether each
/// is told late.
struct Requests {
    const char* label;
    /// Known from the window: a late request in another selection's record showed it.
    bool stampsRequests;
    struct Request {
        Time time;
        Atom target;
        bool late;
    };
    std::vector<Request> requests;
};

void expectTold(const std::vector<Requests>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        GivenUpPaste paste;
        paste.givenUpAt = givenUpAt;
        paste.latePastes = 1;
        paste.stampsRequests = row.stampsRequests;
        for (const auto& request : row.requests)
            EXPECT_EQ(takeLateRequest(paste, {request.time, request.target, givenUpAt + 1, request.target == targets}),
                      request.late)
                << request.time << " " << request.target;
    }
}

// An application that stamps its requests with the time of the keys that made them (GTK, xterm) shows
// it with a late request stamped before the give-up, in the record of any selection: its requests
// stamped after the give-up are then its user's. One that stamps them with the newest time it has read
// (Qt) may stamp a late one after the give-up: counted as late until it has come.
TEST(GivenUpPastes, RequestsStampedAfterTheGiveUpAreNewOnesOnlyWhereTheApplicationStampsItsKeysTime) {
    expectTold({
        {"stamping its keys' time, shown in this selection", false,
         {{before, string, true}, {after, string, false}, {before, string, true}}},
        {"stamping its keys' time, shown in another selection", true,
         {{after, string, false}, {after + 1, string, false}, {before, string, true}}},
        {"stamping the newest time it has read", false, {{after, string, true}, {after + 1, string, false}}},
        {"stamping its keys' time, asked at the give-up's own time", true,
         {{givenUpAt, string, true}, {after, string, false}}},
    });
}

// A toolkit whose request was refused falls back to its next format at once, with whatever time it has
// at hand then, a keypress's after the give-up among them: that request goes on with the refused late
// paste. A request for a format refused already starts a new paste, and is served.
TEST(GivenUpPastes, ARefusedPastesFallBackFormatsAreRefusedWithIt) {
    expectTold({
        {"GTK: UTF-8, then compound text and a string stamped with the user's next key", false,
         {{before, utf8, true}, {after, compound, true}, {after + 1, string, true}, {after + 2, utf8, false},
          {after + 2, compound, false}}},
        {"a toolkit that sends no time: UTF-8, then a string", false,
         {{CurrentTime, utf8, true}, {CurrentTime, string, true}, {CurrentTime, utf8, false}, {CurrentTime, string, false}}},
        {"Qt: the targets refused, the user's next paste asks for them and then a format", false,
         {{after, targets, true}, {after + 5, targets, false}, {after + 5, utf8, false}}},
        {"a format refused, the next paste asks for the targets first", false,
         {{after, utf8, true}, {after + 5, targets, false}, {after + 5, compound, false}}},
        // GTK makes requests at once: the user's own paste, made as the application catches up, is
        // served between the refused paste's first format and its next, which carries the user's time.
        {"GTK: the user's paste served between the refused paste's formats", false,
         {{before, plainText, true}, {after, plainText, false}, {after, utf8, true}, {after, compound, true},
          {after + 5, plainText, false}}},
        // Once the user's own paste has been served, their next one, made with later keys, is theirs
        // too, in a format the refused paste never asked for as well.
        {"GTK: the refused paste's formats all asked for, the user pastes text and then an image", false,
         {{before, utf8, true}, {after, compound, true}, {after + 1, string, true}, {after + 2, utf8, false},
          {after + 3, png, false}, {after + 4, png, false}}},
    });
}

// An application that answers pings is late with a paste's request until its answers show it has
// handled the keys: having read them (it answered the ping after them) is not enough, as it may ask a
// while later still. Once it has caught up with them, its next request is a new one.
TEST(GivenUpPastes, ARequestIsLateUntilTheApplicationHasCaughtUpWithThePasteKeys) {
    struct Row {
        const char* label;
        std::optional<int64_t> answeredAt;
        bool caughtUp;
        bool late;
    };
    const std::vector<Row> rows{
        {"the keys not known to be read", std::nullopt, false, true},
        {"the keys read", 9123456789012LL, false, true},
        {"the keys read and caught up with", 9123456789012LL, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        GivenUpPaste paste;
        paste.givenUpAt = givenUpAt;
        paste.latePastes = 1;
        paste.pinged = 0x1200001;
        paste.answeredAt = row.answeredAt;
        paste.caughtUp = row.caughtUp;
        EXPECT_EQ(takeLateRequest(paste, {after, utf8, givenUpAt + 1}), row.late);
    }
}

// The user's copy goes to a request the keys given up on may have made only once the user's hand has
// pressed something since the give-up and, for each paste given up on, a paste of the application's
// has been refused since (nothing tells the user's first paste from a late one), whatever the pings
// showed: a browser's main process answers them while its page's process still holds the keys. A paste
// is its requests with one time, or, whatever their times, its list of targets or a format and the
// formats it falls back to. The text of a paste of ours goes where the pings say the keys were handled.
TEST(GivenUpPastes, TheUsersCopyGoesOnlyToARequestTheUsersHandMayHaveMade) {
    constexpr Time first = after + 10, second = after + 110, third = after + 210;
    struct Row {
        const char* label;
        /// The last press of the user's hand (CurrentTime: none).
        Time handAt;
        /// Pastes given up on none of whose requests has been refused yet.
        int unclaimedPastes;
        bool servesCopy;
        std::vector<Requests::Request> requests;
    };
    const std::vector<Row> rows{
        {"no hand since the give-up", CurrentTime, 1, true, {{first, targets, true}, {second, targets, true}}},
        {"the hand only before the give-up", before, 1, true, {{first, targets, true}, {second, targets, true}}},
        {"the hand since, no request refused since the give-up", after, 1, true,
         {{first, targets, true}, {second, targets, false}}},
        {"the hand since, a request refused since the give-up", after, 0, true,
         {{first, targets, false}, {second, targets, false}}},
        {"a paste of ours held, no hand", CurrentTime, 1, false, {{first, targets, false}, {second, targets, false}}},
        {"the hand since two give-ups, each late paste asking for the targets and a format with its time", after, 2,
         true,
         {{first, targets, true}, {first, utf8, true}, {second, targets, true}, {second, utf8, true},
          {third, targets, false}, {third, utf8, false}}},
        {"the hand since two give-ups, a late paste falling back to formats with later times", after, 2, true,
         {{first, utf8, true}, {first + 1, compound, true}, {first + 2, string, true}, {second, utf8, true},
          {third, utf8, false}}},
        {"the hand since two give-ups, late pastes asked for with no time", after, 2, true,
         {{CurrentTime, targets, true}, {CurrentTime, utf8, true}, {CurrentTime, targets, true},
          {CurrentTime, utf8, true}, {CurrentTime, targets, false}, {CurrentTime, utf8, false}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        GivenUpPaste paste;
        paste.givenUpAt = givenUpAt;
        paste.pinged = 0x1200001;
        paste.answeredAt = 9123456789012LL;
        paste.caughtUp = true;
        paste.unclaimedPastes = row.unclaimedPastes;
        paste.handAt = row.handAt;
        for (const auto& request : row.requests) {
            EXPECT_EQ(takeLateRequest(paste, {request.time, request.target, givenUpAt + 1, request.target == targets,
                                              row.servesCopy}),
                      request.late)
                << request.time << " " << request.target;
        }
    }
}

// Server times are 32-bit milliseconds that wrap after about 49.7 days, while a record lasts as long
// as its window: a time just after the wrap is later than one just before it.
TEST(GivenUpPastes, RequestsAreToldLateByServerTimesAcrossTheirWrap) {
    constexpr Time beforeTheWrap = 0xffffff00UL, afterTheWrap = 0x100;
    struct Row {
        const char* label;
        Time givenUpAt;
        int latePastes;
        Time requestTime;
        Time ownedSince;
        bool late;
        /// Where the request may be the paste of what the selection holds, the time it was taken.
        Time askedDuring = CurrentTime;
    };
    const std::vector<Row> rows{
        {"stamped after the wrap, given up on before it", beforeTheWrap, 0, afterTheWrap, afterTheWrap - 1, false},
        {"stamped before the wrap, given up on after it", afterTheWrap, 0, beforeTheWrap, afterTheWrap + 1, true},
        {"the late one, stamped after the wrap, the selection taken before it", beforeTheWrap, 1, afterTheWrap,
         beforeTheWrap + 1, true, beforeTheWrap + 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        GivenUpPaste paste;
        paste.givenUpAt = row.givenUpAt;
        paste.latePastes = row.latePastes;
        EXPECT_EQ(takeLateRequest(paste, {row.requestTime, XA_STRING, row.ownedSince}), row.late);
        EXPECT_EQ(paste.askedDuring, row.askedDuring);
    }
}

}  // namespace
}  // namespace sorvano
