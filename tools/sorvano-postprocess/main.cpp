// sorvano-postprocess: runs one dictated text through the post-processor for an application and
// prints the result as JSON.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PostProcessing/DictationContext.hpp"
#include "PostProcessing/FormatterFactory.hpp"
#include "PostProcessing/JsonReading.hpp"
#include "PostProcessing/TextPostProcessor.hpp"
#include "Shared/Environment.hpp"
#include "Shared/Files.hpp"
#include "Shared/BoundedJson.hpp"

namespace {

using namespace sorvano;
using json = nlohmann::json;

// Printed to stdout for --help or -h, and to stderr after a usage error.
constexpr const char* kUsage = R"(usage: sorvano-postprocess --mode MODE --app-id ID [--dict FILE] [--profiles FILE]
                           [--context-file FILE] [--previous TEXT] TEXT

Runs TEXT through filler removal, voice commands, the personal dictionary, the application profile
for ID and, when switched on, the AI formatter, and prints the result as JSON.

  --mode MODE          the selected mode: raw, clean, email, code, bullets or custom
                       (the application's profile, when there is one, decides instead)
  --app-id ID          the application id, as the frontmost-application detector reports it
  --dict FILE          a personal dictionary document (the exported form)
  --profiles FILE      a JSON list of application profiles (the stored form)
  --context-file FILE  the dictation context: a JSON object of DictationContext fields
                       (appName, windowTitle, fieldValue, ...) or plain snippet text
  --previous TEXT      the text already inserted in this dictation session

The switches come from the environment as in the application: SORVANO_POST_PROCESSING_ENABLED,
SORVANO_AI_FORMATTING_ENABLED (off unless set), SORVANO_AI_BACKEND and the SORVANO_AI_* limits.
)";

// A UsageError ends with exit 2 and the usage text; an InputError (a bad file or document) ends
// with exit 1 and the message alone.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// parseOptions always replaces mode, sets a non-empty appId and sets exactly one text; each file
// option stays empty unless it was given.
struct Options {
    TextFormattingMode mode = TextFormattingMode::raw;
    std::string appId;
    std::optional<std::string> dictFile;
    std::optional<std::string> profilesFile;
    std::optional<std::string> contextFile;
    std::optional<std::string> previous;
    std::string text;
};

// Scans argv once; an option that takes a value consumes the next argument, and a repeated option
// keeps its last value. A single-dash argument such as "-x" counts as a positional. Example:
// "--mode clean --app-id x -- --hello" gives the text "--hello".
Options parseOptions(int argc, char** argv) {
    Options options;
    std::optional<std::string> mode;
    std::optional<std::string> appId;
    std::vector<std::string> positionals;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Throws when the option is the last argument, e.g. a trailing "--dict" gives "--dict
        // needs a value".
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--mode") {
            mode = next();
        } else if (arg == "--app-id") {
            appId = next();
        } else if (arg == "--dict") {
            options.dictFile = next();
        } else if (arg == "--profiles") {
            options.profilesFile = next();
        } else if (arg == "--context-file") {
            options.contextFile = next();
        } else if (arg == "--previous") {
            options.previous = next();
        } else if (arg == "--") {
            // Everything after "--" is positional, so a TEXT that starts with "--" can still be
            // given.
            for (++i; i < argc; ++i) positionals.push_back(argv[i]);
        } else if (arg.rfind("--", 0) == 0) {
            throw UsageError("unknown option " + arg);
        } else {
            positionals.push_back(arg);
        }
    }
    // The checks run in this order, so only the first problem is reported: a missing --mode comes
    // before an unknown mode value, and both come before a wrong count of texts.
    if (!mode) throw UsageError("--mode is required");
    if (!appId || appId->empty()) throw UsageError("--app-id is required");
    auto parsedMode = textFormattingModeFromRawValue(*mode);
    if (!parsedMode) throw UsageError("unknown mode \"" + *mode + "\"");
    // Zero texts and two or more texts are both rejected.
    if (positionals.size() != 1) throw UsageError("give exactly one TEXT");
    options.mode = *parsedMode;
    options.appId = *appId;
    options.text = positionals.front();
    return options;
}

/// The documents are kept in the settings file, which is read up to the same size.
constexpr size_t kMaxInputBytes = mebibytes(16);

// Reads at most kMaxInputBytes and turns a FileReadError into an InputError, so a missing or
// oversized file exits 1 without the usage text.
std::string readFile(const std::string& path) {
    try {
        return readDocumentFile(path, kMaxInputBytes);
    } catch (const FileReadError& error) {
        throw InputError(error.what());
    }
}

