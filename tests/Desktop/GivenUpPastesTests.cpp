// The record of pastes given up on is a property any client of the display may write: it reads back as
// written, and whatever else stands there counts as nothing given up on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Desktop/GivenUpPastes.hpp"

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
    answered.answeredAt = 9123456789012LL;
    GivenUpPaste silent;
    silent.window = 0x1400003;
    silent.mark = "1";
    silent.latePastes = 1;
    const GivenUpPasteRecords records{{0x1200000, answered}, {0x1400000, silent}};
    EXPECT_EQ(decodeGivenUpPastes(encodeGivenUpPastes(records)), records);

    // A client that is no number.
    std::string namedClient = encodeGivenUpPastes({{1, silent}});
    namedClient.replace(namedClient.find("\"1\""), 3, "\"1abc\"");
    const std::vector<std::string> others{
        "",
        "not JSON",
        R"({"clients": []})",
        R"({"clients": {"0x12": {}}})",
        R"({"clients": {"18874368": {"window": "a window"}}})",
        namedClient,
        encodeGivenUpPastes(records).substr(0, 40),
    };
    for (const auto& text : others) EXPECT_TRUE(decodeGivenUpPastes(text).empty()) << text;
}

}  // namespace
}  // namespace sorvano
