// sorvano-diag as users run it: the built program on a database of the test's own.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "Observability/ObservabilityStore.hpp"
#include "TestSupport.hpp"

using namespace sorvano;
namespace fs = std::filesystem;

namespace {

struct Run {
    int status;
    std::string output;
};

Run diag(const std::string& arguments) {
    std::string command = (test::buildDir() / "bin" / "sorvano-diag").string() + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

size_t lineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

TEST(SorvanoDiag, RecordListAndRetentionOnAStore) {
    test::TempDir dir;
    std::string db = "--db " + (dir / "Sorvano" / "observability.sqlite3").string();

    auto recorded = diag("record --breadcrumbs 4 --errors 3 --spans 2 " + db);
    ASSERT_EQ(recorded.status, 0) << recorded.output;
    EXPECT_NE(recorded.output.find("4 breadcrumbs, 3 errors and 2 spans"), std::string::npos) << recorded.output;

    auto all = diag("list --limit 100 " + db);
    ASSERT_EQ(all.status, 0) << all.output;
    EXPECT_EQ(lineCount(all.output), 9u) << all.output;
    auto errors = diag("list --type error --limit 2 " + db);
    EXPECT_EQ(lineCount(errors.output), 2u) << errors.output;
    EXPECT_NE(errors.output.find("\"errorDomain\":\"CaptureError\""), std::string::npos) << errors.output;
    EXPECT_EQ(lineCount(diag("list --type span --limit=1 " + db).output), 1u);

    {
        ObservabilityStore store(dir / "Sorvano" / "observability.sqlite3");
        auto rows = store.query(std::nullopt, 100);
        ASSERT_EQ(rows.size(), 9u);
        EXPECT_NE(all.output.substr(0, all.output.find('\n')).find(rows[0].id), std::string::npos)
            << "newest first, as the store reads them";
    }

    auto kept = diag("retention --days 30 --max 5 " + db);
    ASSERT_EQ(kept.status, 0) << kept.output;
    EXPECT_NE(kept.output.find("Removed 4 events"), std::string::npos) << kept.output;
    EXPECT_EQ(lineCount(diag("list --limit 100 " + db).output), 5u);
    EXPECT_NE(diag("retention --days 0 --max 10000 " + db).output.find("0 remain"), std::string::npos);
}

TEST(SorvanoDiag, BadCommandLinesAndUnopenableStoresSayWhy) {
    test::TempDir dir;
    { std::ofstream(dir / "file") << "x"; }
    std::string db = "--db " + (dir / "events.sqlite3").string();
    struct Case {
        std::string arguments;
        int status;
        std::string says;
    };
    for (const auto& c : std::vector<Case>{
             {"", 2, "usage: sorvano-diag <verb>"},
             {"bogus", 2, "unknown verb \"bogus\""},
             {"list --type log " + db, 2, "--type is one of error, breadcrumb, span, crash"},
             {"list --limit ten " + db, 2, "--limit takes a whole number"},
             {"list --colour " + db, 2, "unknown option --colour"},
             {"record --errors -1 " + db, 2, "cannot be negative"},
             {"retention --days", 2, "--days needs a value"},
             {"list --db " + (dir / "file" / "events.sqlite3").string(), 1, "cannot open the event store"},
         }) {
        auto run = diag(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
    }
    EXPECT_FALSE(fs::exists(dir / "events.sqlite3")) << "a refused command line touches nothing";
    EXPECT_EQ(diag("--help").status, 0);
}
