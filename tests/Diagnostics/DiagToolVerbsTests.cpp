// The diagnostics verbs of sorvano-diag as users run them: the built program, a data folder of the
// test's own.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "IssueURL.hpp"
#include "LoopbackServer.hpp"
#include "Observability/DiagnosticBundleExporter.hpp"
#include "Shared/Files.hpp"
#include "StoreFixture.hpp"

namespace sorvano {
namespace {

using test::StoreFixture;

// One tool run: its exit code, and its stdout and stderr captured together.
struct ToolRun {
    int exitStatus;  // -1 when it did not exit normally
    std::string output;
};

// Each test gets a fresh StoreFixture whose folder is both data folder and home for every tool
// run, so the tool and the test share the store.
class DiagToolVerbsTest : public ::testing::Test {
protected:
    /// Runs the tool with the fixture's folder as its data folder and home.
    ToolRun diag(const std::string& arguments) {
        fs::path data = fixture.dir().path();
        // Paths are single-quoted for the shell, and 2>&1 folds error messages into the output the
        // tests search.
        std::string command = "XDG_DATA_HOME='" + data.string() + "' HOME='" + data.string() + "' '" +
                              (test::buildDir() / "bin" / "sorvano-diag").string() + "' " + arguments + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return {-1, ""};
        std::string output;
        char buffer[4096];
        // Reads until fread returns 0, at end of output or on a read error.
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        int status = ::pclose(pipe);
        // A run ended by a signal, as crash-selftest runs are, gives -1, which still counts as a
        // nonzero status.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
    }
    // Passes the fixture's store path explicitly, alongside the data-folder environment.
    std::string db() const { return "--db '" + fixture.path().string() + "'"; }
    /// Starts the server as a collector that counts the events it receives at /v1/events.
    static void collectEvents(test::LoopbackServer& server, std::atomic<int>& received) {
        // Adds up the sizes of the events arrays in the request bodies; the handler answers 200 to
        // every request.
        server.server().Post("/v1/events", [&](const httplib::Request& request, httplib::Response& response) {
            received += static_cast<int>(nlohmann::json::parse(request.body)["events"].size());
            response.status = 200;
        });
        server.start();
    }

    StoreFixture fixture;  // at <data folder>/Sorvano/observability.sqlite3, where the application keeps it
};

// Three spans of 10, 20 and 30 ms give a row with count 3 followed by 20.00 and 30.00.
TEST_F(DiagToolVerbsTest, SummaryShowsWhatThePageShows) {
    fixture.insert(ObservabilityEventType::error, StoreFixture::error("engineNotRunning", "no audio"));
    for (double ms : {10.0, 20.0, 30.0}) fixture.insert(ObservabilityEventType::span, StoreFixture::span("asr.batchTranscribe", ms));
    fixture.insert(ObservabilityEventType::breadcrumb, StoreFixture::crumb("started dictation"));

    ToolRun run = diag("summary " + db());
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("Recent Errors (1)\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("CaptureError.engineNotRunning  no audio  (0 breadcrumbs)"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("asr.batchTranscribe                        3        20.00        30.00"),
              std::string::npos) << run.output;
    EXPECT_NE(run.output.find("info  pipeline  started dictation"), std::string::npos) << run.output;
}

// The email in the error message is redacted in the bundle, and the printed tracker URL has two
// query items, the second a body naming the top error and the bundle path.
TEST_F(DiagToolVerbsTest, BundleWritesTheFileAndPrintsTheIssueDraft) {
    fixture.insert(ObservabilityEventType::error, StoreFixture::error("engineNotRunning", "mail a@b.io"));
    fs::path out = fixture.dir() / "bundle.json";
    ToolRun run = diag("bundle --out '" + out.string() + "' --tracker https://tracker.test/o/r/issues/new " + db());
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    auto bundle = nlohmann::json::parse(*readWholeFile(out)).get<DiagnosticBundle>();
    ASSERT_EQ(bundle.errors.size(), 1u);
    EXPECT_EQ(bundle.errors[0].message, "mail [REDACTED_EMAIL]");
    std::string url = run.output.substr(run.output.find("https://tracker.test/"));
    url = url.substr(0, url.find('\n'));
    auto items = test::queryItems(url);
    ASSERT_EQ(items.size(), 2u) << url;
    EXPECT_NE(items[1].second.find("- Top Error: CaptureError.engineNotRunning"), std::string::npos);
    // The bundle lies in the tool's home folder, so its path is shown with "~".
    EXPECT_NE(items[1].second.find("- Local Bundle Path: ~/bundle.json"), std::string::npos) << items[1].second;

    // Exit 2 for a missing --out, as for the conflicting flags below, and 1 for a tracker that is
    // not a URL.
    EXPECT_EQ(diag("bundle " + db()).exitStatus, 2);
    EXPECT_EQ(diag("bundle --out '" + out.string() + "' --tracker 'not a url' " + db()).exitStatus, 1);
}

// Each flag crashes one run; the next flagless run stores the report and prints its payload, and a
// third run has nothing to store, so three cases leave three crash rows.
TEST_F(DiagToolVerbsTest, CrashSelftestCrashesAndTheNextRunStoresTheCrash) {
    struct Case {
        const char* flag;
        const char* signal;
    };
    for (const Case& c : {Case{"--segv", "SIGSEGV"}, Case{"--abort", "SIGABRT"}, Case{"--throw", "SIGABRT"}}) {
        SCOPED_TRACE(c.flag);
        ToolRun crashed = diag(std::string("crash-selftest ") + c.flag + " " + db());
        // A signal death reads as -1 here, which passes this check.
        EXPECT_NE(crashed.exitStatus, 0) << crashed.output;
        ToolRun collected = diag("crash-selftest " + db());
        ASSERT_EQ(collected.exitStatus, 0) << collected.output;
        EXPECT_NE(collected.output.find("Stored the previous run's crash"), std::string::npos) << collected.output;
        EXPECT_NE(collected.output.find(std::string("\"signal\": \"") + c.signal + "\""), std::string::npos)
            << collected.output;
        EXPECT_EQ(diag("crash-selftest " + db()).output.find("Stored"), std::string::npos);
    }
    EXPECT_EQ(fixture.store->query(ObservabilityEventType::crash, 10).size(), 3u);
    // Two crash flags at once are rejected with exit 2.
    EXPECT_EQ(diag("crash-selftest --segv --abort " + db()).exitStatus, 2);
}

// The upload reports the event count and HTTP status, and the collector receives all three
// breadcrumbs; a collector that is not on loopback is refused with exit 1.
TEST_F(DiagToolVerbsTest, UploadSendsToALoopbackCollectorAndRefusesOthers) {
    for (int i = 0; i < 3; ++i) fixture.insert(ObservabilityEventType::breadcrumb, StoreFixture::crumb("b"));
    test::LoopbackServer server;
    std::atomic<int> received{0};
    collectEvents(server, received);
    ToolRun run = diag("upload --endpoint " + server.url("/v1/events") + " " + db());
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find(": 3 events, status 200"), std::string::npos) << run.output;
    EXPECT_EQ(received.load(), 3);

