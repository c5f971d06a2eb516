/*
 * Drives a TelemetryUploader against a real event store and either a loopback HTTP collector or a
 * scripted session. Each test fills the store through StoreFixture, builds an uploader with
 * makeUploader, calls uploadBatch or start and stop, then reads the bodies the collector recorded
 * and the cursor saved in the defaults. The tests expect batches of at most 200 events sent oldest
 * first, payloads redacted after parsing, a cursor that moves only after a 2xx answer, and nothing
 * sent or stored while the enabled switch reads false.
 */
#include "app/Diagnostics/TelemetryUploader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "LoopbackServer.hpp"
#include "Observability/Redaction.hpp"
#include "Shared/Identifiers.hpp"
#include "Shared/Logger.hpp"
#include "Shared/TimeFormat.hpp"
#include "StoreFixture.hpp"

namespace sorvano {
namespace {

using test::StoreFixture;

/// A telemetry collector on 127.0.0.1 that records every batch it receives.
class Collector {
public:
    // The handler is registered before the server starts, so no request can arrive without it.
    Collector() {
        server_.server().Post("/v1/events", [this](const httplib::Request& request, httplib::Response& response) {
            // The hook is copied under the lock and run after the lock is released, because a hook
            // may block for seconds (see ConcurrentRunsSendOnce) and would otherwise keep bodies()
            // and ids() waiting.
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex_);
                bodies_.push_back(nlohmann::json::parse(request.body));
                contentTypes_.push_back(request.get_header_value("Content-Type"));
                hook = onRequest;
            }
            if (hook) hook();
            // The status is read per request, so a test can change it between runs without
            // restarting the server.
            response.status = status.load();
            response.set_content("{}", "application/json");
        });
        server_.start();
    }

    std::string url() const { return server_.url("/v1/events"); }
    void stop() { server_.stop(); }

    // Returns a copy taken under the lock, since the handler appends from the server's thread.
    std::vector<nlohmann::json> bodies() const {
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    // One count per received body, in arrival order; for 450 waiting events the tests expect {200,
    // 200, 50}.
    std::vector<size_t> batchSizes() const {
        std::vector<size_t> sizes;
        for (const auto& body : bodies()) sizes.push_back(body["events"].size());
        return sizes;
    }
    std::vector<std::string> contentTypes() const {
        std::lock_guard lock(mutex_);
        return contentTypes_;
    }
    /// Every event id received, in arrival order.
    std::vector<std::string> ids() const {
        std::vector<std::string> all;
        for (const auto& body : bodies())
            for (const auto& event : body["events"]) all.push_back(event["id"]);
        return all;
    }

    // Atomic because the test thread writes it while the server thread reads it.
    std::atomic<int> status{200};
    std::function<void()> onRequest;  // runs inside the handler, before the answer

private:
    test::LoopbackServer server_;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> bodies_;
    std::vector<std::string> contentTypes_;
};

/// A session that answers with a given status without any network, and counts its calls.
class ScriptedSession : public TelemetryURLSessionProtocol {
public:
    // An empty status is handed back as is; the tests expect the uploader to treat it like a
    // refused batch.
    explicit ScriptedSession(std::optional<long> status) : status_(status) {}
    // Records each request and answers with an empty body and the scripted status, so request
    // fields can be checked without a network.
    TelemetryResponse data(const TelemetryRequest& request) override {
        requests.push_back(request);
        return {"", status_};
    }
    std::vector<TelemetryRequest> requests;

private:
    std::optional<long> status_;
};

class TelemetryUploaderTest : public ::testing::Test {
protected:
    // Each uploader shares the fixture's store and manual clock and the test's defaults; without a
    // session it uses the shared HTTP session, and the enabled switch counts how often it is
    // asked.
    std::unique_ptr<TelemetryUploader> makeUploader(std::string endpoint,
                                                    std::shared_ptr<TelemetryURLSessionProtocol> session = nullptr) {
        TelemetryUploader::Options options;
        options.clock = &fixture.clock;
        options.intervalSeconds = interval;
        return std::make_unique<TelemetryUploader>(fixture.store, session ? session : HttpTelemetrySession::shared(),
                                                   std::move(endpoint),
                                                   [this] {
                                                       ++enabledAsked;
                                                       return enabled.load();
                                                   },
                                                   defaults,
                                                   options);
    }
    // Each insert moves the clock by one millisecond, so every breadcrumb has its own createdAt
    // and store order matches insert order.
    void insertBreadcrumbs(int n) {
        for (int i = 0; i < n; ++i) fixture.insert(ObservabilityEventType::breadcrumb, StoreFixture::crumb("b" + std::to_string(i)));
    }
    std::optional<double> cursor() const { return defaults->doubleValue(kTelemetryUploadCursorKey); }
    // The store's query returns newest first, so the first row of a one-row query is the latest
    // event.
    double newestCreatedAt() { return fixture.store->query(std::nullopt, 1).at(0).createdAt; }

