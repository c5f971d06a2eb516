#pragma once
// The two update checkers: one for builds without an update feed (nothing can be checked; Debian
// packages update through apt), and one that reads a small JSON document, {"version": "1.2.3"}, from
// the configured feed address and compares it with the running version. Neither installs anything.

#include <QObject>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Shared/UserDefaults.hpp"
#include "Services/UpdaterControlling.hpp"

namespace sorvano {

struct UpdateDefaultsKeys {
    static constexpr const char* automaticallyChecks = "sorvano.updates.automaticallyChecks";
    static constexpr const char* lastCheckTime = "sorvano.updates.lastCheckTime";
    static constexpr const char* feedURL = "sorvano.updates.feedURL";
};

/// The automatic-check preference as stored (on unless the user turned it off).
bool storedAutomaticUpdateChecks(const UserDefaults& defaults);

/// Compares dotted decimal versions ("1.2" equals "1.2.0"); absent when either is not one.
std::optional<int> compareVersions(const std::string& a, const std::string& b);

/// The version named by a feed document, or absent when the body is not {"version": "<dotted digits>"}.
std::optional<std::string> parseFeedDocument(const std::string& body);

class NullUpdateController final : public UpdaterControlling {
public:
    explicit NullUpdateController(std::shared_ptr<UserDefaults> defaults);
    void observeCanCheckForUpdates(CanCheckObserver observer) override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool enabled) override;
    void startUpdater() override {}
    void checkForUpdates() override {}

private:
    std::shared_ptr<UserDefaults> defaults_;
};

class FeedUpdateController final : public QObject, public UpdaterControlling {
    Q_OBJECT
public:
    struct Options {
        std::string feedURL;
        std::string currentVersion;
        std::shared_ptr<UserDefaults> defaults;
        /// Seconds since the epoch; the wall clock by default.
        std::function<double()> now;
        /// How often the automatic schedule looks whether a day has passed since the last check.
        int pollIntervalMs = 60 * 60 * 1000;
    };
    static constexpr double kCheckIntervalSeconds = 24 * 60 * 60;
    static constexpr size_t kMaximumDocumentBytes = 64 * 1024;

    /// The delegate must outlive the controller. A feed that is neither https nor plain http to this
    /// machine is refused: nothing can be checked.
    FeedUpdateController(UpdaterDelegate& delegate, Options options);
    /// Stops a running check and waits for its thread.
    ~FeedUpdateController() override;

    void observeCanCheckForUpdates(CanCheckObserver observer) override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool enabled) override;
    void startUpdater() override;
    void checkForUpdates() override;

    bool feedAccepted() const { return accepted_; }
    /// Waits for a check in progress (tests and shutdown).
    void waitForCheck();

private:
    struct State;
    void checkIfDue();
    void publishCanCheck();

    Options options_;
    bool accepted_;
    bool started_ = false;
    std::shared_ptr<State> state_;
    std::thread worker_;
    QTimer schedule_;
};

/// The checker for this build: the feed controller when a feed address is set (the user-defaults key
/// first, then the address compiled in), else the null one.
std::unique_ptr<UpdaterControlling> makeUpdateController(UpdaterDelegate& delegate, std::shared_ptr<UserDefaults> defaults,
                                                         const std::string& currentVersion);

}  // namespace sorvano
