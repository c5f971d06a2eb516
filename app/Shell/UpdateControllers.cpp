/*
 * Compares dotted numeric versions and checks an update feed. makeUpdateController picks a
 * controller from the stored or the built-in feed address, and gives the null one when there is
 * neither. FeedUpdateController polls on a timer once startUpdater has run. Each check runs on a
 * worker thread that fetches, parses and compares, then reports to the delegate and the observer.
 * That thread and the controller share a State under its mutex, so the destructor can clear the
 * delegate and cancel while the thread is still finishing.
 */
#include "app/Shell/UpdateControllers.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "Net/Http.hpp"
#include "Shared/Environment.hpp"
#include "Shared/BoundedJson.hpp"
#include "Shared/Logger.hpp"
#include "app/Diagnostics/TelemetryUploader.hpp"
#include "app/Shell/AppVersion.hpp"

namespace sorvano {
namespace {

constexpr const char* kUpdaterLogTag = "Updater";

// Each dot-separated part must be 1 to 9 digits, so stoll cannot overflow. "1.2.10" gives {1, 2,
// 10}, while "1..2", "1.", "v1" and "1.2-beta" give nothing.
std::optional<std::vector<long long>> versionComponents(const std::string& text) {
    std::string trimmed = trimWhitespace(text);
    if (trimmed.empty()) return std::nullopt;
    std::vector<long long> parts;
    size_t start = 0;
    while (true) {
        size_t end = trimmed.find('.', start);
        std::string part = trimmed.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        parts.push_back(std::stoll(part));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

double wallClockNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

/// The feed's body, or absent (logged) when it cannot be fetched, is not a 2xx answer or is too large.
std::optional<std::string> fetchFeed(const std::string& url, const std::atomic<bool>& cancel) {
    // The transfer's own cancel flag is raised from the progress callback, either when the caller
    // cancels or once more than a feed document's worth of bytes has arrived.
    std::atomic<bool> stop{false};
    net::TransferOptions options;
    options.totalTimeoutSeconds = 30;
    options.lowSpeedTimeSeconds = 15;
    options.maxRedirects = 5;
    options.cancel = &stop;
    options.progress = [&](int64_t received, int64_t) {
        if (cancel.load() || received > static_cast<int64_t>(FeedUpdateController::kMaximumDocumentBytes)) {
            stop = true;
        }
    };
    try {
        net::HttpResponse response = net::get(url, options);
        if (response.statusCode / 100 != 2) {
            Log::error(kUpdaterLogTag, "Update check failed: HTTP " + std::to_string(response.statusCode) + " for " +
                                    net::displayURL(url));
            return std::nullopt;
        }
        // Checked again here, because the progress callback only asks the transfer to stop.
        if (response.body.size() > FeedUpdateController::kMaximumDocumentBytes) {
            Log::error(kUpdaterLogTag, "Update feed " + net::displayURL(url) + " sent more than a feed document");
            return std::nullopt;
        }
        return std::move(response.body);
    } catch (const net::NetError& error) {
        // A failure caused by cancelling is expected, so it is not logged.
        if (!cancel.load()) Log::error(kUpdaterLogTag, "Update check failed: " + std::string(error.what()));
        return std::nullopt;
    }
}

}  // namespace

bool storedAutomaticUpdateChecks(const UserDefaults& defaults) {
    // An unset key means checks are on.
    return defaults.boolValue(UpdateDefaultsKeys::automaticallyChecks).value_or(true);
}

std::optional<int> compareVersions(const std::string& a, const std::string& b) {
    auto left = versionComponents(a);
    auto right = versionComponents(b);
    if (!left || !right) return std::nullopt;
    // The shorter list is padded with zeros, so "1.2" equals "1.2.0". Vectors then compare element
    // by element, so {1, 10} is greater than {1, 9}.
    size_t count = std::max(left->size(), right->size());
    left->resize(count, 0);
    right->resize(count, 0);
    if (*left < *right) return -1;
    if (*left > *right) return 1;
    return 0;
}

std::optional<std::string> parseFeedDocument(const std::string& body) {
    auto document = parseBoundedJsonOrDiscard(body);
    if (!document.is_object()) return std::nullopt;
    auto found = document.find("version");
    if (found == document.end() || !found->is_string()) return std::nullopt;
    // Only a version string that versionComponents accepts is returned, so "1.4.0-rc1" is
    // rejected.
    std::string version = trimWhitespace(found->get<std::string>());
    if (!versionComponents(version)) return std::nullopt;
    return version;
}

// ---- NullUpdateController

NullUpdateController::NullUpdateController(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {}

void NullUpdateController::observeCanCheckForUpdates(CanCheckObserver observer) {
    // Reports at once that checking is never possible, and keeps no observer.
    if (observer) observer(false);
}

bool NullUpdateController::automaticallyChecksForUpdates() const { return storedAutomaticUpdateChecks(*defaults_); }

void NullUpdateController::setAutomaticallyChecksForUpdates(bool enabled) {
    defaults_->set(UpdateDefaultsKeys::automaticallyChecks, enabled);
}

// ---- FeedUpdateController

// Shared with the check's thread, which may still be finishing while the controller goes.
struct FeedUpdateController::State {
    std::mutex mutex;
    UpdaterDelegate* delegate = nullptr;
    CanCheckObserver observer;
    bool checking = false;
    std::atomic<bool> cancel{false};
};

FeedUpdateController::FeedUpdateController(UpdaterDelegate& delegate, Options options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
    if (!options_.now) options_.now = wallClockNow;
    state_->delegate = &delegate;
    // Decided once: with a refused feed no check ever runs, and observers are always told false.
    accepted_ = TelemetryUploader::isAcceptableEndpoint(options_.feedURL);
    if (!accepted_) {
        Log::error(kUpdaterLogTag, "Refusing update feed " + net::displayURL(options_.feedURL) +
                                ": only https, or http to this machine, is allowed");
    }
    // The timer only decides how often checkIfDue is consulted; the real spacing between checks
    // comes from kCheckIntervalSeconds and the stored time of the last check.
    schedule_.setInterval(options_.pollIntervalMs);
    connect(&schedule_, &QTimer::timeout, this, &FeedUpdateController::checkIfDue);
}

FeedUpdateController::~FeedUpdateController() {
    {
        std::lock_guard lock(state_->mutex);
        // Cleared under the mutex the worker takes before reporting, so a finishing check never
        // calls a delegate that is gone. The cancel flag then cuts the fetch short, and the join
        // waits for the worker to finish.
        state_->delegate = nullptr;
        state_->observer = nullptr;
    }
    state_->cancel = true;
    if (worker_.joinable()) worker_.join();
}

void FeedUpdateController::observeCanCheckForUpdates(CanCheckObserver observer) {
    bool canCheck;
    {
        std::lock_guard lock(state_->mutex);
        state_->observer = observer;
        canCheck = accepted_ && !state_->checking;
    }
    if (observer) observer(canCheck);
}

bool FeedUpdateController::automaticallyChecksForUpdates() const {
    return storedAutomaticUpdateChecks(*options_.defaults);
}

void FeedUpdateController::setAutomaticallyChecksForUpdates(bool enabled) {
    options_.defaults->set(UpdateDefaultsKeys::automaticallyChecks, enabled);
    // Before startUpdater, the setting is only stored. Afterwards, enabling it starts the timer
    // and checks at once if a check is due.
    if (!started_ || !accepted_) return;
    if (enabled) {
        schedule_.start();
        checkIfDue();
    } else {
        schedule_.stop();
    }
}

void FeedUpdateController::startUpdater() {
    started_ = true;
    if (!accepted_ || !automaticallyChecksForUpdates()) return;
    schedule_.start();
    checkIfDue();
}

void FeedUpdateController::checkIfDue() {
    if (!automaticallyChecksForUpdates()) return;
    // A missing time reads as 0, so the first check is due immediately.
    double last = options_.defaults->doubleValue(UpdateDefaultsKeys::lastCheckTime).value_or(0);
    double now = options_.now();
    // A last check in the future (a clock set back) does not postpone checks for good.
    if (now - last >= kCheckIntervalSeconds || last > now) checkForUpdates();
}

void FeedUpdateController::checkForUpdates() {
    if (!accepted_) return;
    {
        std::lock_guard lock(state_->mutex);
        // A check already in flight makes this call do nothing.
        if (state_->checking) return;
        state_->checking = true;
    }
    publishCanCheck();
    // checking was false, so any previous worker has already reported; the join only waits for its
    // last few steps.
    if (worker_.joinable()) worker_.join();  // the previous check, already finished
    // The time is stored before the fetch, so a failed check also waits a full interval before the
    // next one.
    options_.defaults->set(UpdateDefaultsKeys::lastCheckTime, options_.now());
    // The thread holds its own copies of the state pointer, the URL and the current version, and
    // never touches the controller itself.
    worker_ = std::thread([state = state_, url = options_.feedURL, current = options_.currentVersion] {
        std::optional<std::string> body = fetchFeed(url, state->cancel);
        std::optional<std::string> version;
        if (body) {
            version = parseFeedDocument(*body);
            if (!version) Log::error(kUpdaterLogTag, "Update feed " + net::displayURL(url) + " sent a malformed document");
        }
        std::lock_guard lock(state->mutex);
        state->checking = false;
        // The delegate and the observer are called on the worker thread while it holds the mutex.
        // After a failed fetch or a malformed feed, the delegate hears nothing, but the observer
        // is still told that checking is possible again.
        if (version && state->delegate) {
            auto order = compareVersions(*version, current);
            // An unreadable comparison or an equal version counts as no update: a feed saying
            // "1.2" against a current "1.2.0" gives 0.
            if (order && *order > 0) {
                Log::info(kUpdaterLogTag, "Version " + *version + " is available");
                state->delegate->didFindValidUpdate(*version);
            } else {
                state->delegate->didNotFindUpdate();
            }
        }
        if (state->observer) state->observer(true);
    });
}

void FeedUpdateController::waitForCheck() {
    // Blocks until the current check has reported.
    if (worker_.joinable()) worker_.join();
}

void FeedUpdateController::publishCanCheck() {
    std::lock_guard lock(state_->mutex);
    // Called as a check begins, while checking is true, so observers see false.
    if (state_->observer) state_->observer(accepted_ && !state_->checking);
}

std::unique_ptr<UpdaterControlling> makeUpdateController(UpdaterDelegate& delegate, std::shared_ptr<UserDefaults> defaults,
                                                         const std::string& currentVersion) {
    // A stored feed overrides the built-in one; a blank stored value falls back to the built-in
    // feed.
    std::string feed = trimWhitespace(defaults->stringValue(UpdateDefaultsKeys::feedURL).value_or(""));
    if (feed.empty()) feed = AppVersion::updateFeedURL();
    if (feed.empty()) return std::make_unique<NullUpdateController>(std::move(defaults));
    FeedUpdateController::Options options;
    options.feedURL = feed;
    options.currentVersion = currentVersion;
    options.defaults = std::move(defaults);
    return std::make_unique<FeedUpdateController>(delegate, std::move(options));
}

}  // namespace sorvano
