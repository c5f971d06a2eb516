#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "Shared/Files.hpp"
#include "TestSupport.hpp"
#include "app/History/HistoryFile.hpp"

namespace sorvano {
namespace {

using test::TempDir;

class HistoryTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::toolBuilt("sorvano-history")) GTEST_SKIP() << "sorvano-history is not built";
    }
    test::ToolRun run(const std::string& arguments) {
        return test::runTool("sorvano-history", "--dir '" + dir.path().string() + "' " + arguments);
    }
    TempDir dir;
};

TEST_F(HistoryTool, EveryVerbIsOnDiskWhenTheToolExits) {
    const auto added = run("add 'Meeting notes for Monday' --app-id org.mozilla.firefox --app-name Firefox --mode clean --duration 1.5");
    ASSERT_EQ(added.status, 0) << added.err;
    const std::string id = added.out.substr(0, added.out.find('\n'));
    ASSERT_EQ(run("add 'second entry'").status, 0);
    EXPECT_EQ(decodeHistoryFile(*readWholeFile(dir / "history.json")).entries.size(), 2u);

    const auto found = run("search firefox");
    EXPECT_NE(found.out.find("Meeting notes for Monday"), std::string::npos) << found.out;
    EXPECT_EQ(found.out.find("second entry"), std::string::npos);
    EXPECT_NE(run("list").out.find("second entry"), std::string::npos);

    const auto exported = dir / "transcription-history.json";
    ASSERT_EQ(run("export '" + exported.string() + "'").status, 0);
    EXPECT_EQ(nlohmann::json::parse(*readWholeFile(exported)).size(), 2u);

    ASSERT_EQ(run("delete " + id).status, 0);
    EXPECT_EQ(run("delete " + id).status, 1);
    EXPECT_EQ(decodeHistoryFile(*readWholeFile(dir / "history.json")).entries.size(), 1u);
    EXPECT_EQ(run("add '  '").status, 1);
    ASSERT_EQ(run("clear").status, 0);
    EXPECT_EQ(*readWholeFile(dir / "history.json"), "[]");
    EXPECT_EQ(run("add x --mode shouty").status, 2);
}

}  // namespace
}  // namespace sorvano
