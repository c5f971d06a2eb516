#pragma once
// The setup window on a manual clock over the real application state and settings manager (on a
// settings file in a temporary config folder), a scripted model service, scripted permissions and an
// activation spy.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <atomic>
#include <memory>
#include <string>

#include "Coordinator/AppState.hpp"
#include "FakeFormatterAvailability.hpp"
#include "FakeModelManager.hpp"
#include "Services/PermissionManager.hpp"
#include "Settings/QSettingsUserDefaults.hpp"
#include "Settings/SettingsManager.hpp"
#include "TestSupport.hpp"
#include "Views/AnimationClock.hpp"
#include "Views/Setup/FormatterAutoDownloadSection.hpp"
#include "Views/Setup/ModelDownloadSection.hpp"
#include "Views/Setup/OnboardingView.hpp"
#include "Views/Setup/PermissionRow.hpp"
#include "Views/Setup/SetupPermissions.hpp"

namespace sorvano::test {

/// What the desktop answers, set by the test; read on the pool thread the window reads it from.
struct FakePermissions {
    std::atomic<MicrophoneAuthorizationStatus> microphone{MicrophoneAuthorizationStatus::notDetermined};
    std::atomic<bool> accessibility{false};
    /// The answer of the desktop when it is asked for the microphone.
    std::atomic<bool> grantsMicrophone{true};
    std::atomic<int> accessibilityPrompts{0};
    std::atomic<int> soundSettingsOpened{0};
    std::atomic<int> reads{0};

    std::shared_ptr<PermissionManager> manager() {
        return std::make_shared<PermissionManager>(
            [this] {
                ++reads;
                return microphone.load();
            },
            [this](std::function<void(bool)> done) { done(grantsMicrophone.load()); },
            [this] { ++soundSettingsOpened; },
            [this] { return accessibility.load(); }, [this] { ++accessibilityPrompts; });
    }
};

struct SetupRig {
    TempDir dir;
    ManualAnimationClock clock;
    std::shared_ptr<QSettingsUserDefaults> defaults =
        std::make_shared<QSettingsUserDefaults>(dir / "config" / "Sorvano" / "Sorvano.conf");
    std::shared_ptr<AppState> appState = std::make_shared<AppState>();
    std::shared_ptr<FakeModelManager> models = std::make_shared<FakeModelManager>();
    FakePermissions permissions;
    std::shared_ptr<PermissionManager> permissionManager = permissions.manager();
    std::shared_ptr<SettingsManager> settings = std::make_shared<SettingsManager>(defaults, EnvironmentMap{});
    std::shared_ptr<FakeFormatterAvailability> availability = std::make_shared<FakeFormatterAvailability>();
    int activations = 0;
    int completions = 0;
    std::unique_ptr<OnboardingView> view;

    const std::string speech = ModelDownloadSection::speechModelId;

    /// Builds the window and shows it; the model flags of the state are the scripted manager's.
    OnboardingView& open() {
        OnboardingViewOptions options;
        options.clock = &clock;
        options.formatterAvailability = availability;
        options.activate = [this] { ++activations; };
        view = std::make_unique<OnboardingView>(appState, models, permissionManager, settings,
                                                [this] { ++completions; }, options);
        view->resize(480, 580);
        view->show();
        pump();
        return *view;
    }

    void pump() {
        for (int pass = 0; pass < 4; ++pass) QCoreApplication::processEvents();
    }
    void advance(double seconds) {
        pump();
        clock.advance(seconds);
        pump();
    }
    /// One poll tick and the read it starts, applied.
    void tick() {
        QSignalSpy read(&view->permissions(), &SetupPermissions::permissionsRead);
        clock.advance(SetupPermissions::pollInterval);
        ASSERT_TRUE(read.count() > 0 || read.wait(10000)) << "the poll's read never came back";
        pump();
    }

    ModelDownloadSection& speechSection() { return *view->speechSection(); }
    FormatterAutoDownloadSection& formatterSection() { return *view->formatterSection(); }
    std::shared_ptr<ModelDownloadJob> lastJob() { return models->jobs.empty() ? nullptr : models->jobs.back(); }
    int jobsFor(const std::string& id) const {
        int count = 0;
        for (const auto& job : models->jobs) count += job->modelId() == id;
        return count;
    }
    bool cancelledDownload(const std::string& id) const {
        return std::count(models->cancelled.begin(), models->cancelled.end(), id) > 0;
    }
};

}  // namespace sorvano::test

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE
