/*
 * Implements the context and correction-watch verbs. The context verb reads the frontmost window's
 * context with the patient command-line timing and prints it as JSON. The correction-watch verb
 * parses TEXT and --delay, types or pastes TEXT into the focused window, and hands detection to
 * CorrectionDetectionService. That service runs through a scheduler that fires a single-shot timer
 * on the Qt event loop and then leaves the loop. The verb then waits out the clipboard restore.
 * Finally it compares the record store and the dictionary with snapshots taken before the
 * insertion, so that it prints only what this run added.
 */
#include "ContextVerbs.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "Context/DictationContextReader.hpp"
#include "Corrections/CorrectionDetectionService.hpp"
#include "Desktop/FrontmostAppDetector.hpp"
#include "Desktop/Insertion/TextInjectionService.hpp"
#include "PostProcessing/CustomVocabularyStore.hpp"
#include "PostProcessing/StoredDocument.hpp"
#include "Settings/QSettingsUserDefaults.hpp"
#include "Settings/RuntimeSettings.hpp"
#include "Shared/Environment.hpp"
#include "TerminalText.hpp"

namespace sorvano::desktop {
namespace {

using json = nlohmann::json;

/// The application's own wait between an insertion and the look at the edited field.
constexpr double kDefaultDelaySeconds = 5.0;

/// A look from the command line is not on a dictation's path: it waits for slow applications as long
/// as a person waits for the answer, where the dictation gives up after a fraction of a second.
const ContextReadTiming kCommandLineTiming{std::chrono::seconds(2), std::chrono::seconds(10)};

// Returns 1, so a verb can hand the result straight back as its exit status.
int fail(const std::string& message) {
    std::cerr << "sorvano-desktop: " << message << "\n";
    return 1;
}

// Accepts a value only when the whole text parses as a finite number from 0 to 3600. For example,
// "2.5" gives 2.5, "5s" fails because only 1 of its 2 characters was used, and "abc" makes stod
// throw, which yields nullopt.
std::optional<double> seconds(const std::string& text) {
    try {
        size_t used = 0;
        const double value = std::stod(text, &used);
        if (used != text.size() || !std::isfinite(value) || value < 0 || value > 3600) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// True for an empty string and for one made only of spaces, tabs, CR or LF.
bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

// Takes no arguments, and any argument is a usage error with status 2.
int runContextVerb(const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::cerr << "usage: sorvano-desktop context\n";
        return 2;
    }
    auto detector = std::make_shared<FrontmostAppDetector>();
    // The reader gets the detector, a default-constructed second argument and the command-line
    // timing.
    DictationContextReader reader(detector, {}, kCommandLineTiming);
    const auto context = reader.readContext(std::nullopt, std::nullopt);
    if (!context) return fail("no application is in front");
    // The text around the cursor is another program's.
    std::cout << terminalJSON(json{{"context", *context}, {"snippet", context->formatterContextSnippet()}}, 2) << std::endl;
    return 0;
}

int runCorrectionWatchVerb(const std::vector<std::string>& args) {
    std::optional<std::string> text;
    double delay = kDefaultDelaySeconds;
    bool wellFormed = true;
    // The loop stops at the first malformed argument.
    for (size_t i = 0; i < args.size() && wellFormed; ++i) {
        if (args[i] == "--delay") {
            // When --delay is the last argument, the value is nullopt and the command line is
            // malformed. The ++i consumes the value, so it is never taken as TEXT.
            const auto value = i + 1 < args.size() ? seconds(args[++i]) : std::nullopt;
            if (value) delay = *value;
            wellFormed = value.has_value();
        } else {
            // A second positional argument finds text already set, so it marks the command line
            // malformed.
            wellFormed = !text;
            text = args[i];
        }
    }
    if (!wellFormed || !text || blank(*text)) {
        std::cerr << "usage: sorvano-desktop correction-watch TEXT [--delay SECONDS]\n";
        return 2;
    }

    auto detector = std::make_shared<FrontmostAppDetector>();
    // The app is captured before insertion and passed to scheduleDetection.
    const auto frontmost = detector->currentFrontmostApp();
    if (!frontmost) return fail("no application is in front");

    QSettingsUserDefaults defaults;
    auto dictionary = sharedStore<CustomVocabularyStore>(defaults, CustomVocabularyStore::defaultKey);
    // These are the ids present before the run, so that only entries added by this run are
    // reported as learned.
    std::set<std::string> knownEntries;
    for (const auto& entry : dictionary->snapshot().entries) knownEntries.insert(entry.id);
    const EnvironmentMap environment = processEnvironment();
    // This flag is set only if the service calls the scheduler. Without a scheduled timer, nothing
    // would ever exit the event loop, so exec is skipped.
    bool scheduled = false;
    auto service = std::make_shared<CorrectionDetectionService>(
        dictionary, defaults, delay,
        [&] { return CorrectionLearningRuntimeSettings::resolveThreshold(environment, defaults); },
        [&](double delaySeconds, std::function<void()> work) {
            scheduled = true;
            // The delay is rounded up to whole milliseconds. For example, 5.0 s gives 5000 ms and
            // 0.0004 s gives 1 ms.
            const auto wait = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(delaySeconds * 1000)));
            QTimer::singleShot(wait, QCoreApplication::instance(), [work = std::move(work)] {
                work();
                // Exiting here returns control from the exec call below once detection has run.
                QCoreApplication::exit(0);
            });
        });
    const auto recordsBefore = service->recordStore().records();
    // This is the id of the newest record before the run. With an empty store it is nullopt, so
    // any record present afterwards counts as new.
    const std::optional<std::string> lastBefore =
        recordsBefore.empty() ? std::nullopt : std::optional(recordsBefore.back().id);

    TextInjectionCollaborators collaborators;
    // The clipboard's restore delay plus a 200 ms margin, measured from the start of the
    // insertion.
    const auto restoreWait = collaborators.restoreDelay + std::chrono::milliseconds(200);
    const auto injector = TextInjectionService::create(detector, collaborators);
    QElapsedTimer sinceInsertion;
    // The timer starts before inject, so the time inject itself takes counts toward restoreWait.
    sinceInsertion.start();
    if (!injector->inject(*text)) return fail("the text did not reach the focused window");
    std::cerr << "Inserted into " << terminalText(frontmost->bundleIdentifier) << "; edit it within " << delay << " s." << std::endl;

    service->scheduleDetection(*text, frontmost,
                               std::make_shared<DictationContextReader>(detector, DictationContextReader::ClipboardReader{},
                                                                        kCommandLineTiming),
                               std::nullopt);
    if (scheduled) QCoreApplication::exec();
    // A paste gives the clipboard back on this event loop.
    const auto left = restoreWait - std::chrono::milliseconds(sinceInsertion.elapsed());
    if (left.count() > 0) {
        QTimer::singleShot(left, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }

    // "record" stays null and "learned" stays empty when the run added nothing.
    json out = {{"record", nullptr}, {"learned", json::array()}};
    if (const auto records = service->recordStore().records(); !records.empty() && records.back().id != lastBefore)
        out["record"] = correctionRecordJson(records.back());
    // New entries are those whose id was not in the snapshot taken before insertion.
    for (const auto& entry : dictionary->snapshot().entries)
        if (!knownEntries.contains(entry.id)) out["learned"].push_back(entry);
    std::cout << terminalJSON(out, 2) << std::endl;
    return 0;
}

}  // namespace sorvano::desktop
