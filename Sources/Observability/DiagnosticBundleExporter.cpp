/*
 * Builds a diagnostic bundle from the event store. The newest rows of each event type are decoded,
 * every free-text field is passed through the redaction rule, and the device context and settings
 * are added. makeBundle is where this redaction happens; exportBundle and githubIssueURL both work
 * from a bundle it made. Crash payloads stay JSON text but are redacted string by string after
 * parsing. The issue-draft URL is built only from a repository address that passes a strict
 * absolute-URL check, and it carries the bundle's summary in its query.
 */
#include "Observability/DiagnosticBundleExporter.hpp"

#include <cctype>

#include "Observability/Redaction.hpp"
#include "Shared/Files.hpp"
#include "Shared/BoundedJson.hpp"
#include "Shared/TimeFormat.hpp"

namespace sorvano {
namespace {

// Every overload below funnels into this one rule.
std::string sanitize(const std::string& text) { return Redaction::sanitize(text); }

// Only the message and the data values are redacted; data keys, timestamp, category and level pass
// through unchanged.
Breadcrumb sanitize(Breadcrumb crumb) {
    crumb.message = sanitize(crumb.message);
    if (crumb.data) {
        for (auto& [key, value] : *crumb.data) value = sanitize(value);
    }
    return crumb;
}

// Breadcrumbs embedded in an error go through the breadcrumb overload, so they are redacted like
// stand-alone ones. Context keys and isFatal stay as stored.
ErrorEvent sanitize(ErrorEvent event) {
    event.errorDomain = sanitize(event.errorDomain);
    event.errorCode = sanitize(event.errorCode);
    event.message = sanitize(event.message);
    if (event.stackTrace) event.stackTrace = sanitize(*event.stackTrace);
    for (auto& crumb : event.breadcrumbs) crumb = sanitize(std::move(crumb));
    for (auto& [key, value] : event.context) value = sanitize(value);
    return event;
}

// Span ids, times, duration, status and tag keys are left as stored.
SpanEvent sanitize(SpanEvent span) {
    span.operationName = sanitize(span.operationName);
    for (auto& [key, value] : span.tags) value = sanitize(value);
    return span;
}

/// A crash payload stays JSON text in the bundle. Its strings are redacted in the parsed document,
/// so that an escape sequence next to a number or an address cannot hide it from the rule; text that
/// is not JSON is redacted as it stands.
std::string sanitizeCrashPayload(const std::string& payloadJSON) {
    try {
        // dump() gives compact JSON, so the text's layout differs from what was stored. An
        // exception from parsing, or from dumping a string that is not valid UTF-8, falls through
        // to the plain-text rule below.
        return Redaction::sanitizeStrings(parseBoundedJson(payloadJSON)).dump();
    } catch (const std::exception&) {
        return sanitize(payloadJSON);
    }
}

template <typename Record>
std::vector<Record> decodeAndSanitize(const std::vector<StoredEvent>& rows) {
    std::vector<Record> records;
    records.reserve(rows.size());
    for (const auto& row : rows) {
        // A row whose payload does not decode is dropped without notice, so a bundle may hold
        // fewer records than rows; row order is kept.
        if (auto record = decodeJSON<Record>(row.payloadJSON)) records.push_back(sanitize(std::move(*record)));
    }
    return records;
}

// ---- URLs -------------------------------------------------------------------------------------------

bool isURICharacter(char c) {
    // Allows letters, digits, the URI unreserved and reserved characters, and the percent sign. A
    // space, double quote or angle bracket rejects the whole URL.
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
    return allowed.find(c) != std::string_view::npos;
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

struct AbsoluteURL {
    std::string withoutQuery;  // scheme, authority and path
    std::optional<std::string> fragment;
};

/// Accepts "scheme://authority[/path][?query][#fragment]" made of URI characters only.
std::optional<AbsoluteURL> parseAbsoluteURL(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!isURICharacter(text[i])) return std::nullopt;
        // Each percent sign must be followed by two hex digits inside the text, so both "a%2" at
        // the end and "%zz" are refused.
        if (text[i] == '%' && (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))) {
            return std::nullopt;
        }
    }
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // The scheme runs up to the first colon. It starts with the letter checked above and continues
    // with letters, digits, "+", "-" or ".".
    for (size_t i = 1; i < colon; ++i) {
        char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    if (text.substr(colon + 1, 2) != "//") return std::nullopt;
    size_t authorityStart = colon + 3;
    size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = text.size();
    if (authorityEnd == authorityStart) return std::nullopt;

    AbsoluteURL url;
    size_t hash = text.find('#');
    std::string_view beforeFragment = text.substr(0, hash);
    if (hash != std::string_view::npos) url.fragment = std::string(text.substr(hash + 1));
    url.withoutQuery = std::string(beforeFragment.substr(0, beforeFragment.find('?')));
    return url;
}

/// Percent-encodes everything but the unreserved characters, so any text is a safe query value.
std::string encodeQueryComponent(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Only letters, digits and "-._~" pass. Every other byte becomes %XY from its high and low
        // nibbles: a space gives %20, a newline %0A and "&" %26, which keeps title and body inside
        // their own query items. Multi-byte UTF-8 is encoded byte by byte.
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xF]);
        }
    }
    return out;
}

}  // namespace

