/*
 * Tests the exporter that reads stored observability rows, redacts them and gathers them into a
 * DiagnosticBundle, and the static helper that turns a bundle into an issue-draft URL. The fixture
 * tests insert typed rows through StoreFixture, then call makeBundle or exportBundle and check
 * list caps and order, redaction of messages, tags, crash text and settings, and the written
 * file's key order, mode and replacement. The URL tests check the title and body query items, how
 * a tracker's own query and fragment are handled, which tracker strings are refused, and that long
 * texts stay whole.
 */
#include "Observability/DiagnosticBundleExporter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "IssueURL.hpp"
#include "Observability/Redaction.hpp"
#include "Shared/Files.hpp"
#include "StoreFixture.hpp"

namespace sorvano {
namespace {

using test::StoreFixture;

// Fixed device values make the version, platform and device fields predictable; the exporter is
// given the function itself as its context provider.
DeviceContext fixedContext() { return DeviceContext{"2.1", "88", "Linux", "Debian GNU/Linux 12", "Box 9", "de_DE"}; }

// The fixture is declared before the exporter so it is built first; the exporter's initializer
// reads fixture.store and fixture.clock.
class DiagnosticBundleTest : public ::testing::Test {
protected:
    StoreFixture fixture;
    DiagnosticBundleExporter exporter{fixture.store, fixedContext, fixture.clock};
    // Paths built under this folder should come out of redaction starting with "~".
    std::string home = Redaction::currentHomeFolder();
};

TEST_F(DiagnosticBundleTest, EmptyStoreGivesAnEmptyBundleAndANoneSummary) {
    DiagnosticBundle bundle = exporter.makeBundle({});
    EXPECT_TRUE(bundle.errors.empty());
    EXPECT_TRUE(bundle.spans.empty());
    EXPECT_TRUE(bundle.crashes.empty());
    EXPECT_TRUE(bundle.recentBreadcrumbs.empty());
    // exportedAt is the fixture clock's time written as UTC with milliseconds.
    EXPECT_EQ(bundle.exportedAt, "2026-05-28T20:26:40.000Z");
    EXPECT_EQ(bundle.appVersion, "2.1");
    EXPECT_EQ(bundle.deviceModel, "Box 9");

    // The static helper takes the bundle, the path to show in the body and the tracker URL, and
    // returns an empty optional when it cannot build a URL.
    auto url = DiagnosticBundleExporter::githubIssueURL(bundle, "~/x.json", "https://tracker.test/o/r/issues/new");
    ASSERT_TRUE(url);
    auto items = test::queryItems(*url);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].second, "Diagnostic Report - Linux v2.1");
    // With no errors the body still lists the count as 0 and names the top error as none.
    EXPECT_NE(items[1].second.find("\n- Errors: 0\n"), std::string::npos);
    EXPECT_NE(items[1].second.find("\n- Top Error: none\n"), std::string::npos);
}

// Built from a store alone, the exporter falls back to "unknown" for both versions while the
// platform is still filled in.
TEST_F(DiagnosticBundleTest, WithoutAProviderTheVersionsAreUnknown) {
    DiagnosticBundleExporter plain(fixture.store);
    DiagnosticBundle bundle = plain.makeBundle({});
    EXPECT_EQ(bundle.appVersion, "unknown");
    EXPECT_EQ(bundle.buildNumber, "unknown");
    EXPECT_EQ(bundle.platform, "Linux");
}

