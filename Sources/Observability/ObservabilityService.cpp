/*
 * Routes every report through a shared Core. Breadcrumbs go into the in-memory trail and, when a
 * store exists, are also queued for writing. Errors and spans become an envelope plus a payload,
 * queued on the same serial queue; they go into the bounded FallbackRecords deques when there is
 * no store or the insert throws. Reads of recent errors and spans wait for the queue to go idle,
 * then query the store, and fall back to memory if the store throws. Spans ended through handles
 * reach the Core through a lazily created SpanTracer, which holds the Core only weakly.
 */
#include "Observability/ObservabilityService.hpp"

#include <cxxabi.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <typeinfo>

#include "Observability/BreadcrumbTrail.hpp"
#include "Observability/StackTrace.hpp"
#include "Shared/Clock.hpp"
#include "Shared/Environment.hpp"
#include "Shared/Identifiers.hpp"
#include "Shared/Logger.hpp"
#include "Shared/ReportableError.hpp"
#include "Shared/SerialQueue.hpp"
#include "Shared/TimeFormat.hpp"

namespace sorvano {

namespace {

// Errors and spans that could not be stored. Queued writes hold it weakly: once the service is gone,
// work still waiting in the queue stores nothing.
struct FallbackRecords {
    std::mutex lock;
    // Atomic rather than guarded by `lock`, so failedStoreWrites can read it on any thread while
    // queued writes increment it.
    std::atomic<int64_t> failedWrites{0};

    // Counts a write that did not land; the first one is logged, later ones only counted.
    void writeFailed(const char* what) {
        // fetch_add returns the previous count, so exactly one caller sees 0 even when several
        // failures race.
        if (failedWrites.fetch_add(1) == 0) Log::error("Observability", std::string("Writing to the event store failed: ") + what);
    }
    std::deque<ObservabilityService::ErrorRecord> errors;
    std::deque<ObservabilityService::SpanRecord> spans;

    // Pushes first, then trims from the front, so each deque keeps only the newest
    // maxFallbackRecords (200) entries; the 201st record evicts the oldest.
    template <typename Record>
    static void append(std::deque<Record>& list, Record record) {
        list.push_back(std::move(record));
        while (list.size() > static_cast<size_t>(ObservabilityService::maxFallbackRecords)) list.pop_front();
    }
    void add(ObservabilityService::ErrorRecord record) {
        std::lock_guard guard(lock);
        append(errors, std::move(record));
    }
    void add(ObservabilityService::SpanRecord record) {
        std::lock_guard guard(lock);
        append(spans, std::move(record));
    }

    template <typename Record>
    std::vector<Record> newest(const std::deque<Record>& list, int64_t limit) {
        std::lock_guard guard(lock);
        // A negative limit becomes 0, and a limit above the size becomes the size; with 5 records
        // and limit 3, the last 3 are returned, still oldest first.
        size_t count = std::min(list.size(), static_cast<size_t>(std::max<int64_t>(limit, 0)));
        return std::vector<Record>(list.end() - static_cast<std::ptrdiff_t>(count), list.end());
    }
};

template <typename Record>
constexpr ObservabilityEventType eventTypeOf() {
    // Every Record other than ErrorRecord maps to span; in this file only ErrorRecord and
    // SpanRecord are passed in.
    if constexpr (std::is_same_v<Record, ObservabilityService::ErrorRecord>)
        return ObservabilityEventType::error;
    else
        return ObservabilityEventType::span;
}

// typeid names are mangled and qualified; the classification wants the bare type name.
std::string unqualifiedTypeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                           &std::free);
    // If demangling fails, the raw mangled name is used and the prefix stripping below still runs
    // on it.
    std::string name = status == 0 && demangled ? demangled.get() : type.name();
    int depth = 0;
    size_t start = 0;
    // Tracks angle-bracket depth, so a "::" inside template arguments is ignored and start lands
    // after the last top-level "::"; for "a::B<c::D>" the result is "B<c::D>".
    for (size_t i = 0; i + 1 < name.size(); ++i) {
        if (name[i] == '<') ++depth;
        if (name[i] == '>') --depth;
        if (depth == 0 && name[i] == ':' && name[i + 1] == ':') start = i + 2;
    }
    return name.substr(start);
}

