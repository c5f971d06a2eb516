// Two processes on one event store: a reader beside a writer, and a writer killed mid-burst.
// The children are forked before this process starts any thread, and leave with _exit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "Observability/ObservabilityStore.hpp"
#include "TestSupport.hpp"

using namespace sorvano;
namespace fs = std::filesystem;

namespace {

DeviceContext writerContext() { return DeviceContext{"1.0", "1", "Linux", "Test OS", "Test Box", "en_US"}; }

// Inserts breadcrumbs numbered from `first`, `count` of them (or forever when negative), writing each
// number to `progressFd` once its insert has returned.
[[noreturn]] void runWriter(const fs::path& db, int first, int count, int progressFd) {
    int status = 0;
    try {
        ObservabilityStore store(db);
        for (int i = first; count < 0 || i < first + count; ++i) {
            Breadcrumb crumb{"2026-03-01T10:00:00Z", Breadcrumb::Category::pipeline, Breadcrumb::Level::info,
                             std::to_string(i), ObservabilityTags{{"payload", std::string(200, 'x')}}};
            store.insert(ObservabilityEventType::breadcrumb,
                         ObservabilityEnvelope(ObservabilityEventType::breadcrumb, writerContext()), crumb);
            if (progressFd >= 0 && ::write(progressFd, &i, sizeof i) != sizeof i) break;
        }
    } catch (...) {
        status = 3;
    }
    _exit(status);
}

pid_t forkWriter(const fs::path& db, int first, int count, int progressFd, int closeFd) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (closeFd >= 0) ::close(closeFd);
        runWriter(db, first, count, progressFd);
    }
    return pid;
}

std::string integrityCheck(const fs::path& db) {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        return "cannot open";
    }
    std::string result;
    sqlite3_exec(
        handle, "PRAGMA integrity_check;",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] ? values[0] : "NULL";
            return 0;
        },
        &result, nullptr);
    sqlite3_close(handle);
    return result;
}

std::vector<int> storedNumbers(ObservabilityStore& store) {
    std::vector<int> numbers;
    for (const auto& row : store.exportAll())
        numbers.push_back(std::stoi(nlohmann::json::parse(row.payloadJSON).at("message").get<std::string>()));
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

}  // namespace

TEST(ObservabilityStoreProcesses, KilledWritersLeaveAPrefixAndASoundDatabase) {
    test::TempDir dir;
    fs::path db = dir / "Sorvano" / "observability.sqlite3";
    int stored = 0;
    // Each round continues the numbering where the stored rows end, runs a burst well past its
    // start and kills the writer without warning somewhere inside an insert.
    for (int round = 0; round < 4; ++round) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        pid_t child = forkWriter(db, stored, -1, pipeFds[1], pipeFds[0]);
        ASSERT_GT(child, 0);
        ::close(pipeFds[1]);
        int last = -1, value = 0;
        int target = stored + 150 + 70 * round;
        while (last < target && ::read(pipeFds[0], &value, sizeof value) == sizeof value) last = value;
        ASSERT_GE(last, target) << "the writer stopped on its own";
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        while (::read(pipeFds[0], &value, sizeof value) == sizeof value) last = value;
        ::close(pipeFds[0]);

        ASSERT_EQ(integrityCheck(db), "ok") << "round " << round;
        ObservabilityStore store(db);
        EXPECT_EQ(store.journalMode(), "wal");
        auto numbers = storedNumbers(store);
        ASSERT_GE(static_cast<int>(numbers.size()), last + 1) << "every insert that returned is there";
        for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<int>(i)) << "not a prefix";
        stored = static_cast<int>(numbers.size());
    }

    // And the database takes new events afterwards.
    ObservabilityStore store(db);
    store.insert(ObservabilityEventType::span, ObservabilityEnvelope(ObservabilityEventType::span, writerContext()),
                 SpanEvent{"S", std::nullopt, "after", "a", "b", 1, SpanStatus::ok, {}});
    EXPECT_EQ(store.query(ObservabilityEventType::span, 5).size(), 1u);
}

TEST(ObservabilityStoreProcesses, AReaderSeesAWriterProgressWithoutErrors) {
    test::TempDir dir;
    fs::path db = dir / "observability.sqlite3";
    { ObservabilityStore create(db); }  // settle the schema and journal mode before the two meet
    constexpr int kEvents = 1500;
    pid_t child = forkWriter(db, 0, kEvents, -1, -1);
    ASSERT_GT(child, 0);

    ObservabilityStore reader(db);
    size_t seen = 0;
    int status = 0;
    bool done = false;
    while (!done) {
        done = ::waitpid(child, &status, WNOHANG) == child;
        auto newest = reader.query(std::nullopt, 50);
        auto all = reader.query(std::nullopt, kEvents * 2);
        ASSERT_GE(all.size(), seen) << "rows never disappear";
        seen = all.size();
        for (size_t i = 1; i < newest.size(); ++i) ASSERT_GE(newest[i - 1].createdAt, newest[i].createdAt);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer hit an error";
    EXPECT_EQ(reader.exportAll().size(), static_cast<size_t>(kEvents));
    EXPECT_EQ(integrityCheck(db), "ok");
}

TEST(ObservabilityStoreProcesses, ProcessesCreatingOneNewStoreAtOnceAllSucceed) {
    test::TempDir dir;
    int failures = 0;
    // Each round, four processes are released at the same moment onto a database that does not
    // exist yet; each creates or opens it and writes one event.
    for (int round = 0; round < 25; ++round) {
        const fs::path db = dir / ("round" + std::to_string(round)) / "observability.sqlite3";
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 4; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(gate[1]);
                char go;
                if (::read(gate[0], &go, 1) < 0) _exit(4);
                runWriter(db, i, 1, -1);
            }
            ASSERT_GT(pid, 0);
            children.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);  // end of file on the gate releases them all
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
        }
        ObservabilityStore store(db);
        EXPECT_EQ(storedNumbers(store), (std::vector<int>{0, 1, 2, 3})) << "round " << round;
    }
    EXPECT_EQ(failures, 0);
}