TEST_F(DiagnosticBundleTest, EverythingLeavingTheStoreIsRedactedAndKeysAreKept) {
    std::string path = home + "/Music/take.wav";
    // The data tag's value is an address and is redacted, but its key, though also an address, is
    // kept.
    fixture.insert(ObservabilityEventType::breadcrumb,
                   StoreFixture::crumb("opened " + path, ObservabilityTags{{"who@x.io", "me@x.io"}}));
    // Both number spellings, with dashes and with spaces, become the same marker.
    fixture.insert(ObservabilityEventType::error,
                   StoreFixture::error("engineNotRunning", "call 123-45-6789",
                                       {StoreFixture::crumb("mail a@b.io")}, {{"file", path}, {"n", "123 45 6789"}}));
    // The numeric "audioSamples" tag value survives unredacted, as checked below, while the path
    // tag is shortened.
    fixture.insert(ObservabilityEventType::span,
                   StoreFixture::span("op for a@b.io", 3, {{"path", path}, {"audioSamples", "1234567890"}}));
    // A crash payload is kept as text; the number after the escaped line break is still found.
    fixture.insert(ObservabilityEventType::crash,
                   nlohmann::json{{"signal", "SIGSEGV"}, {"stackTrace", "at " + path + "\n123456789"},
                                  {"lastBreadcrumbs", nlohmann::json::array()}});

    // Settings pass through the same redaction: the address is replaced, the decimal is left
    // alone.
    DiagnosticBundle bundle = exporter.makeBundle({{"selectedModelId", "x@y.com"}, {"vadSensitivity", "0.50"}});

    ASSERT_EQ(bundle.recentBreadcrumbs.size(), 1u);
    EXPECT_EQ(bundle.recentBreadcrumbs[0].message, "opened ~/Music/take.wav");
    EXPECT_EQ(*bundle.recentBreadcrumbs[0].data, (ObservabilityTags{{"who@x.io", "[REDACTED_EMAIL]"}}));
    ASSERT_EQ(bundle.errors.size(), 1u);
    const ErrorEvent& error = bundle.errors[0];
    EXPECT_EQ(error.message, "call [REDACTED_NUMBER]");
    EXPECT_EQ(error.breadcrumbs[0].message, "mail [REDACTED_EMAIL]");
    EXPECT_EQ(error.context, (ObservabilityTags{{"file", "~/Music/take.wav"}, {"n", "[REDACTED_NUMBER]"}}));
    // The stack trace from the fixture error contains nothing to redact and comes through
    // unchanged.
    EXPECT_EQ(error.stackTrace, "frame 0\nframe 1");
    ASSERT_EQ(bundle.spans.size(), 1u);
    EXPECT_EQ(bundle.spans[0].operationName, "op for [REDACTED_EMAIL]");
    // Tags compare as an ordered map, so "audioSamples" sorts before "path".
    EXPECT_EQ(bundle.spans[0].tags, (ObservabilityTags{{"audioSamples", "1234567890"}, {"path", "~/Music/take.wav"}}));
    EXPECT_EQ(bundle.spans[0].spanId, "11111111-2222-4333-8444-555555555555");
    ASSERT_EQ(bundle.crashes.size(), 1u);
    // Crash entries are stored as JSON text, so they are parsed before a field is read.
    auto crash = nlohmann::json::parse(bundle.crashes[0]);
    EXPECT_EQ(crash["stackTrace"], "at ~/Music/take.wav\n[REDACTED_NUMBER]");
    EXPECT_EQ(bundle.settings, (SettingsSnapshot{{"selectedModelId", "[REDACTED_EMAIL]"}, {"vadSensitivity", "0.50"}}));
}

// Caps are 500 errors, 1000 spans, 100 crashes and 100 breadcrumbs, each taken from the newest
// rows.
TEST_F(DiagnosticBundleTest, LimitsOrderAndUndecodableRows) {
    for (int i = 0; i < 501; ++i) fixture.insert(ObservabilityEventType::error, StoreFixture::error("e" + std::to_string(i), "m"));
    for (int i = 0; i < 1001; ++i) fixture.insert(ObservabilityEventType::span, StoreFixture::span("s" + std::to_string(i), i));
    for (int i = 0; i < 101; ++i) fixture.insert(ObservabilityEventType::crash, nlohmann::json{{"signal", std::to_string(i)}});
    for (int i = 0; i < 150; ++i) fixture.insert(ObservabilityEventType::breadcrumb, StoreFixture::crumb("b" + std::to_string(i)));
    // Rows that are not records of their type are left out; crash rows are never decoded.
    fixture.insert(ObservabilityEventType::error, nlohmann::json{{"unexpected", true}});
    // As the newest crash it is the first of the 100 kept, which pushes signals 0 and 1 out.
    fixture.insert(ObservabilityEventType::crash, "not an object");

    DiagnosticBundle bundle = exporter.makeBundle({});
    ASSERT_EQ(bundle.errors.size(), 499u);  // the newest 500 rows, one of them unreadable
    EXPECT_EQ(bundle.errors.front().errorCode, "e500");
    EXPECT_EQ(bundle.errors.back().errorCode, "e2");
    ASSERT_EQ(bundle.spans.size(), 1000u);
    EXPECT_EQ(bundle.spans.front().operationName, "s1000");
    EXPECT_EQ(bundle.spans.back().operationName, "s1");
    ASSERT_EQ(bundle.crashes.size(), 100u);
    // The raw row is a JSON string, so its text keeps the quotes.
    EXPECT_EQ(bundle.crashes.front(), "\"not an object\"");
    EXPECT_EQ(bundle.crashes.back(), R"({"signal":"2"})");
    ASSERT_EQ(bundle.recentBreadcrumbs.size(), 100u);
    EXPECT_EQ(bundle.recentBreadcrumbs.front().message, "b149");  // newest first, as queried
    EXPECT_EQ(bundle.recentBreadcrumbs.back().message, "b50");
}