// Added to the store thread's current nice value, so writes run at a lower priority than the
// reporting threads.
constexpr int kStoreWriterNiceness = 5;

// Matched as substrings, in this order; the first match wins.
constexpr const char* kRecognisedDomains[] = {"CaptureError", "OnnxRuntimeError", "AIFormatterError"};

}  // namespace

// Owned through a shared_ptr so that the span tracer's callback can hold it weakly through
// weak_from_this.
struct ObservabilityService::Core : std::enable_shared_from_this<Core> {
    // Declared first, destroyed last: the queue drains after `fallback` is released, so pending
    // breadcrumb writes still land and pending error and span writes find the service gone.
    SerialQueue storeQueue{"com.sorvano.observability.store"};
    // Called once for each stored error, span or breadcrumb, on the reporting thread.
    ContextProvider contextProvider;
    BreadcrumbTrail breadcrumbTrail;
    std::shared_ptr<ObservabilityStoring> store;
    std::shared_ptr<FallbackRecords> fallback = std::make_shared<FallbackRecords>();
    std::mutex lock;  // guards spanTracer
    std::shared_ptr<SpanTracer> spanTracer;

    // The priority task is the first one queued, so it runs before any store write; it lowers the
    // priority of whichever thread runs it, found through gettid.
    Core(int capacity, std::shared_ptr<ObservabilityStoring> store, ContextProvider provider)
        : contextProvider(std::move(provider)), breadcrumbTrail(capacity), store(std::move(store)) {
        // Store writes are background work: they should yield to dictation, never compete with it.
        storeQueue.async([] {
            auto thread = static_cast<id_t>(::gettid());
            ::setpriority(PRIO_PROCESS, thread, ::getpriority(PRIO_PROCESS, thread) + kStoreWriterNiceness);
        });
    }

    template <typename Record>
    void record(Record record) {
        // Without a store, records go straight to memory and no failure is counted.
        if (!store) {
            fallback->add(std::move(record));
            return;
        }
        // The lambda is mutable so that the captured record can be moved into the fallback when
        // the insert throws.
        storeQueue.async([weakFallback = std::weak_ptr<FallbackRecords>(fallback), store = store,
                          record = std::move(record)]() mutable {
            auto fallback = weakFallback.lock();
            if (!fallback) return;
            try {
                // The payload reaches insert as nlohmann::json, through the payload type's
                // to_json.
                store->insert(eventTypeOf<Record>(), record.envelope, record.payload);
            } catch (const std::exception& error) {
                fallback->writeFailed(error.what());
                fallback->add(std::move(record));
            } catch (...) {
                fallback->writeFailed("unknown error");
                fallback->add(std::move(record));
            }
        });
    }

    void recordSpan(SpanEvent span) {
        // Every span gets a fresh envelope, with the device context as it stands when the span is
        // recorded.
        record(SpanRecord{ObservabilityEnvelope(ObservabilityEventType::span, contextProvider()), std::move(span)});
    }

    std::shared_ptr<SpanTracer> tracer() {
        std::lock_guard guard(lock);
        if (!spanTracer) {
            // Created once under `lock`. The callback holds the Core weakly, so the tracer never
            // keeps it alive, and a span reported after the Core is gone is dropped.
            spanTracer = std::make_shared<SpanTracer>([weakCore = weak_from_this()](const SpanEvent& span) {
                if (auto core = weakCore.lock()) core->recordSpan(span);
            });
        }
        return spanTracer;
    }