    ToolRun refused = diag("upload --endpoint http://192.0.2.10/v1/events " + db());
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.output.find("refusing http://192.0.2.10/v1/events"), std::string::npos) << refused.output;
}

// Payloads nested far deeper than any record of ours, as a damaged or foreign store may hold them: the
// bundle and the upload redact them as text instead of walking them, and go on with the other events.
TEST_F(DiagToolVerbsTest, DeeplyNestedPayloadsAreRedactedAsTextNotWalked) {
    // insert returns the new row's id, used to overwrite that row's payload through SQL with text
    // nested 50,000 levels deep around an email.
    std::string crash = fixture.insert(ObservabilityEventType::crash, nlohmann::json{{"signal", "SIGSEGV"}});
    fixture.insert(ObservabilityEventType::error, StoreFixture::error("engineNotRunning", "mail a@b.io"));
    const std::string nested = std::string(50'000, '[') + "\"a@b.io\"" + std::string(50'000, ']');
    fixture.executeSQL("UPDATE events SET payload_json = '" + nested + "' WHERE id = '" + crash + "'");

    fs::path out = fixture.dir() / "bundle.json";
    ToolRun bundled = diag("bundle --out '" + out.string() + "' " + db());
    ASSERT_EQ(bundled.exitStatus, 0) << bundled.output.substr(0, 2000);
    auto bundle = nlohmann::json::parse(*readWholeFile(out)).get<DiagnosticBundle>();
    // The crash still appears once in the bundle, as text with the email redacted, and the
    // ordinary error is exported too.
    ASSERT_EQ(bundle.crashes.size(), 1u);
    EXPECT_EQ(bundle.crashes[0].find("a@b.io"), std::string::npos);
    EXPECT_NE(bundle.crashes[0].find("[REDACTED_EMAIL]"), std::string::npos);
    EXPECT_EQ(bundle.errors.size(), 1u);

    test::LoopbackServer server;
    std::atomic<int> received{0};
    collectEvents(server, received);
    ToolRun uploaded = diag("upload --endpoint " + server.url("/v1/events") + " " + db());
    ASSERT_EQ(uploaded.exitStatus, 0) << uploaded.output.substr(0, 2000);
    // Both events arrive, the nested crash included.
    EXPECT_EQ(received.load(), 2);
}

// A crash report stays where it is until it is stored: a store that cannot be opened keeps it for the
// next launch, and the command says so and fails.
TEST_F(DiagToolVerbsTest, CrashReportIsKeptWhenTheStoreCannotBeOpened) {
    // This run dies and leaves a crash report in the fixture's data folder.
    ToolRun crashed = diag("crash-selftest --abort " + db());
    ASSERT_NE(crashed.exitStatus, 0) << crashed.output;
    fs::path foreign = fixture.dir() / "foreign.db";
    // 4096 bytes of the same character are not a database the store can open.
    writeFileAtomically(foreign, std::string(4096, 'x'));
    ToolRun refused = diag("crash-selftest --db '" + foreign.string() + "'");
    EXPECT_EQ(refused.exitStatus, 1) << refused.output;
    EXPECT_NE(refused.output.find("cannot open the event store"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("kept"), std::string::npos) << refused.output;

    // The kept report is collected by the next run against the working store.
    ToolRun collected = diag("crash-selftest " + db());
    ASSERT_EQ(collected.exitStatus, 0) << collected.output;
    EXPECT_NE(collected.output.find("\"signal\": \"SIGABRT\""), std::string::npos) << collected.output;
}

}  // namespace
}  // namespace sorvano