// Two errors carry 60 breadcrumbs each and no breadcrumb rows exist, so the fallback path is
// taken.
TEST_F(DiagnosticBundleTest, WithoutStoredBreadcrumbsTheLastHundredCarriedByErrorsAreUsed) {
    auto crumbs = [](const std::string& prefix) {
        std::vector<Breadcrumb> list;
        for (int i = 0; i < 60; ++i) list.push_back(StoreFixture::crumb(prefix + std::to_string(i)));
        return list;
    };
    fixture.insert(ObservabilityEventType::error, StoreFixture::error("old", "m", crumbs("old")));
    fixture.insert(ObservabilityEventType::error, StoreFixture::error("new", "m", crumbs("new")));

    DiagnosticBundle bundle = exporter.makeBundle({});
    // Concatenated newest error first (new0..new59, old0..old59); the last 100 remain.
    ASSERT_EQ(bundle.recentBreadcrumbs.size(), 100u);
    // 120 concatenated minus 100 kept drops the first 20, new0 to new19.
    EXPECT_EQ(bundle.recentBreadcrumbs.front().message, "new20");
    EXPECT_EQ(bundle.recentBreadcrumbs[39].message, "new59");
    EXPECT_EQ(bundle.recentBreadcrumbs[40].message, "old0");
    EXPECT_EQ(bundle.recentBreadcrumbs.back().message, "old59");
}

// Both the top-level keys and nested keys are written in sorted order with two-space indentation.
TEST_F(DiagnosticBundleTest, ExportWritesSortedPrettyJsonThatRoundTrips) {
    fixture.insert(ObservabilityEventType::breadcrumb, StoreFixture::crumb("no data"));
    fixture.insert(ObservabilityEventType::span, StoreFixture::span("asr.batchTranscribe", 12.5));
    fs::path file = fixture.dir() / "out" / "bundle.json";
    fs::create_directories(file.parent_path());

    DiagnosticBundle written = exporter.exportBundle(file, {{"b", "2"}, {"a", "1"}});
    std::string text = *readWholeFile(file);
    std::vector<size_t> positions;
    for (const char* key : {"appVersion", "buildNumber", "crashes", "deviceModel", "errors", "exportedAt", "osVersion",
                            "platform", "recentBreadcrumbs", "settings", "spans"}) {
        // A newline plus exactly two spaces before the key marks it as top-level rather than
        // nested.
        positions.push_back(text.find(std::string("\n  \"") + key + "\": "));
        ASSERT_NE(positions.back(), std::string::npos) << key << " missing or not at the top level:\n" << text;
    }
    // Ascending positions prove the top-level keys appear alphabetically.
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;
    // Inside a span too, durationMs is written before operationName.
    EXPECT_LT(text.find("\"durationMs\""), text.find("\"operationName\""));
    EXPECT_EQ(text.find("\"data\""), std::string::npos);  // a breadcrumb without data has no data key
    // Parsing the file back must give exactly the bundle the call returned.
    EXPECT_EQ(nlohmann::json::parse(text).get<DiagnosticBundle>(), written);

    struct stat info {};
    ::stat(file.c_str(), &info);
    // The file is readable and writable only by its owner.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A second export replaces the file completely.
    fixture.store->deleteAll();
    DiagnosticBundle second = exporter.exportBundle(file, {});
    EXPECT_EQ(nlohmann::json::parse(*readWholeFile(file)).get<DiagnosticBundle>(), second);
    EXPECT_TRUE(second.spans.empty());
}

// The store is broken before export, so the query fails before anything is written.
TEST_F(DiagnosticBundleTest, AFailingStoreWritesNothingAndKeepsTheEarlierFile) {
    fs::path file = fixture.dir() / "bundle.json";
    writeFileAtomically(file, "earlier");
    fixture.executeSQL("DROP TABLE events;");
    try {
        exporter.exportBundle(file, {});
        FAIL() << "expected the store's error";
    } catch (const ObservabilityStoreError& error) {
        // The store's error carries the SQLite message through.
        EXPECT_NE(std::string(error.what()).find("no such table: events"), std::string::npos) << error.what();
    }
    EXPECT_EQ(*readWholeFile(file), "earlier");
    // A missing parent folder is not created; the export throws instead.
    EXPECT_THROW(exporter.exportBundle(fixture.dir() / "missing" / "b.json", {}), std::exception);
}

