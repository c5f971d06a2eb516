#pragma once
// What the update manager needs of an update checker, so that the checker can be replaced in tests
// and by a build that has no update feed.

#include <functional>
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

}  // namespace sorvano