    StoreFixture fixture;
    Collector collector;
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::atomic<bool> enabled{true};
    std::atomic<int> enabledAsked{0};
    double interval = 900;
};

TEST_F(TelemetryUploaderTest, EmptyStoreMakesNoRequest) {
    makeUploader(collector.url())->uploadBatch();
    EXPECT_TRUE(collector.bodies().empty());
    EXPECT_FALSE(cursor());
}

TEST_F(TelemetryUploaderTest, BacklogGoesInFullBatchesAndTheCursorEndsAtTheNewest) {
    insertBreadcrumbs(450);
    makeUploader(collector.url())->uploadBatch();
    // 450 events go out in one uploadBatch call as three requests: a run keeps sending until the
    // store is drained, at most 200 per batch.
    EXPECT_EQ(collector.batchSizes(), (std::vector<size_t>{200, 200, 50}));
    EXPECT_EQ(cursor(), newestCreatedAt());
    auto ids = collector.ids();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 450u);
    for (const auto& type : collector.contentTypes()) EXPECT_EQ(type, "application/json");

    // Nothing new: the next run sends nothing.
    makeUploader(collector.url())->uploadBatch();
    // Still three bodies: the cursor left by the first run lies at or after every stored event.
    EXPECT_EQ(collector.bodies().size(), 3u);
}

TEST_F(TelemetryUploaderTest, BodyCarriesRedactedPayloadsOldestFirst) {
    std::string home = Redaction::currentHomeFolder();
    // An empty home folder turns the home-path step off, so the '~/a' and '~/bin/x' checks need
    // one.
    ASSERT_FALSE(home.empty());
    std::string first = fixture.insert(ObservabilityEventType::error,
                                       StoreFixture::error("e", "mail me@x.io from " + home + "/a",
                                                           {}, {{"line", "first\n123456789"}}));
    std::string second = fixture.insert(ObservabilityEventType::span, StoreFixture::span("op", 2, {{"ssn", "123-45-6789"}}));
    fixture.insert(ObservabilityEventType::crash, nlohmann::json{{"signal", "SIGSEGV"}, {"stackTrace", home + "/bin/x"}});

    makeUploader(collector.url())->uploadBatch();
    auto bodies = collector.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const auto& body = bodies[0];
    EXPECT_EQ(body["appVersion"], "unknown");
    EXPECT_EQ(body["buildNumber"], "unknown");
    EXPECT_EQ(body["platform"], "Linux");
    EXPECT_EQ(body["osVersion"], DeviceContext::current().osVersion);
    // The clock is not advanced after the last insert, so sentAt equals the current manual time
    // formatted with milliseconds.
    EXPECT_EQ(body["sentAt"], iso8601WithMilliseconds(fixture.clock.now()));
    EXPECT_TRUE(isUUID(body["installId"]));
    EXPECT_EQ(body["installId"], *defaults->stringValue(kTelemetryInstallIdKey));
    EXPECT_FALSE(body.contains("deviceModel"));
    EXPECT_FALSE(body.contains("locale"));

    const auto& events = body["events"];
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["id"], first);
    EXPECT_EQ(events[0]["type"], "error");
    // Each event is sent with its id, type, timestamp and payload, without the store's envelope.
    EXPECT_FALSE(events[0].contains("envelope"));
    EXPECT_EQ(events[0]["payload"]["message"], "mail [REDACTED_EMAIL] from ~/a");
    EXPECT_EQ(events[0]["payload"]["context"]["line"], "first\n[REDACTED_NUMBER]");
    EXPECT_EQ(events[0]["payload"]["isFatal"], false);
    EXPECT_EQ(events[1]["id"], second);
    EXPECT_EQ(events[1]["payload"]["tags"]["ssn"], "[REDACTED_NUMBER]");
    EXPECT_EQ(events[1]["payload"]["durationMs"], 2);
    EXPECT_EQ(events[2]["type"], "crash");
    EXPECT_EQ(events[2]["payload"]["stackTrace"], "~/bin/x");
    EXPECT_FALSE(events[0]["timestamp"].get<std::string>().empty());
}