// The whole document must be a JSON array; elements are converted in order and the first one that
// fails stops the read, its zero-based index named in the message. Errors from readFile pass
// through unchanged.
std::vector<AppProfile> readProfiles(const std::string& path) {
    json document;
    try {
        document = parseJsonDocument(toBytes(readFile(path)));
    } catch (const JsonReadError& error) {
        throw InputError(path + ": " + error.what());
    }
    if (!document.is_array()) throw InputError(path + ": not a JSON list of profiles");
    std::vector<AppProfile> profiles;
    for (size_t i = 0; i < document.size(); ++i) {
        try {
            profiles.push_back(document[i].get<AppProfile>());
        } catch (const JsonReadError& error) {
            throw InputError(path + ": profile " + std::to_string(i) + ": " + error.what());
        }
    }
    return profiles;
}

// Content that is not JSON, or is JSON but not an object (a list, a string, a number), is passed
// on verbatim as snippet text. An object must convert to a DictationContext, whose formatter
// snippet is then used instead; a conversion error is an InputError.
std::string readContext(const std::string& path) {
    std::string content = readFile(path);
    json document = parseBoundedJsonOrDiscard(content);
    if (document.is_discarded() || !document.is_object()) return content;
    try {
        DictationContext context = document.get<DictationContext>();
        return context.formatterContextSnippet();
    } catch (const JsonReadError& error) {
        throw InputError(path + ": " + error.what());
    }
}

// profile holds the matched profile's appName and fallbackReason its text; each is null when
// absent.
json resultJson(const TextPostProcessingResult& result) {
    return json{{"text", result.text},
                {"shouldInject", result.shouldInject},
                {"mode", rawValue(result.mode)},
                {"profile", result.context.profile ? json(result.context.profile->appName) : json(nullptr)},
                {"appliedTransforms", result.appliedTransforms},
                {"deterministicLatencyMs", result.deterministicLatencyMs},
                {"aiLatencyMs", result.aiLatencyMs},
                {"fallbackReason", result.fallbackReason ? json(*result.fallbackReason) : json(nullptr)},
                {"revisesPreviousInjection", result.revisesPreviousInjection}};
}

// The stores live on a fresh InMemoryUserDefaults, so the dictionary and profiles given here last
// only for this run.
int run(const Options& options) {
    const EnvironmentMap environment = processEnvironment();
    InMemoryUserDefaults defaults;
    auto vocabulary = sharedStore<CustomVocabularyStore>(defaults, CustomVocabularyStore::defaultKey);
    auto profiles = sharedStore<AppProfileManager>(defaults, AppProfileManager::defaultKey);
    if (options.dictFile) {
        try {
            // A rejected dictionary document becomes an InputError naming the file; read errors
            // from readFile arrive already as InputError.
            vocabulary->importJSON(toBytes(readFile(*options.dictFile)));
        } catch (const PersonalDictionaryDocumentError& error) {
            throw InputError(*options.dictFile + ": " + error.what());
        }
    }
    // The profiles from the file replace the whole profile list in the store.
    if (options.profilesFile) profiles->replaceProfiles(readProfiles(*options.profilesFile));
    std::optional<std::string> context;
    if (options.contextFile) context = readContext(*options.contextFile);

    auto formatter = std::make_shared<AIFormatter>(buildFormatterEngine(std::nullopt, environment), 2000,
                                                   buildFormatterLimits(environment));
    // The two switches are resolved against the environment and the in-memory defaults created
    // above; the mode given on the command line is the selected one, and a matching profile can
    // decide instead.
    TextPostProcessor processor(VoiceCommandProcessor(VoiceCommandProcessor::Strictness::automatic()), vocabulary,
                                profiles, formatter,
                                PostProcessingRuntimeSettings::resolvePostProcessingEnabled(environment, defaults),
                                PostProcessingRuntimeSettings::resolveAIFormattingEnabled(environment, defaults),
                                options.mode, true, defaults);
    // The app id fills both of the first two fields.
    FrontmostAppInfo app{options.appId, options.appId, false, std::nullopt};
    TextPostProcessingResult result = processor.process(options.text, app, context, options.previous);
    // A text that is not UTF-8 passes through unchanged when post-processing is off; it is shown
    // with replacement characters rather than aborting the output.
    std::cout << resultJson(result).dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    return 0;
}

}  // namespace

// --help or -h anywhere in argv wins, even after "--", and nothing else is parsed.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::cout << kUsage;
            return 0;
        }
    }
    // Only UsageError and InputError are turned into exit codes here.
    try {
        return run(parseOptions(argc, argv));
    } catch (const UsageError& error) {
        std::cerr << "sorvano-postprocess: " << error.what() << "\n\n" << kUsage;
        return 2;
    } catch (const InputError& error) {
        std::cerr << "sorvano-postprocess: " << error.what() << "\n";
        return 1;
    }
}
