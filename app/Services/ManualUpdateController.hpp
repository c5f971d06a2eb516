#pragma once
// An update checker answered by hand: the gallery's scenes and the tests of the windows set whether a
// check may start and count the checks asked for.

#include "Services/UpdaterControlling.hpp"

namespace sorvano {

class ManualUpdateController final : public UpdaterControlling {
public:
    explicit ManualUpdateController(bool canCheck = true) : canCheck_(canCheck) {}

    void observeCanCheckForUpdates(CanCheckObserver observer) override {
        observer_ = std::move(observer);
        if (observer_) observer_(canCheck_);
    }
    bool automaticallyChecksForUpdates() const override { return automatic_; }
    void setAutomaticallyChecksForUpdates(bool enabled) override { automatic_ = enabled; }
    void startUpdater() override {}
    void checkForUpdates() override { ++checks_; }

    /// Tells the manager whether a check may start now.
    void setCanCheck(bool canCheck) {
        canCheck_ = canCheck;
        if (observer_) observer_(canCheck);
    }
    int checks() const { return checks_; }

private:
    CanCheckObserver observer_;
    bool canCheck_;
    bool automatic_ = true;
    int checks_ = 0;
};

}  // namespace sorvano