TEST_F(TelemetryUploaderTest, APayloadThatIsNotJsonGoesAsRedactedText) {
    // Written behind the store's back: the store itself only keeps JSON it encoded.
    fixture.insert(ObservabilityEventType::breadcrumb, StoreFixture::crumb("x"));
    // The statement has no WHERE clause, so every row's payload becomes text that cannot be parsed
    // as JSON.
    fixture.executeSQL("UPDATE events SET payload_json = 'broken {\"a\": 123-45-6789';");
    makeUploader(collector.url())->uploadBatch();
    ASSERT_EQ(collector.bodies().size(), 1u);
    // An unparsable payload is sent as one JSON string, with the raw-text rule still applied to
    // it.
    EXPECT_EQ(collector.bodies()[0]["events"][0]["payload"], "broken {\"a\": [REDACTED_NUMBER]");
}

TEST_F(TelemetryUploaderTest, RefusedBatchesKeepTheCursorAndAreOfferedAgain) {
    insertBreadcrumbs(3);
    // 500, 300 and 404 are all refusals: each run sends the same three events and the cursor stays
    // unset.
    for (int status : {500, 300, 404}) {
        SCOPED_TRACE(status);
        collector.status = status;
        ScopedLogCapture log;
        makeUploader(collector.url())->uploadBatch();
        EXPECT_TRUE(log.contains("[TelemetryUploader] Server returned non-2xx response")) << log.text();
        EXPECT_FALSE(cursor());
    }
    EXPECT_EQ(collector.batchSizes(), (std::vector<size_t>{3, 3, 3}));
    // 204 is in the 2xx range, so this fourth run is accepted and the cursor moves to the newest
    // event.
    collector.status = 204;
    makeUploader(collector.url())->uploadBatch();
    EXPECT_EQ(cursor(), newestCreatedAt());
    EXPECT_EQ(collector.batchSizes().size(), 4u);
}