    template <typename Record, typename Payload>
    std::vector<Record> recent(std::deque<Record> FallbackRecords::*list, int64_t limit) {
        if (store) {
            try {
                // Waiting first means a record captured just before this call is already in the
                // store when the query runs.
                storeQueue.waitUntilIdle();
                std::vector<Record> records;
                for (const auto& row : store->query(eventTypeOf<Record>(), limit)) {
                    auto envelope = decodeJSON<ObservabilityEnvelope>(row.envelopeJSON);
                    auto payload = decodeJSON<Payload>(row.payloadJSON);
                    // Rows whose envelope or payload no longer decode are skipped, so fewer than
                    // `limit` records can come back.
                    if (envelope && payload) records.push_back(Record{std::move(*envelope), std::move(*payload)});
                }
                return records;
            } catch (...) {
                // The store cannot answer: memory is what there is.
            }
        }
        // Reached when there is no store or when any step above throws; memory is oldest first,
        // while the store answers newest first.
        return fallback->newest((*fallback).*list, limit);
    }
};

// make_shared is needed here, because weak_from_this in tracer() only works on an object owned by
// a shared_ptr.
ObservabilityService::ObservabilityService(int breadcrumbCapacity, std::shared_ptr<ObservabilityStoring> store,
                                           ContextProvider contextProvider)
    : core_(std::make_shared<Core>(breadcrumbCapacity, std::move(store), std::move(contextProvider))) {}

// Defined here, where Core is complete, because the header only declares Core.
ObservabilityService::~ObservabilityService() = default;

void ObservabilityService::addBreadcrumb(Breadcrumb::Category category, Breadcrumb::Level level,
                                         const std::string& message, const std::optional<ObservabilityTags>& data) {
    try {
        // The breadcrumb enters the trail before the store check, so the trail has it whether or
        // not it is ever written.
        Breadcrumb breadcrumb{iso8601(SystemClock::shared().now()), category, level, message, data};
        core_->breadcrumbTrail.add(breadcrumb);
        if (!core_->store) return;
        // The envelope is built now, on the reporting thread, as ContextProvider requires, not
        // later on the queue.
        ObservabilityEnvelope envelope(ObservabilityEventType::breadcrumb, core_->contextProvider());
        // Holds the store, not the service: breadcrumbs already reported are written regardless.
        core_->storeQueue.async([store = core_->store, fallback = core_->fallback, envelope = std::move(envelope),
                                 breadcrumb = std::move(breadcrumb)] {
            try {
                store->insert(ObservabilityEventType::breadcrumb, envelope, breadcrumb);
            } catch (const std::exception& error) {
                fallback->writeFailed(error.what());  // the breadcrumb stays in the trail
            } catch (...) {
                fallback->writeFailed("unknown error");
            }
        });
    } catch (...) {
        // Reporting never fails towards the reporter.
    }
}

void ObservabilityService::captureError(const std::exception& error, const ObservabilityTags& context, bool isFatal) {
    try {
        auto [domain, code, message] = classify(error);
        // The trail snapshot is taken at capture time, so breadcrumbs added later never appear in
        // this event.
        ErrorEvent event{std::move(domain), std::move(code), std::move(message), currentStackTrace(1), isFatal,
                         core_->breadcrumbTrail.snapshot(), context};
        core_->record(ErrorRecord{ObservabilityEnvelope(ObservabilityEventType::error, core_->contextProvider()),
                                  std::move(event)});
    } catch (...) {
    }
}

std::shared_ptr<SpanHandle> ObservabilityService::startSpan(const std::string& operationName,
                                                            const std::optional<std::string>& parentSpanId,
                                                            const ObservabilityTags& tags) {
    return core_->tracer()->startSpan(operationName, parentSpanId, tags);
}

