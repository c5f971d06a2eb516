/*
 * Tests the update manager in two ways: against a hand-driven fake controller, and against the
 * feed controller polling a loopback HTTP server; they also cover version comparison, feed parsing
 * and which controller gets built. The manager is given a factory that receives the manager as its
 * delegate and returns the controller, and the tests read that controller back through a pointer
 * the factory stores. Outcomes reported from other threads reach the manager's properties only
 * once the GUI thread's events are processed. For this reason feed checks are awaited in two
 * steps: first the controller's own check, then the event loop.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <atomic>
#include <thread>

#include "EventLoop.hpp"
#include "LoopbackServer.hpp"
#include "app/Shell/AppVersion.hpp"
#include "app/Shell/UpdateControllers.hpp"
#include "Services/UpdaterManager.hpp"

namespace sorvano {
namespace {

/// A controller whose answers the test drives by hand.
class FakeController final : public UpdaterControlling {
public:
    explicit FakeController(UpdaterDelegate& delegate) : delegate(delegate) {}
    // Reports false and then true straight away, so the manager's mirrored answer is already true
    // by the time it starts the controller.
    void observeCanCheckForUpdates(CanCheckObserver value) override {
        observer = std::move(value);
        observer(false);
        observer(true);
    }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool enabled) override {
        automatic = enabled;
        ++automaticWrites;
    }
    void startUpdater() override {
        // Records the manager's answer at start time; the cast yields null for any delegate that
        // is not an UpdaterManager, and that counts as false.
        auto* manager = dynamic_cast<UpdaterManager*>(&delegate);
        canCheckWhenStarted = manager && manager->canCheckForUpdates();
        ++starts;
    }
    void checkForUpdates() override { ++checks; }

    UpdaterDelegate& delegate;
    CanCheckObserver observer;
    bool automatic = true;
    int automaticWrites = 0;
    bool canCheckWhenStarted = false;
    int starts = 0;
    int checks = 0;
};

// The controller field must be declared before the manager: the manager's construction runs the
// factory, which sets it, and a later default initializer would reset it to null.
struct FakeManager {
    FakeController* controller = nullptr;
    UpdaterManager manager{[this](UpdaterDelegate& delegate) {
        auto made = std::make_unique<FakeController>(delegate);
        controller = made.get();
        return made;
    }};
};

TEST(UpdaterManager, MirrorsTheControllersAnswerBeforeStartingIt) {
    FakeManager fake;
    EXPECT_TRUE(fake.manager.canCheckForUpdates());
    EXPECT_TRUE(fake.controller->canCheckWhenStarted);
    EXPECT_EQ(fake.controller->starts, 1);
    fake.manager.checkForUpdates();
    EXPECT_EQ(fake.controller->checks, 1);
}

// A "no update" outcome clears both the flag and the version that an earlier find set.
TEST(UpdaterManager, NoUpdateAfterAFoundOneClearsBoth) {
    FakeManager fake;
    fake.manager.didFindValidUpdate("1.4.0");
    EXPECT_TRUE(fake.manager.updateAvailable());
    EXPECT_EQ(fake.manager.availableVersion(), QStringLiteral("1.4.0"));
    fake.manager.didNotFindUpdate();
    EXPECT_FALSE(fake.manager.updateAvailable());
    EXPECT_FALSE(fake.manager.availableVersion().has_value());
}

// Writing the value it already holds still reaches the controller and emits the signal, so two
// equal writes count 2 and 2.
TEST(UpdaterManager, AutomaticCheckWriteReachesTheControllerAndIsAnnouncedEvenWhenEqual) {
    FakeManager fake;
    QSignalSpy spy(&fake.manager, &UpdaterManager::automaticallyChecksForUpdatesChanged);
    fake.manager.setAutomaticallyChecksForUpdates(true);
    fake.manager.setAutomaticallyChecksForUpdates(true);
    EXPECT_EQ(fake.controller->automaticWrites, 2);
    EXPECT_EQ(spy.count(), 2);
    fake.manager.setAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(fake.manager.automaticallyChecksForUpdates());
}

TEST(UpdaterManager, OutcomesFromAnotherThreadChangeThePropertiesOnTheGuiThread) {
    FakeManager fake;
    std::atomic<bool> onGuiThread{true};
    QObject::connect(&fake.manager, &UpdaterManager::updateAvailableChanged, [&] {
        if (QThread::currentThread() != qApp->thread()) onGuiThread = false;
    });
    // The join makes sure both calls have returned. The assertion after it then shows the changes
    // were queued for the GUI thread rather than applied on the worker.
    std::thread([&] {
        fake.manager.didFindValidUpdate("2.0");
        fake.controller->observer(false);
    }).join();
    EXPECT_FALSE(fake.manager.updateAvailable()) << "changed on the worker's thread";
    ASSERT_TRUE(test::processEventsUntil([&] { return fake.manager.updateAvailable(); }));
    // The false from the worker's observer call also arrives only through the event loop.
    ASSERT_TRUE(test::processEventsUntil([&] { return !fake.manager.canCheckForUpdates(); }));
    EXPECT_EQ(fake.manager.availableVersion(), QStringLiteral("2.0"));
    EXPECT_TRUE(onGuiThread);
}

TEST(UpdateVersions, CompareAndFeedDocumentsTable) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> order;
    };
    const Case cases[] = {
        {"0.2.0", "0.1.0", 1}, {"0.1", "0.1.0", 0},   {"0.1.0", "0.10.0", -1}, {"10", "9", 1},
        {"1.2.3", "1.2.3", 0}, {"1.2.x", "1.2", std::nullopt}, {"", "1", std::nullopt}, {"1..2", "1", std::nullopt},
        {"-1", "1", std::nullopt},
    };
    // Missing parts count as zero ("0.1" equals "0.1.0") and parts compare as numbers (0.1.0 <
    // 0.10.0). Empty strings, empty parts, signs and non-digits give no order at all.
    for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;

    EXPECT_EQ(parseFeedDocument(R"({"version": "1.2.3"})"), "1.2.3");
    EXPECT_EQ(parseFeedDocument(R"({"version": " 2.0 ", "notes": "x"})"), "2.0");
    // The key is case-sensitive, the value must be a JSON string that parses as a version, and
    // surrounding spaces are trimmed (" 2.0 " gives "2.0").
    for (const char* bad : {"", "not json", "[]", R"({"version": 2})", R"({"Version": "1.0"})", R"({"version": "soon"})"}) {
        EXPECT_EQ(parseFeedDocument(bad), std::nullopt) << bad;
    }
}

/// The feed controller under a real manager, against a loopback feed.
class FeedFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler runs on the server's thread: status is atomic and body is read under the
        // mutex that serve writes it under.
        server.server().Get("/feed.json", [this](const httplib::Request&, httplib::Response& response) {
            ++requests;
            response.status = status.load();
            std::lock_guard lock(mutex);
            response.set_content(body, "application/json");
        });
        server.start();
    }

    void serve(int code, std::string document) {
        status = code;
        std::lock_guard lock(mutex);
        body = std::move(document);
    }

    std::unique_ptr<UpdaterManager> makeManager(std::string url, double now = 1e9) {
        // Captures this by reference, so the defaults pointer is read when the factory runs, not
        // when makeManager is called; url and the fixed clock value are copied.
        return std::make_unique<UpdaterManager>([&, url, now](UpdaterDelegate& delegate) {
            FeedUpdateController::Options options;
            options.feedURL = url;
            options.currentVersion = "0.5.0";
            options.defaults = defaults;
            options.now = [now] { return now; };
            auto made = std::make_unique<FeedUpdateController>(delegate, options);
            controller = made.get();
            return made;
        });
    }

    /// Runs one check to its end: the manager answers "can check" again once the outcome is in.
    void checkAndWait(UpdaterManager& manager) {
        // waitForCheck only covers the controller's work. The outcome is queued to the GUI thread,
        // so events are processed until the manager can check again.
        manager.checkForUpdates();
        controller->waitForCheck();
        ASSERT_TRUE(test::processEventsUntil([&] { return manager.canCheckForUpdates(); }));
    }

    test::LoopbackServer server;
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    FeedUpdateController* controller = nullptr;
    std::atomic<int> requests{0};
    std::atomic<int> status{200};
    std::mutex mutex;
    std::string body;
};

TEST_F(FeedFixture, OutcomesOfEachFeedAnswer) {
    // Automatic checks are turned off, so every request counted below comes from an explicit
    // checkAndWait.
    defaults->set(UpdateDefaultsKeys::automaticallyChecks, false);
    auto manager = makeManager(server.url("/feed.json"));
    EXPECT_TRUE(manager->canCheckForUpdates());
    struct Step {
        const char* name;
        int status;
        const char* body;
        bool available;
        const char* version;  // null: absent
    };
    // A failed check leaves what the last good one found.
    const Step steps[] = {
        {"newer", 200, R"({"version": "0.6.0"})", true, "0.6.0"},
        {"not found", 404, "missing", true, "0.6.0"},
        {"malformed body", 200, "<html>", true, "0.6.0"},
        {"same", 200, R"({"version": "0.5"})", false, nullptr},
        {"newer again", 200, R"({"version": "1.0.0"})", true, "1.0.0"},
        {"older", 200, R"({"version": "0.4.9"})", false, nullptr},
    };
    // Each step makes exactly one request, hence six in all. A 404 and an HTML body keep 0.6.0.
    // "0.5" equals the current 0.5.0 and clears it, as does the older 0.4.9.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        serve(step.status, step.body);
        checkAndWait(*manager);
        EXPECT_EQ(manager->updateAvailable(), step.available);
        if (step.version) {
            EXPECT_EQ(manager->availableVersion(), QString(step.version));
        } else {
            EXPECT_FALSE(manager->availableVersion().has_value());
        }
    }
    EXPECT_EQ(requests.load(), 6);
}

TEST_F(FeedFixture, OutcomeArrivesOnTheGuiThread) {
    defaults->set(UpdateDefaultsKeys::automaticallyChecks, false);
    auto manager = makeManager(server.url("/feed.json"));
    serve(200, R"({"version": "9.0"})");
    bool onGuiThread = false;
    QObject::connect(manager.get(), &UpdaterManager::availableVersionChanged,
                     [&] { onGuiThread = QThread::currentThread() == qApp->thread(); });
    QSignalSpy canCheck(manager.get(), &UpdaterManager::canCheckForUpdatesChanged);
    checkAndWait(*manager);
    EXPECT_TRUE(onGuiThread);
    // The manager reports false while the check runs and true when it ends, so there are at least
    // two emissions and the first is false.
    ASSERT_GE(canCheck.count(), 2);
    EXPECT_FALSE(canCheck.at(0).at(0).toBool()) << "no second check while one runs";
}

TEST_F(FeedFixture, PlainHttpToAnotherHostIsRefused) {
    // A plain http URL to a host other than the loopback is not accepted, so the manager reports
    // it cannot check, and a requested check finds nothing.
    auto manager = makeManager("http://example.invalid/feed.json");
    EXPECT_FALSE(controller->feedAccepted());
    EXPECT_FALSE(manager->canCheckForUpdates());
    manager->checkForUpdates();
    controller->waitForCheck();
    EXPECT_FALSE(manager->updateAvailable());
}

TEST_F(FeedFixture, AutomaticCheckOncePerDay) {
    serve(200, R"({"version": "0.5.0"})");
    struct Case {
        const char* name;
        std::optional<bool> automatic;
        std::optional<double> lastCheck;
        int expectedRequests;
    };
    const double now = 1e9;
    // With automatic checks unset or on, a check is made at construction when the last one is at
    // least a day old or lies in the future, as when the clock is set back. One an hour old, or
    // automatic checks turned off, means no request.
    const Case cases[] = {
        {"never checked", std::nullopt, std::nullopt, 1},
        {"checked a day ago", true, now - 86400, 1},
        {"checked an hour ago", true, now - 3600, 0},
        {"clock set back", true, now + 86400 * 3, 1},
        {"turned off", false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds fresh defaults before makeManager, since its factory reads the field
        // when the manager is constructed.
        defaults = std::make_shared<InMemoryUserDefaults>();
        if (c.automatic) defaults->set(UpdateDefaultsKeys::automaticallyChecks, *c.automatic);
        if (c.lastCheck) defaults->set(UpdateDefaultsKeys::lastCheckTime, *c.lastCheck);
        requests = 0;
        auto manager = makeManager(server.url("/feed.json"), now);
        // Returns once any check begun at construction has ended; for the zero-request cases it
        // has nothing to wait for.
        controller->waitForCheck();
        EXPECT_EQ(requests.load(), c.expectedRequests);
        if (c.expectedRequests) {
            // A check that was made stores the fixed clock's time as the last check.
            EXPECT_EQ(defaults->doubleValue(UpdateDefaultsKeys::lastCheckTime), now);
        }
    }
}

TEST(UpdateControllerChoice, NoFeedMeansNothingCanBeChecked) {
    // Only meaningful when no feed URL is compiled in; otherwise the first manager would get a
    // feed controller.
    if (!AppVersion::updateFeedURL().empty()) GTEST_SKIP() << "this build has a feed compiled in";
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    UpdaterManager manager([&](UpdaterDelegate& delegate) { return makeUpdateController(delegate, defaults, "0.1.0"); });
    EXPECT_FALSE(manager.canCheckForUpdates());
    manager.checkForUpdates();
    EXPECT_FALSE(manager.updateAvailable());
    // The preference is kept all the same, for when a feed is configured.
    manager.setAutomaticallyChecksForUpdates(false);
    // The controller that cannot check still writes the preference into the defaults.
    EXPECT_EQ(defaults->boolValue(UpdateDefaultsKeys::automaticallyChecks), false);

    // A feed URL in the defaults is enough for the factory to choose the feed controller; being
    // https, it is accepted, so checks are possible.
    defaults->set(UpdateDefaultsKeys::feedURL, std::string("https://updates.example.invalid/feed.json"));
    UpdaterControlling* made = nullptr;
    UpdaterManager withFeed([&](UpdaterDelegate& delegate) {
        auto controller = makeUpdateController(delegate, defaults, "0.1.0");
        made = controller.get();
        return controller;
    });
    EXPECT_NE(dynamic_cast<FeedUpdateController*>(made), nullptr);
    EXPECT_TRUE(withFeed.canCheckForUpdates());
}

}  // namespace
}  // namespace sorvano