TEST_F(TelemetryUploaderTest, OnlyStatusesFrom200To299AreAccepted) {
    struct Case {
        std::optional<long> status;
        bool accepted;
    };
    // Both cursor keys are removed in each case, so each run resends every breadcrumb inserted so
    // far; at most seven fit in one batch, hence exactly one request per case.
    for (const Case& c : {Case{199, false}, Case{200, true}, Case{204, true}, Case{299, true}, Case{300, false},
                          Case{500, false}, Case{std::nullopt, false}}) {
        SCOPED_TRACE(c.status.value_or(-1));
        defaults->remove(kTelemetryUploadCursorKey);
        defaults->remove(kTelemetryUploadCursorIdKey);
        insertBreadcrumbs(1);
        auto session = std::make_shared<ScriptedSession>(c.status);
        makeUploader("https://collector.test/v1/events", session)->uploadBatch();
        ASSERT_EQ(session->requests.size(), 1u);
        EXPECT_EQ(session->requests[0].method, "POST");
        EXPECT_EQ(session->requests[0].url, "https://collector.test/v1/events");
        EXPECT_EQ(session->requests[0].timeoutSeconds, 30);
        EXPECT_EQ(session->requests[0].headers,
                  (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
        // An empty status, like any code below 200 or above 299, leaves no cursor.
        EXPECT_EQ(cursor().has_value(), c.accepted);
    }
}

TEST_F(TelemetryUploaderTest, TelemetryOffSendsNothingAndTouchesNothing) {
    insertBreadcrumbs(5);
    enabled = false;
    // A short interval makes the timer fire many times within the wait.
    interval = 0.02;
    auto uploader = makeUploader(collector.url());
    uploader->uploadBatch();
    uploader->start();
    // The run at start and a few firings have asked the switch.
    for (int i = 0; i < 2000 && enabledAsked < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // At least four asks show that the run at start and later firings consulted the switch; the
    // loop above waits at most 20 seconds.
    EXPECT_GE(enabledAsked.load(), 4);
    uploader->stop();
    uploader->uploadBatch();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The pause gives a late firing time to send, so an empty collector means none did.
    EXPECT_TRUE(collector.bodies().empty());
    EXPECT_FALSE(defaults->contains(kTelemetryUploadCursorKey));
    // Not even an install id is created while the switch is off.
    EXPECT_FALSE(defaults->contains(kTelemetryInstallIdKey));
}

TEST_F(TelemetryUploaderTest, SwitchingOffDuringARunStopsTheRemainingBatches) {
    insertBreadcrumbs(450);
    // The switch turns off while the first request is being answered; that batch still counts as
    // accepted, since the next run starts at event 201.
    collector.onRequest = [this] { enabled = false; };
    makeUploader(collector.url())->uploadBatch();
    EXPECT_EQ(collector.batchSizes(), (std::vector<size_t>{200}));

    // Switched on again, the next run goes on after the cursor.
    enabled = true;
    collector.onRequest = nullptr;
    makeUploader(collector.url())->uploadBatch();
    // Totals across both runs: the second run sends the remaining 250 as 200 and 50.
    EXPECT_EQ(collector.batchSizes(), (std::vector<size_t>{200, 200, 50}));
}

TEST_F(TelemetryUploaderTest, ConcurrentRunsSendOnce) {
    insertBreadcrumbs(10);
    std::mutex mutex;
    std::condition_variable cv;
    bool inRequest = false, release = false;
    // Holds the first upload inside the server handler until release is set, for at most 20
    // seconds.
    collector.onRequest = [&] {
        std::unique_lock lock(mutex);
        inRequest = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    };
    auto uploader = makeUploader(collector.url());
    std::thread first([&] { uploader->uploadBatch(); });
    {
        std::unique_lock lock(mutex);
        // Waits until the first run is inside its request, so the two calls below overlap it.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return inRequest; }));
    }
    uploader->uploadBatch();  // returns at once: the first run holds the flag
    uploader->uploadBatch();
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    first.join();
    // Only the first run's single batch of ten arrived.
    EXPECT_EQ(collector.batchSizes(), (std::vector<size_t>{10}));
}

TEST_F(TelemetryUploaderTest, EndpointsOtherThanHttpsOrLoopbackHttpAreRefused) {
    struct Case {
        const char* url;
        bool accepted;
    };
    // The scheme is matched regardless of case; plain http passes only for loopback hosts (any
    // 127.x.y.z, localhost or [::1]), and a loopback address in the user part or as the start of a
    // longer name does not count.
    for (const Case& c : {Case{"https://collector.test/v1/events", true}, Case{"HTTPS://collector.test/v1/events", true},
                          Case{"http://127.0.0.1:8080/v1/events", true}, Case{"http://127.9.8.7/v1/events", true},
                          Case{"http://localhost:9/v1/events", true}, Case{"http://[::1]:9/v1/events", true},
                          Case{"http://collector.test/v1/events", false}, Case{"http://192.0.2.10/v1/events", false},
                          Case{"http://127.0.0.1@collector.test/v1/events", false},
                          Case{"http://127.0.0.1.collector.test/v1/events", false},
                          Case{"http://[::2]/v1/events", false}, Case{"ftp://collector.test/v1/events", false},
                          Case{"file:///tmp/x", false}, Case{"collector.test/v1/events", false}, Case{"", false}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(TelemetryUploader::isAcceptableEndpoint(c.url), c.accepted);
    }

    insertBreadcrumbs(2);
    auto session = std::make_shared<ScriptedSession>(200);
    ScopedLogCapture log;
    // The endpoint is refused before any request; the log shows it without its query, so the key's
    // value never appears.
    makeUploader("http://192.0.2.10/v1/events?key=secret", session)->uploadBatch();
    EXPECT_TRUE(session->requests.empty());
    EXPECT_TRUE(log.contains("[TelemetryUploader] Refusing endpoint http://192.0.2.10/v1/events:")) << log.text();
    EXPECT_FALSE(log.contains("secret"));
    EXPECT_FALSE(cursor());
}

TEST_F(TelemetryUploaderTest, EventsSharingAnInstantAcrossABatchBoundaryAreAllSentOnce) {
    // 250 events of one instant: the first batch ends among them.
    for (int i = 0; i < 250; ++i) fixture.insertNow(ObservabilityEventType::breadcrumb, StoreFixture::crumb("same"));
    fixture.clock.advance(1);
    fixture.insertNow(ObservabilityEventType::breadcrumb, StoreFixture::crumb("later"));
    makeUploader(collector.url())->uploadBatch();
    auto ids = collector.ids();
    EXPECT_EQ(ids.size(), 251u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 251u);
    // The first batch ends after 200 of the 250, so the cursor must hold an id as well as a time
    // for the other 50 to be neither lost nor resent.
    EXPECT_EQ(collector.batchSizes().front(), 200u);

    // An event stored later at the cursor's very instant is still sent (its id sorts after the cursor's).
    fixture.insertNow(ObservabilityEventType::breadcrumb, StoreFixture::crumb("same instant"), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
    makeUploader(collector.url())->uploadBatch();
    EXPECT_EQ(collector.ids().back(), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
    EXPECT_EQ(collector.ids().size(), 252u);
}

TEST_F(TelemetryUploaderTest, ACursorSavedWithoutAnIdKeepsItsMeaning) {
    insertBreadcrumbs(3);
    // queryAfter returns the three rows oldest first, so rows[1] is the middle one.
    auto rows = fixture.store->queryAfter(0, 10);
    // Only the time is set, with no id; the test expects it to mean after every event at that
    // time, so only rows[2] is sent and its id becomes the cursor id.
    defaults->set(kTelemetryUploadCursorKey, rows[1].createdAt);
    makeUploader(collector.url())->uploadBatch();
    EXPECT_EQ(collector.ids(), std::vector<std::string>{rows[2].id});
    EXPECT_EQ(defaults->stringValue(kTelemetryUploadCursorIdKey), rows[2].id);
}

TEST_F(TelemetryUploaderTest, TransportAndStoreFailuresAreLoggedAndKeepTheCursor) {
    insertBreadcrumbs(2);
    std::string url = collector.url();
    // Stopping the collector first makes the request fail at the transport.
    collector.stop();
    {
        ScopedLogCapture log;
        makeUploader(url)->uploadBatch();
        EXPECT_TRUE(log.contains("[TelemetryUploader] Upload failed: ")) << log.text();
    }
    // Dropping the table through a second connection makes the uploader's store read fail.
    fixture.executeSQL("DROP TABLE events;");
    {
        ScopedLogCapture log;
        makeUploader(url)->uploadBatch();
        EXPECT_TRUE(log.contains("[TelemetryUploader] Store read failed: ")) << log.text();
    }
    EXPECT_FALSE(cursor());
}

TEST_F(TelemetryUploaderTest, InstallIdIsKeptAndAnEmptyOneReplaced) {
    insertBreadcrumbs(1);
    // An empty stored id is treated as absent and replaced by a new UUID, which the second run
    // reuses.
    defaults->set(kTelemetryInstallIdKey, std::string());
    makeUploader(collector.url())->uploadBatch();
    std::string made = *defaults->stringValue(kTelemetryInstallIdKey);
    EXPECT_TRUE(isUUID(made));
    insertBreadcrumbs(1);
    makeUploader(collector.url())->uploadBatch();
    ASSERT_EQ(collector.bodies().size(), 2u);
    EXPECT_EQ(collector.bodies()[0]["installId"], made);
    EXPECT_EQ(collector.bodies()[1]["installId"], made);
}

TEST_F(TelemetryUploaderTest, StartUploadsAtOnceThenAtEveryInterval) {
    interval = 0.05;
    insertBreadcrumbs(2);
    auto uploader = makeUploader(collector.url());
    uploader->start();
    // Polls every 10 ms, for at most 20 s, until the collector has seen the given number of ids.
    auto waitFor = [&](size_t ids) {
        for (int i = 0; i < 2000 && collector.ids().size() < ids; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return collector.ids().size();
    };
    EXPECT_EQ(waitFor(2), 2u);
    insertBreadcrumbs(3);
    // The three new events arrive through a timer firing, since no uploadBatch call is made.
    EXPECT_EQ(waitFor(5), 5u);
    uploader->stop();
    // A firing already under way may finish (it takes milliseconds); after that nothing more is sent,
    // although ten intervals pass with a new event waiting.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    size_t sent = collector.ids().size();
    insertBreadcrumbs(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The extra event is never sent after stop, although ten 50 ms intervals pass.
    EXPECT_EQ(collector.ids().size(), sent);
}

TEST(TelemetrySettingsTest, SwitchAndEndpointDefaults) {
    InMemoryUserDefaults defaults;
    EXPECT_TRUE(telemetryEnabled(defaults));
    EXPECT_EQ(telemetryEndpointURL(defaults), "");
    defaults.set(kTelemetryEnabledKey, false);
    defaults.set(kTelemetryEndpointURLKey, std::string("https://collector.test/v1/events"));
    EXPECT_FALSE(telemetryEnabled(defaults));
    EXPECT_EQ(telemetryEndpointURL(defaults), "https://collector.test/v1/events");
}

}  // namespace
}  // namespace sorvano