// Each field is one key: errors, spans and breadcrumbs use their record serialisers, crashes are
// plain strings, and settings become an object.
void to_json(nlohmann::json& j, const DiagnosticBundle& value) {
    j = nlohmann::json{{"exportedAt", value.exportedAt},
                       {"appVersion", value.appVersion},
                       {"buildNumber", value.buildNumber},
                       {"platform", value.platform},
                       {"osVersion", value.osVersion},
                       {"deviceModel", value.deviceModel},
                       {"errors", value.errors},
                       {"spans", value.spans},
                       {"crashes", value.crashes},
                       {"recentBreadcrumbs", value.recentBreadcrumbs},
                       {"settings", value.settings}};
}

// Every key is required, and a missing one makes at() throw, so a document lacking any field is
// not read.
void from_json(const nlohmann::json& j, DiagnosticBundle& value) {
    j.at("exportedAt").get_to(value.exportedAt);
    j.at("appVersion").get_to(value.appVersion);
    j.at("buildNumber").get_to(value.buildNumber);
    j.at("platform").get_to(value.platform);
    j.at("osVersion").get_to(value.osVersion);
    j.at("deviceModel").get_to(value.deviceModel);
    j.at("errors").get_to(value.errors);
    j.at("spans").get_to(value.spans);
    j.at("crashes").get_to(value.crashes);
    j.at("recentBreadcrumbs").get_to(value.recentBreadcrumbs);
    j.at("settings").get_to(value.settings);
}

DiagnosticBundleExporter::DiagnosticBundleExporter(std::shared_ptr<ObservabilityStoring> store,
                                                   ContextProvider contextProvider, const Clock& clock)
    : store_(std::move(store)), contextProvider_(std::move(contextProvider)), clock_(clock) {
    // An empty provider is replaced once here, so makeBundle can call contextProvider_ without
    // checking it.
    if (!contextProvider_) contextProvider_ = [] { return DeviceContext::current(); };
}

