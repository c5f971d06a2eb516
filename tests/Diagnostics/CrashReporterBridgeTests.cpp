/*
 * Tests how CrashReporterBridge turns a crash report left by one launch into a stored crash event
 * at the next. Each Launch builds an optional ObservabilityStore, an ObservabilityService and the
 * bridge over a temporary data folder, all given the same environment map. crashingLaunch forks a
 * store-less launch that leaves breadcrumbs, configures the bridge and dies. A later Launch
 * inspects the pending report and breadcrumb dump, then calls configure, which must store exactly
 * one crash event and remove both files. Other tests cover a stray dump, an unreadable report and
 * a launch without a store, where the crash only reaches the service and the files wait.
 */
#include "app/Diagnostics/CrashReporterBridge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "CrashChild.hpp"
#include "Shared/Files.hpp"
#include "TestSupport.hpp"

namespace sorvano {
namespace {

using test::TempDir;

// How a crashing child ends: an invalid memory write, abort, or an exception thrown where nothing
// catches it.
enum class Ending { segv, abort, uncaughtException };

/// One launch of the application in a data folder of its own: a store (unless told otherwise), the
/// service and the bridge, configured as at launch.
class Launch {
public:
    // XDG_DATA_HOME and HOME both point at the folder, so the store path and the bridge's files
    // resolve inside it whichever variable is read.
    Launch(const fs::path& dataHome, bool withStore = true)
        : env_{{"XDG_DATA_HOME", dataHome.string()}, {"HOME", dataHome.string()}} {
        if (withStore) store = std::make_shared<ObservabilityStore>(applicationDataDirectory(env_) / "observability.sqlite3");
        // The service's device context uses the same version and build as the bridge, which
        // onlyCrash checks in the envelope.
        service = std::make_shared<ObservabilityService>(100, store, [] { return DeviceContext::current("2.0", "42"); });
        bridge = std::make_shared<CrashReporterBridge>(service, store, "2.0", "42", env_);
    }

    // Dereferences store, so it needs a launch made with a store.
    std::vector<StoredEvent> crashes() { return store->query(ObservabilityEventType::crash, 100); }

    std::shared_ptr<ObservabilityStore> store;
    std::shared_ptr<ObservabilityService> service;
    std::shared_ptr<CrashReporterBridge> bridge;

private:
    EnvironmentMap env_;
};

/// Runs a launch in a child that leaves three breadcrumbs and then ends as told; returns the wait status.
int crashingLaunch(const fs::path& dataHome, Ending ending) {
    return test::runCrashingChild([&] {
        // The crashing launch has no store, so the crash can only reach disk as the report and
        // dump, for a later launch to collect.
        Launch launch(dataHome, false);
        for (const char* step : {"opened settings", "started dictation", "stopped dictation"}) {
            launch.service->addBreadcrumb(Breadcrumb::Category::ui, Breadcrumb::Level::info, step);
        }
        // Breadcrumbs are added before configure and before the crash; the uncaught-exception case
        // later finds all three in the payload.
        launch.bridge->configure();
        // Every branch ends in a noreturn call, so no case falls through and runCrashingChild's
        // fallback exit is not reached.
        switch (ending) {
            case Ending::segv: test::crash(test::CrashKind::segv);
            case Ending::abort: test::crash(test::CrashKind::abort);
            case Ending::uncaughtException: test::throwUncaught("model file vanished");
        }
    });
}

// Expects exactly one crash row whose payload and envelope decode, with empty thread and image
// lists and the launch's version and build. Returns the payload, or a default one, so callers can
// go on after a failed expectation.
CrashReportPayload onlyCrash(Launch& launch) {
    auto rows = launch.crashes();
    EXPECT_EQ(rows.size(), 1u);
    if (rows.empty()) return {};
    auto payload = decodeJSON<CrashReportPayload>(rows[0].payloadJSON);
    EXPECT_TRUE(payload) << rows[0].payloadJSON;
    auto json = nlohmann::json::parse(rows[0].payloadJSON);
    EXPECT_EQ(json["threads"], nlohmann::json::array());
    EXPECT_EQ(json["binaryImages"], nlohmann::json::array());
    auto envelope = decodeJSON<ObservabilityEnvelope>(rows[0].envelopeJSON);
    EXPECT_TRUE(envelope && envelope->appVersion == "2.0" && envelope->buildNumber == "42" &&
                envelope->type == ObservabilityEventType::crash);
    return payload.value_or(CrashReportPayload{});
}

TEST(CrashReporterBridgeTest, RealCrashesBecomeOneStoredCrashEventAtTheNextLaunch) {
    struct Case {
        const char* name;
        Ending ending;
        int signal;
    };
    const Case cases[] = {Case{"segv", Ending::segv, SIGSEGV}, Case{"abort", Ending::abort, SIGABRT},
                          Case{"uncaught exception", Ending::uncaughtException, SIGABRT}};
    // Every child is forked before this process configures a bridge of its own: a child would
    // otherwise inherit that bridge, whose store's worker thread does not exist in the child.
    std::vector<std::unique_ptr<TempDir>> dirs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dirs.push_back(std::make_unique<TempDir>());
        int status = crashingLaunch(dirs.back()->path(), c.ending);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
    }
    // Second pass: each folder now holds one child's leftovers, and a new launch with a store
    // collects them.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        TempDir& dir = *dirs[i];