// The bundle is built by hand so every summary line has a known value.
TEST(IssueDraftURLTest, TitleBodyAndExactlyTwoItems) {
    DiagnosticBundle bundle;
    bundle.exportedAt = "2026-03-01T09:15:42.120Z";
    bundle.appVersion = "unknown";
    bundle.buildNumber = "unknown";
    bundle.platform = "Linux";
    bundle.osVersion = "Debian GNU/Linux 12 (bookworm)";
    bundle.deviceModel = "Standard PC & Co";
    bundle.errors = {StoreFixture::error("engineNotRunning", "newest"), StoreFixture::error("other", "older")};
    bundle.spans = {StoreFixture::span("a", 1)};
    bundle.recentBreadcrumbs = {StoreFixture::crumb("x"), StoreFixture::crumb("y"), StoreFixture::crumb("z")};
    bundle.crashes = {"{}"};

    // The top error is the first error in the list, written as its domain and code joined by a
    // dot.
    const char* expectedBody =
        "## Diagnostic Summary\n"
        "- Platform: Linux\n"
        "- App Version: unknown (unknown)\n"
        "- OS: Debian GNU/Linux 12 (bookworm)\n"
        "- Device: Standard PC & Co\n"
        "- Exported At: 2026-03-01T09:15:42.120Z\n"
        "- Errors: 2\n"
        "- Spans: 1\n"
        "- Breadcrumbs: 3\n"
        "- Top Error: CaptureError.engineNotRunning\n"
        "- Local Bundle Path: ~/drafts/a b&c=d.json\n"
        "\n"
        "Please attach or paste the diagnostic JSON from clipboard.";

    // Every tracker form must give the same two items: any query of its own is replaced by title
    // and body.
    for (const char* tracker : {"https://tracker.test/o/r/issues/new", "https://tracker.test/o/r/issues/new?labels=bug&x=1",
                                "https://tracker.test:8443/o/r/issues/new?template=a#top"}) {
        SCOPED_TRACE(tracker);
        auto url = DiagnosticBundleExporter::githubIssueURL(bundle, "~/drafts/a b&c=d.json", tracker);
        ASSERT_TRUE(url);
        // Spaces and line breaks in title and body must be percent-encoded.
        EXPECT_EQ(url->find(' '), std::string::npos);
        EXPECT_EQ(url->find('\n'), std::string::npos);
        std::string base(tracker);
        base = base.substr(0, base.find_first_of("?#"));
        EXPECT_EQ(url->rfind(base + "?title=", 0), 0u) << *url;
        auto items = test::queryItems(*url);
        ASSERT_EQ(items.size(), 2u) << *url;
        // The title is "Diagnostic Report - " followed by the platform and "v" with the app
        // version, here giving "vunknown".
        EXPECT_EQ(items[0], (std::pair<std::string, std::string>{"title", "Diagnostic Report - Linux vunknown"}));
        EXPECT_EQ(items[1].first, "body");
        EXPECT_EQ(items[1].second, expectedBody);
    }
    // A fragment on the tracker URL is kept and placed after the new query.
    auto withFragment = DiagnosticBundleExporter::githubIssueURL(bundle, "p", "https://tracker.test/new?q=1#top");
    ASSERT_TRUE(withFragment);
    EXPECT_EQ(withFragment->substr(withFragment->size() - 4), "#top");

    // Refused: empty or scheme-less text, a scheme with no host, a space in the host, a broken
    // percent escape, a scheme starting with a digit, and raw non-ASCII bytes in the path.
    for (const char* bad : {"", "not a url", "issues/new", "https://", "https://tracker test/new", "https://t.test/%zz",
                            "1http://t.test/new", "https://t.test/\xC3\xA9"}) {
        EXPECT_FALSE(DiagnosticBundleExporter::githubIssueURL(bundle, "p", bad)) << bad;
    }
}

// A 20000-character device name and a 5000-character path must both reach the body whole.
TEST(IssueDraftURLTest, LongTextsAreNotShortened) {
    DiagnosticBundle bundle;
    bundle.deviceModel = std::string(20000, 'd');
    auto url = DiagnosticBundleExporter::githubIssueURL(bundle, std::string(5000, 'p'), "https://tracker.test/new");
    ASSERT_TRUE(url);
    auto body = test::queryItems(*url)[1].second;
    EXPECT_NE(body.find(std::string(20000, 'd')), std::string::npos);
    EXPECT_NE(body.find(std::string(5000, 'p')), std::string::npos);
}

}  // namespace
}  // namespace sorvano