// The context is taken before the store is queried, and a failing query throws before anything is
// assembled.
DiagnosticBundle DiagnosticBundleExporter::makeBundle(const SettingsSnapshot& settings) const {
    DeviceContext context = contextProvider_();
    auto errorRows = store_->query(ObservabilityEventType::error, kErrorLimit);
    auto spanRows = store_->query(ObservabilityEventType::span, kSpanLimit);
    auto crashRows = store_->query(ObservabilityEventType::crash, kCrashLimit);
    auto breadcrumbRows = store_->query(ObservabilityEventType::breadcrumb, kBreadcrumbLimit);

    DiagnosticBundle bundle;
    bundle.errors = decodeAndSanitize<ErrorEvent>(errorRows);
    bundle.spans = decodeAndSanitize<SpanEvent>(spanRows);
    for (const auto& row : crashRows) bundle.crashes.push_back(sanitizeCrashPayload(row.payloadJSON));
    bundle.recentBreadcrumbs = decodeAndSanitize<Breadcrumb>(breadcrumbRows);
    // When no breadcrumb rows decode, the breadcrumbs carried inside the errors stand in. They are
    // joined in error order and cut to the last kBreadcrumbLimit: three errors with 60 each give
    // 180, and the first 80 are dropped. They are already redacted, having come from
    // bundle.errors.
    if (bundle.recentBreadcrumbs.empty()) {
        std::vector<Breadcrumb> carried;
        for (const auto& error : bundle.errors) carried.insert(carried.end(), error.breadcrumbs.begin(), error.breadcrumbs.end());
        size_t keep = std::min<size_t>(carried.size(), kBreadcrumbLimit);
        bundle.recentBreadcrumbs.assign(carried.end() - static_cast<std::ptrdiff_t>(keep), carried.end());
    }
    // Setting names are kept as given; only the values are redacted.
    for (const auto& [key, value] : settings) bundle.settings[key] = sanitize(value);
    // The export time comes from the injected clock.
    bundle.exportedAt = iso8601WithMilliseconds(clock_.now());
    bundle.appVersion = sanitize(context.appVersion);
    bundle.buildNumber = sanitize(context.buildNumber);
    bundle.platform = sanitize(context.platform);
    bundle.osVersion = sanitize(context.osVersion);
    bundle.deviceModel = sanitize(context.deviceModel);
    return bundle;
}

DiagnosticBundle DiagnosticBundleExporter::exportBundle(const std::filesystem::path& location,
                                                        const SettingsSnapshot& settings) const {
    // The returned bundle is the one that was encoded and written. If the write throws, the
    // exception propagates and no bundle is returned.
    DiagnosticBundle bundle = makeBundle(settings);
    writeFileAtomically(location, encodePretty(bundle));
    return bundle;
}

std::string DiagnosticBundleExporter::encodePretty(const DiagnosticBundle& bundle) {
    // Objects keep their keys in a sorted map, so every level comes out sorted. A malformed UTF-8
    // sequence in some stored text becomes U+FFFD rather than costing the user the whole report.
    return nlohmann::json(bundle).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Applies the same rule as the bundle's text fields, for text that never enters a bundle.
std::string DiagnosticBundleExporter::sanitizePath(std::string_view text) { return Redaction::sanitize(text); }

std::optional<std::string> DiagnosticBundleExporter::githubIssueURL(const DiagnosticBundle& bundle,
                                                                    std::string_view bundlePath,
                                                                    std::string_view repositoryURL) {
    auto url = parseAbsoluteURL(repositoryURL);
    if (!url) return std::nullopt;

    // Values come from the bundle as given; bundlePath is inserted as passed.
    std::string title = "Diagnostic Report - " + bundle.platform + " v" + bundle.appVersion;
    // Errors are newest first, so the top error is the domain and code of the most recent one, or
    // "none" when there are no errors.
    std::string topError =
        bundle.errors.empty() ? "none" : bundle.errors.front().errorDomain + "." + bundle.errors.front().errorCode;
    std::string body;
    body += "## Diagnostic Summary\n";
    body += "- Platform: " + bundle.platform + "\n";
    body += "- App Version: " + bundle.appVersion + " (" + bundle.buildNumber + ")\n";
    body += "- OS: " + bundle.osVersion + "\n";
    body += "- Device: " + bundle.deviceModel + "\n";
    body += "- Exported At: " + bundle.exportedAt + "\n";
    body += "- Errors: " + std::to_string(bundle.errors.size()) + "\n";
    body += "- Spans: " + std::to_string(bundle.spans.size()) + "\n";
    body += "- Breadcrumbs: " + std::to_string(bundle.recentBreadcrumbs.size()) + "\n";
    body += "- Top Error: " + topError + "\n";
    body += "- Local Bundle Path: " + std::string(bundlePath) + "\n";
    body += "\n";
    body += "Please attach or paste the diagnostic JSON from clipboard.";

    // Any query in the repository address is dropped and replaced by exactly title and body. The
    // fragment, already checked to hold only URI characters, is put back after them.
    std::string result = url->withoutQuery + "?title=" + encodeQueryComponent(title) +
                         "&body=" + encodeQueryComponent(body);
    if (url->fragment) result += "#" + *url->fragment;
    return result;
}

}  // namespace sorvano