        Launch next(dir.path());
        // Taken before configure, which removes the dump.
        fs::path dump = next.bridge->breadcrumbsFileURL();
        ASSERT_TRUE(next.bridge->crashReporter().hasPendingReport());
        EXPECT_EQ(sorvano::test::fileMode(next.bridge->crashReporter().pendingReportPath()), 0600u);
        EXPECT_EQ(sorvano::test::fileMode(next.bridge->appSupportDirectory()), 0700u);
        // Only the uncaught-exception ending writes a breadcrumb dump before dying; the signal
        // endings leave none, so their payloads carry no breadcrumbs.
        bool thrown = c.ending == Ending::uncaughtException;
        EXPECT_EQ(fs::exists(dump), thrown);
        if (thrown) {
            EXPECT_EQ(sorvano::test::fileMode(dump), 0600u);
        }

        // configure stores the crash and deletes both the report and the dump, as the checks after
        // onlyCrash confirm.
        next.bridge->configure();
        CrashReportPayload payload = onlyCrash(next);
        EXPECT_EQ(payload.signal, c.signal == SIGSEGV ? "SIGSEGV" : "SIGABRT");
        EXPECT_NE(payload.stackTrace.find("Backtrace:"), std::string::npos) << payload.stackTrace;
        if (thrown) {
            EXPECT_EQ(payload.exceptionType, "std::runtime_error");
            EXPECT_EQ(payload.exceptionMessage, "model file vanished");
            ASSERT_EQ(payload.lastBreadcrumbs.size(), 3u);
            EXPECT_EQ(payload.lastBreadcrumbs[0].message, "opened settings");
            EXPECT_EQ(payload.lastBreadcrumbs[2].message, "stopped dictation");
        } else {
            EXPECT_FALSE(payload.exceptionType);
            EXPECT_FALSE(payload.exceptionMessage);
            EXPECT_TRUE(payload.lastBreadcrumbs.empty());
        }
        EXPECT_FALSE(fs::exists(dump));
        EXPECT_FALSE(next.bridge->crashReporter().hasPendingReport());

        // Processed once: a later launch stores nothing more.
        Launch later(dir.path());
        later.bridge->configure();
        EXPECT_EQ(later.crashes().size(), 1u);
    }
}

// A dump that was already on disk, not written by the crash, is still attached: the segv payload
// takes its breadcrumbs while exceptionType stays absent.
TEST(CrashReporterBridgeTest, AReportWithoutExceptionTakesWhateverDumpIsThere) {
    TempDir dir;
    Launch earlier(dir.path());
    BreadcrumbDump dump{"2026-03-01T09:15:42.120Z", "std::logic_error", std::nullopt,
                        {Breadcrumb{"2026-03-01T09:15:40Z", Breadcrumb::Category::model, Breadcrumb::Level::warning,
                                    "loaded", std::nullopt}}};
    // The owner-only directory must exist before the atomic write into it.
    ensurePrivateDirectory(earlier.bridge->appSupportDirectory());
    writeFileAtomically(earlier.bridge->breadcrumbsFileURL(), nlohmann::json(dump).dump());
    ASSERT_TRUE(WIFSIGNALED(crashingLaunch(dir.path(), Ending::segv)));

    Launch next(dir.path());
    next.bridge->configure();
    CrashReportPayload payload = onlyCrash(next);
    EXPECT_EQ(payload.signal, "SIGSEGV");
    EXPECT_FALSE(payload.exceptionType);
    EXPECT_EQ(payload.lastBreadcrumbs, dump.breadcrumbs);
}

