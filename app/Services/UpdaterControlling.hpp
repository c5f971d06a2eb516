#pragma once
// What the update manager needs of an update checker, so that the checker can be replaced in tests
// and by a build that has no update feed.

#include <functional>
#include <memory>
#include <string>

namespace sorvano {

/// Receives the outcome of a finished check, on whatever thread the checker finishes on.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual void didFindValidUpdate(const std::string& displayVersion) = 0;
    virtual void didNotFindUpdate() = 0;
};

class UpdaterControlling {
public:
    using CanCheckObserver = std::function<void(bool)>;

    virtual ~UpdaterControlling() = default;
    /// Calls `observer` at once with whether a check may start now, then on every change (possibly
    /// from a worker thread). A later call replaces the observer.
    virtual void observeCanCheckForUpdates(CanCheckObserver observer) = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool enabled) = 0;
    virtual void startUpdater() = 0;
    /// A check the user asked for.
    virtual void checkForUpdates() = 0;
};

/// A checker that finds nothing by itself and counts the checks asked of it; tests and the gallery
/// report outcomes through the manager's delegate interface.
class ScriptedUpdateController final : public UpdaterControlling {
public:
    struct Record {
        int checks = 0;
        bool automaticallyChecks = true;
    };
    explicit ScriptedUpdateController(std::shared_ptr<Record> record = std::make_shared<Record>())
        : record_(std::move(record)) {}
    void observeCanCheckForUpdates(CanCheckObserver observer) override {
        if (observer) observer(true);
    }
    bool automaticallyChecksForUpdates() const override { return record_->automaticallyChecks; }
    void setAutomaticallyChecksForUpdates(bool enabled) override { record_->automaticallyChecks = enabled; }
    void startUpdater() override {}
    void checkForUpdates() override { ++record_->checks; }

private:
    std::shared_ptr<Record> record_;
};

}  // namespace sorvano
