/*
 * Uploads stored observability events in batches to one collector, keeping a (creation time, id)
 * cursor in the user defaults that marks the last event the collector accepted. Each batch reads
 * the events after the cursor, redacts them into one JSON body and posts it. Only a 2xx answer
 * moves the cursor, and the run goes on while more events remain. Core holds the state a run
 * needs: the uploader owns it, and the detached timer thread from start() holds it weakly.
 * isUploading, guarded by stateLock, lets only one run go at a time, whether it comes from the
 * timer or from a direct uploadBatch() call.
 */
#include "app/Diagnostics/TelemetryUploader.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "Net/Http.hpp"
#include "Observability/Redaction.hpp"
#include "Shared/Environment.hpp"
#include "Shared/Identifiers.hpp"
#include "Shared/BoundedJson.hpp"
#include "Shared/Logger.hpp"
#include "Shared/TimeFormat.hpp"

namespace sorvano {
namespace {

constexpr const char* kLogTag = "TelemetryUploader";
constexpr double kRequestTimeoutSeconds = 30;

bool isLoopbackHost(const std::string& host) {
    std::string lower = asciiLowercase(host);
    if (lower == "localhost" || lower == "[::1]") return true;
    in_addr address {};
    if (::inet_pton(AF_INET, lower.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

struct Cursor {
    double createdAt = 0;
    /// Absent for a cursor saved before ids were kept: every event of that instant counts as sent.
    std::optional<std::string> id;

    // True when the event lies strictly after the cursor in (creation time, id) order. At the
    // cursor's own instant, an event follows only if the cursor has an id and the event's id sorts
    // above it, so a cursor without an id treats its whole instant as sent.
    bool precedes(const StoredEvent& event) const {
        if (event.createdAt != createdAt) return event.createdAt > createdAt;
        return id && event.id > *id;
    }
};

bool before(const StoredEvent& a, const StoredEvent& b) {
    return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
}

}  // namespace

bool telemetryEnabled(const UserDefaults& defaults) { return defaults.boolValue(kTelemetryEnabledKey).value_or(true); }

std::string telemetryEndpointURL(const UserDefaults& defaults) {
    return defaults.stringValue(kTelemetryEndpointURLKey).value_or(kDefaultTelemetryEndpointURL);
}

struct TelemetryUploader::Core {
    struct BatchResult {
        int64_t accepted = 0;
        bool more = false;  // the store may hold further events after this batch
    };

    std::shared_ptr<ObservabilityStoring> store;
    std::shared_ptr<TelemetryURLSessionProtocol> session;
    std::string endpointURL;
    bool endpointAccepted = false;
    EnabledProvider enabled;
    std::shared_ptr<UserDefaults> defaults;
    const Clock* clock;

    std::mutex stateLock;
    bool isUploading = false;

    void uploadBatch() {
        if (!endpointAccepted || !enabled()) return;
        if (!beginUpload()) return;
        // Clears isUploading on every way out of the loop, including an exception thrown from
        // enabled() or from a batch.
        struct EndUpload {
            Core* core;
            ~EndUpload() { core->endUpload(); }
        } endUpload{this};
        // The switch is asked before every batch, so switching telemetry off stops a long run too.
        for (bool first = true;; first = false) {
            if (!first && !enabled()) return;
            BatchResult result = performSingleUpload();
            // A batch that sent nothing (an empty backlog or any failure) ends the run, so a
            // failing collector is tried again only at the next run, not in a tight loop.
            if (result.accepted == 0 || !result.more) return;
        }
    }

    bool beginUpload() {
        std::lock_guard lock(stateLock);
        if (isUploading) return false;
        isUploading = true;
        return true;
    }

    void endUpload() {
        std::lock_guard lock(stateLock);
        isUploading = false;
    }

    Cursor readCursor() const {
        Cursor cursor;
        cursor.createdAt = defaults->doubleValue(kTelemetryUploadCursorKey).value_or(0);
        // A stored time of 0 or less means there is no cursor yet. An id is read only beside a
        // real time, and if its key is absent the cursor treats that instant as fully sent.
        if (cursor.createdAt > 0) cursor.id = defaults->stringValue(kTelemetryUploadCursorIdKey);
        return cursor;
    }

    /// The next events after the cursor in (creation time, id) order, at most one batch. The store
    /// orders by creation time only and its limit may cut between events of one instant, so an
    /// instant that may continue past the rows read is left for the next batch.
    std::vector<StoredEvent> nextBatch(const Cursor& cursor, bool& more) const {
        // With an id, events at exactly the cursor's instant may still be unsent, so the bound is
        // moved down to the next smaller double to bring them into the rows read. Without an id,
        // the instant itself is the bound.
        double lowerBound = cursor.id ? std::nextafter(cursor.createdAt, -std::numeric_limits<double>::infinity())
                                      : cursor.createdAt;
        // Room for the cursor's own event, a full batch and one more to see past the batch's end.
        int64_t limit = kBatchSize + 2;
        for (;;) {
            std::vector<StoredEvent> rows = store->queryAfter(lowerBound, limit);
            bool complete = static_cast<int64_t>(rows.size()) < limit;
            std::vector<StoredEvent> candidates;
            for (auto& row : rows) {
                if (!cursor.precedes(row)) continue;
                // Example: 202 rows come back and the last 5 share one time t. Those 5 are dropped
                // here, because more rows at t may lie past the limit, and they are read in full
                // by a later pass.
                if (!complete && row.createdAt == rows.back().createdAt) continue;
                candidates.push_back(std::move(row));
            }
            // There are too few whole instants to fill a batch, so the query is repeated with
            // twice the limit (202, 404, 808 …) until a batch fills or the query comes back
            // complete, which also covers one instant that spans every read.
            if (!complete && static_cast<int64_t>(candidates.size()) < kBatchSize) {
                limit *= 2;
                continue;
            }
            // The store orders rows by time only, so ties are put in id order here and the last
            // element becomes the right new cursor.
            std::sort(candidates.begin(), candidates.end(), before);
            more = !complete || static_cast<int64_t>(candidates.size()) > kBatchSize;
            if (static_cast<int64_t>(candidates.size()) > kBatchSize) candidates.resize(kBatchSize);
            return candidates;
        }
    }

    // Every failure returns an empty result (accepted 0). That ends the run and leaves the cursor
    // where it was, so the same events are sent again next time.
    BatchResult performSingleUpload() {
        std::vector<StoredEvent> events;
        bool more = false;
        try {
            events = nextBatch(readCursor(), more);
        } catch (const std::exception& error) {
            Log::error(kLogTag, std::string("Store read failed: ") + error.what());
            return {};
        }
        if (events.empty()) return {};

        TelemetryRequest request;
        request.url = endpointURL;
        request.headers = {{"Content-Type", "application/json"}};
        request.timeoutSeconds = kRequestTimeoutSeconds;
        try {
            request.body = buildPayloadData(events);
        } catch (const std::exception& error) {
            Log::error(kLogTag, std::string("Payload encoding failed: ") + error.what());
            return {};
        }

        TelemetryResponse response;
        try {
            response = session->data(request);
        } catch (const std::exception& error) {
            Log::error(kLogTag, std::string("Upload failed: ") + error.what());
            return {};
        }
        if (!response.statusCode || *response.statusCode < 200 || *response.statusCode > 299) {
            Log::error(kLogTag, "Server returned non-2xx response");
            return {};
        }
        // The cursor moves only after a 2xx answer, and it moves to the newest event sent, which
        // is the last one after the sort.
        defaults->set(kTelemetryUploadCursorKey, events.back().createdAt);
        defaults->set(kTelemetryUploadCursorIdKey, events.back().id);
        return {static_cast<int64_t>(events.size()), more};
    }

    std::string buildPayloadData(const std::vector<StoredEvent>& events) {
        DeviceContext context = DeviceContext::current();
        nlohmann::json list = nlohmann::json::array();
        for (const auto& event : events) {
            // Redacted value by value in the parsed payload: redacting the raw text could split an
            // escape sequence or miss a path written with escaped slashes.
            nlohmann::json payload;
            try {
                // A payload that does not parse as bounded JSON is redacted as raw text instead of
                // being dropped.
                payload = Redaction::sanitizeStrings(parseBoundedJson(event.payloadJSON));
            } catch (const std::exception&) {
                payload = Redaction::sanitize(event.payloadJSON);
            }
            list.push_back({{"id", event.id},
                            {"timestamp", event.timestamp},
                            {"type", std::string(rawValue(event.type))},
                            {"payload", std::move(payload)}});
        }
        nlohmann::json body = {{"installId", installId()},
                               {"appVersion", context.appVersion},
                               {"buildNumber", context.buildNumber},
                               {"osVersion", context.osVersion},
                               {"platform", context.platform},
                               {"sentAt", iso8601WithMilliseconds(clock->now())},
                               {"events", std::move(list)}};
        return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    // The id is made once and kept in the defaults, so every upload from this installation carries
    // the same id; an empty stored value is replaced just like a missing one.
    std::string installId() {
        auto stored = defaults->stringValue(kTelemetryInstallIdKey);
        if (stored && !stored->empty()) return *stored;
        std::string fresh = makeUUID();
        defaults->set(kTelemetryInstallIdKey, fresh);
        return fresh;
    }
};

// One Timer is made per start(). The thread keeps its own reference, so the stopped flag stays
// readable after stop() drops the uploader's reference.
struct TelemetryUploader::Timer {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
};

TelemetryUploader::TelemetryUploader(std::shared_ptr<ObservabilityStoring> store,
                                     std::shared_ptr<TelemetryURLSessionProtocol> session, std::string endpointURL,
                                     EnabledProvider enabled, std::shared_ptr<UserDefaults> defaults)
    : TelemetryUploader(std::move(store), std::move(session), std::move(endpointURL), std::move(enabled),
                        std::move(defaults), Options{}) {}

TelemetryUploader::TelemetryUploader(std::shared_ptr<ObservabilityStoring> store,
                                     std::shared_ptr<TelemetryURLSessionProtocol> session, std::string endpointURL,
                                     EnabledProvider enabled, std::shared_ptr<UserDefaults> defaults, Options options)
    : core_(std::make_shared<Core>()), intervalSeconds_(options.intervalSeconds) {
    core_->store = std::move(store);
    core_->session = std::move(session);
    core_->endpointURL = std::move(endpointURL);
    core_->enabled = std::move(enabled);
    core_->defaults = std::move(defaults);
    core_->clock = options.clock;
    core_->endpointAccepted = isAcceptableEndpoint(core_->endpointURL);
    if (!core_->endpointAccepted) {
        Log::error(kLogTag, "Refusing endpoint " + net::displayURL(core_->endpointURL) +
                                ": only https, or http to this machine, is allowed; nothing will be sent");
    }
}

TelemetryUploader::~TelemetryUploader() { stop(); }

void TelemetryUploader::start() {
    stop();
    auto timer = std::make_shared<Timer>();
    timer_ = timer;
    std::weak_ptr<Core> weakCore = core_;
    auto interval = std::chrono::duration<double>(intervalSeconds_);
    // The thread holds the uploader's state weakly: once the uploader is gone a firing does nothing,
    // and a run that is still sending keeps what it needs until it ends.
    std::thread([weakCore, timer, interval] {
        auto fire = [&weakCore] {
            if (auto core = weakCore.lock()) core->uploadBatch();
        };
        fire();
        std::unique_lock lock(timer->mutex);
        // wait_for returns true only once stopped is set, which ends the thread; a timeout returns
        // false and fires another run. The lock is released during each run, so stop() never waits
        // on an upload.
        while (!timer->cv.wait_for(lock, interval, [&] { return timer->stopped; })) {
            lock.unlock();
            fire();
            lock.lock();
        }
    }).detach();
}

void TelemetryUploader::stop() {
    if (!timer_) return;
    {
        // The flag is set under the mutex, so the thread either sees it in its predicate check or
        // is already waiting and receives the notification.
        std::lock_guard lock(timer_->mutex);
        timer_->stopped = true;
    }
    timer_->cv.notify_all();
    timer_.reset();
}

void TelemetryUploader::uploadBatch() { core_->uploadBatch(); }

bool TelemetryUploader::isAcceptableEndpoint(const std::string& url) {
    // The URL is parsed with libcurl's URL API. The scheme is compared in lower case, and a URL
    // whose host is missing or empty is refused.
    CURLU* handle = curl_url();
    if (!handle) return false;
    bool accepted = false;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host) {
        std::string lowerScheme = asciiLowercase(scheme);
        accepted = lowerScheme == "https" || (lowerScheme == "http" && isLoopbackHost(host));
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(handle);
    return accepted;
}

}  // namespace sorvano