void ObservabilityService::captureSpan(const std::string& operationName, double durationMs,
                                       const ObservabilityTags& tags, SpanStatus status,
                                       const std::optional<std::string>& parentSpanId) {
    try {
        // An infinite duration counts as none, like NaN: JSON has no number for it, and a stored
        // span that says null could never be read back.
        double duration = std::isfinite(durationMs) && durationMs >= 0 ? durationMs : 0;
        double end = SystemClock::shared().now();
        // An absurd duration must not reach back past what a calendar date can show.
        double start = std::max(end - duration / 1000.0, 0.0);
        // Each captured span gets a new UUID as its span id.
        core_->recordSpan(SpanEvent{makeUUID(), parentSpanId, operationName, iso8601WithMilliseconds(start),
                                    iso8601WithMilliseconds(end), duration, status, tags});
    } catch (...) {
    }
}

std::vector<ObservabilityService::ErrorRecord> ObservabilityService::recentErrorRecords(int64_t limit) {
    return core_->recent<ErrorRecord, ErrorEvent>(&FallbackRecords::errors, limit);
}

std::vector<ObservabilityService::SpanRecord> ObservabilityService::recentSpanRecords(int64_t limit) {
    return core_->recent<SpanRecord, SpanEvent>(&FallbackRecords::spans, limit);
}

std::vector<Breadcrumb> ObservabilityService::recentBreadcrumbs(int64_t limit) const {
    auto all = core_->breadcrumbTrail.snapshot();
    // Erasing from the front keeps the last `count` entries: limit 0 gives an empty vector, and a
    // limit above the size keeps everything.
    size_t count = std::min(all.size(), static_cast<size_t>(std::max<int64_t>(limit, 0)));
    all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(count));
    return all;
}

int64_t ObservabilityService::failedStoreWrites() const { return core_->fallback->failedWrites.load(); }

void ObservabilityService::clear() {
    if (auto store = core_->store) {
        // sync runs after the writes already queued, so nothing queued earlier is inserted after
        // deleteAll.
        core_->storeQueue.sync([&] {
            try {
                store->deleteAll();
            } catch (...) {
                // Memory is cleared all the same.
            }
        });
    }
    {
        // The failure counter is not reset; only the kept records are dropped.
        std::lock_guard guard(core_->fallback->lock);
        core_->fallback->errors.clear();
        core_->fallback->spans.clear();
    }
    core_->breadcrumbTrail.clear();
}

ObservabilityService::ErrorClassification ObservabilityService::classify(const std::exception& error) {
    std::string description = error.what();
    // For a ReportableError, the domain is matched against errorDomain, and the code comes from
    // errorCase through enumCaseName.
    if (const auto* reportable = dynamic_cast<const ReportableError*>(&error)) {
        for (const char* domain : kRecognisedDomains)
            if (reportable->errorDomain().find(domain) != std::string::npos)
                return {domain, enumCaseName(reportable->errorCase()), description};
        // An unrecognised ReportableError keeps its whole domain text as the code, not its case
        // name.
        return {"Uncaught", reportable->errorDomain(), description};
    }
    // For any other exception, the bare type name picks the domain, and the code is taken from the
    // what() text.
    std::string typeName = unqualifiedTypeName(typeid(error));
    for (const char* domain : kRecognisedDomains)
        if (typeName.find(domain) != std::string::npos) return {domain, enumCaseName(description), description};
    return {"Uncaught", typeName, description};
}

std::string ObservabilityService::enumCaseName(std::string_view description) {
    // The text is cut at the first '(' before the last '.' is searched, so dots inside arguments
    // are ignored; "a.b.c(d.e)" becomes "c".
    std::string_view text = description.substr(0, description.find('('));
    if (auto dot = text.rfind('.'); dot != std::string_view::npos) text = text.substr(dot + 1);
    // Quote characters are dropped anywhere in the remaining text; if nothing is left after
    // trimming, the result is "unknown".
    std::string unquoted;
    for (char c : text)
        if (c != '"') unquoted.push_back(c);
    auto trimmed = trimWhitespace(unquoted);
    return trimmed.empty() ? "unknown" : trimmed;
}

}  // namespace sorvano