// A dump alone is not a crash: configure stores nothing and leaves the file for a later report.
TEST(CrashReporterBridgeTest, WithoutAPendingReportADumpIsLeftAlone) {
    TempDir dir;
    Launch launch(dir.path());
    ensurePrivateDirectory(launch.bridge->appSupportDirectory());
    writeFileAtomically(launch.bridge->breadcrumbsFileURL(), "{}");
    launch.bridge->configure();
    EXPECT_TRUE(launch.crashes().empty());
    EXPECT_TRUE(fs::exists(launch.bridge->breadcrumbsFileURL()));
}

// A report that does not parse still yields a crash event with signal unknown, an empty stack
// trace and the parse error as its message. An undecodable dump adds no breadcrumbs, and both
// files are removed.
TEST(CrashReporterBridgeTest, AnUnreadableReportStillBecomesACrashEvent) {
    TempDir dir;
    Launch launch(dir.path());
    fs::path report = launch.bridge->crashReporter().pendingReportPath();
    ensurePrivateDirectory(report.parent_path());
    writeFileAtomically(report, "\x89PNG not a report at all");
    writeFileAtomically(launch.bridge->breadcrumbsFileURL(), "{\"breadcrumbs\": [truncated");

    launch.bridge->configure();
    CrashReportPayload payload = onlyCrash(launch);
    EXPECT_EQ(payload.signal, "unknown");
    EXPECT_FALSE(payload.exceptionType);
    ASSERT_TRUE(payload.exceptionMessage);
    EXPECT_EQ(payload.exceptionMessage->rfind("Failed to decode crash report: ", 0), 0u) << *payload.exceptionMessage;
    EXPECT_EQ(payload.stackTrace, "");
    EXPECT_TRUE(payload.lastBreadcrumbs.empty());
    EXPECT_FALSE(fs::exists(report));
    EXPECT_FALSE(fs::exists(launch.bridge->breadcrumbsFileURL()));
}

// A store-less launch tells the service of the crash as a fatal error but keeps both files; the
// next launch with a store stores it, and the one after stores nothing more.
TEST(CrashReporterBridgeTest, WithoutAStoreTheCrashIsToldToTheServiceAndKeptForTheNextLaunch) {
    TempDir dir;
    ASSERT_TRUE(WIFSIGNALED(crashingLaunch(dir.path(), Ending::uncaughtException)));
    Launch next(dir.path(), false);
    next.bridge->configure();
    auto records = next.service->recentErrorRecords(10);
    ASSERT_EQ(records.size(), 1u);
    const ErrorEvent& error = records[0].payload;
    EXPECT_EQ(error.errorDomain, "Uncaught");
    EXPECT_EQ(error.errorCode, "CapturedCrashError");
    EXPECT_EQ(error.message, "model file vanished");
    EXPECT_TRUE(error.isFatal);
    // The error's context names its source and the report's signal.
    EXPECT_EQ(error.context, (ObservabilityTags{{"source", "PostMortem"}, {"signal", "SIGABRT"}}));
    // Told to the service, but not stored: the report and its breadcrumbs wait for a launch with a store,
    // which stores the crash once.
    EXPECT_TRUE(next.bridge->crashReporter().hasPendingReport());
    EXPECT_TRUE(fs::exists(next.bridge->breadcrumbsFileURL()));
    Launch withStore(dir.path());
    withStore.bridge->configure();
    EXPECT_EQ(onlyCrash(withStore).exceptionMessage, "model file vanished");
    EXPECT_FALSE(withStore.bridge->crashReporter().hasPendingReport());
    Launch again(dir.path());
    again.bridge->configure();
    EXPECT_EQ(again.crashes().size(), 1u);
}

// Absent optionals are left out of the JSON rather than written as null, and decoding the result
// gives back an equal payload.
TEST(CrashReporterBridgeTest, PayloadJsonOmitsAbsentOptionals) {
    CrashReportPayload payload{"SIGSEGV", std::nullopt, std::nullopt, "text", {}, {}, {}};
    auto json = nlohmann::json(payload);
    EXPECT_FALSE(json.contains("exceptionType"));
    EXPECT_FALSE(json.contains("exceptionMessage"));
    EXPECT_EQ(json.get<CrashReportPayload>(), payload);
    // Dump and payload decode from the same kind of document; a missing optional reads as absent.
    auto dump = nlohmann::json::parse(R"({"capturedAt":"t","exceptionName":"n","breadcrumbs":[]})").get<BreadcrumbDump>();
    EXPECT_FALSE(dump.exceptionReason);
}

}  // namespace
}  // namespace sorvano
