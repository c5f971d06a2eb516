// sorvano-settings: shows and changes the application's settings in its settings file, and exports and
// imports them as the settings window does.

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Corrections/CorrectionRecordStore.hpp"
#include "PostProcessing/TextFormattingMode.hpp"
#include "Shared/BoundedJson.hpp"
#include "Shared/BrokenPipes.hpp"
#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"
#include "ToolOptions.hpp"
#include "app/Settings/QSettingsUserDefaults.hpp"
#include "app/Settings/RuntimeSettings.hpp"
#include "app/Settings/SettingsManager.hpp"

namespace {

using namespace sorvano;
using json = nlohmann::json;

// Runs one verb from the command line against a settings file. main opens the file through
// QSettingsUserDefaults, stops if it cannot be read, and builds a SettingsManager over that store
// and the process environment. dump and get read the manager's exported JSON document. set and
// import both apply values through importSettings, then ask the store for a write failure before
// reporting success. export writes the exported document to another file, and export and import
// both refuse the settings file itself as their FILE.
constexpr const char* kUsage = R"(usage: sorvano-settings [--file PATH] dump
       sorvano-settings [--file PATH] get KEY
       sorvano-settings [--file PATH] set KEY VALUE
       sorvano-settings [--file PATH] export FILE
       sorvano-settings [--file PATH] import FILE

  dump         every setting with its value and where the value comes from (environment, stored,
               default)
  get KEY      one setting's value as JSON; KEY is its stored name, e.g. sorvano.streamingMaxUpdateHz
  set KEY VALUE
               assigns and stores one setting; VALUE is read as JSON (true, 12, "text") and otherwise
               taken as text; ranged numbers are clamped as in the settings window, and a value
               no settings page offers is refused by name, as the import refuses it
  export FILE  writes the settings document; never onto the settings file itself, which also
               keeps the dictionary, the profiles and the correction records
  import FILE  applies a settings document; a file that is not one is reported and changes nothing,
               and every member that is refused or names no setting is reported by name (status 1)

A change is reported only once it is in the settings file; otherwise the reason is given (status 1).
A settings file that cannot be read (one that holds no setting, such as a settings document put in
its place) is reported and left as it is. One that an earlier version grew past 16 MiB is read, and a
copy of it is kept beside it; set and import first drop the oldest correction records, as the
application does at its start, so that it is written within 16 MiB again.

  --file PATH  the settings file (default: $XDG_CONFIG_HOME/Sorvano/Sorvano.conf)
)";

// Used for usage errors on stderr; --help prints the same text to stdout instead.
void usage() { std::fputs(kUsage, stderr); }

// The settings whose start value may come from the environment, and whether the variable set there
// is one the settings manager takes.
std::string source(const std::string& key, const EnvironmentMap& env, const UserDefaults& store) {
    // A variable that is set but fails its parser does not count, so dump shows the stored or
    // default source for that setting.
    auto takes = [&](const std::string& variable, auto parses) {
        auto value = environmentValue(env, variable);
        return value && parses(*value);
    };
    auto isSwitch = [](const std::string& v) { return parseSwitch(v).has_value(); };
    bool fromEnvironment = false;
    // Only these five keys can report "environment"; every other key is either stored or default.
    if (key == StreamingRuntimeSettings::defaultsKey)
        fromEnvironment = takes(StreamingRuntimeSettings::environmentKey, isSwitch);
    else if (key == CorrectionLearningRuntimeSettings::defaultsKey)
        fromEnvironment = takes(CorrectionLearningRuntimeSettings::environmentKey,
                                [](const std::string& v) { return parseDecimalInteger(trimWhitespace(v)).has_value(); });
    else if (key == PostProcessingRuntimeSettings::postProcessingDefaultsKey)
        fromEnvironment = takes(PostProcessingRuntimeSettings::postProcessingEnvironmentKey, isSwitch);
    else if (key == PostProcessingRuntimeSettings::aiFormattingDefaultsKey)
        fromEnvironment = takes(PostProcessingRuntimeSettings::aiFormattingEnvironmentKey, isSwitch);
    else if (key == PostProcessingRuntimeSettings::modeDefaultsKey)
        fromEnvironment = takes(PostProcessingRuntimeSettings::modeEnvironmentKey, [](const std::string& v) {
            // Only ASCII lowercasing is applied before the lookup, so case differences are
            // accepted. Surrounding whitespace is not trimmed here, unlike the integer above.
            return textFormattingModeFromRawValue(asciiLowercase(v)).has_value();
        });
    if (fromEnvironment) return "environment";
    // "stored" means the store holds the key, whether or not its value is the one in use.
    return store.contains(key) ? "stored" : "default";
}

// Whether the text is UTF-8, as every stored setting is.
bool isUTF8(const std::string& text) {
    // Building a json string keeps the bytes as they are. dump, with nlohmann's default strict
    // error handler, throws type_error on invalid UTF-8, and that is the only error caught here.
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

// A name from the document as it can be shown on a terminal: controls escaped, at most 100 bytes.
std::string shown(const std::string& name) {
    // A 150-byte name becomes its first 100 bytes plus "...", before control characters are
    // escaped.
    return Log::escapedControls(name.size() > 100 ? name.substr(0, 100) + "..." : name);
}

// Each call exports and parses again, so after a change it reflects the manager's current values,
// which set relies on when printing its result.
json current(const SettingsManager& settings) { return json::parse(settings.exportSettings()); }

}  // namespace

int main(int argc, char** argv) {
    // A change saved before its line is printed for a reader that has gone is still reported saved.
    surviveBrokenPipes();
    ToolOptions options;
    try {
        // Only the flag "help" and the valued option "file" are accepted; anything else is a usage
        // error.
        options = ToolOptions::parse(argc, argv, {"help"}, {"file"});
    } catch (const ToolUsageError& error) {
        ToolOptions::usageFailure("sorvano-settings", error.what(), usage);
    }
    if (options.flag("help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const auto& args = options.positionals();
    if (args.empty()) ToolOptions::usageFailure("sorvano-settings", "a verb is needed", usage);
    const std::string verb = args[0];
    // The count is exact: "set KEY" gives three positionals where four are needed, which is a
    // usage failure.
    auto needs = [&](size_t count) {
        if (args.size() != count + 1)
            ToolOptions::usageFailure("sorvano-settings", verb + " takes " + std::to_string(count) + " argument(s)",
                                      usage);
    };

    const EnvironmentMap env = processEnvironment();
    // Without --file the store opens its default location, which the usage text gives as the XDG
    // config path.
    auto store = options.value("file") ? std::make_shared<QSettingsUserDefaults>(*options.value("file"))
                                         : std::make_shared<QSettingsUserDefaults>();
    // A settings file that cannot be read is neither shown as defaults nor replaced.
    if (auto refused = store->readFailure()) {
        std::fprintf(stderr, "sorvano-settings: %s\n", refused->c_str());
        return 1;
    }
    SettingsManager settings(store, env);
    if (verb == "set" || verb == "import") {
        // Records that an earlier version let grow past their share shrink as they load, which is what
        // brings a file grown past the limit back within it, so that the change can be written.
        const CorrectionRecordStore records(*store, CorrectionRecordStore::defaultKey);
    }
    // Called only after a change has been applied. It reports success unless the store recorded a
    // failure while writing.
    auto saved = [&store](const char* what) {
        if (auto failure = store->writeFailure()) {
            std::fprintf(stderr, "sorvano-settings: %s: %s\n", what, failure->c_str());
            return false;
        }
        return true;
    };

    if (verb == "dump") {
        needs(0);
        const json doc = current(settings);
        // Rows come out in key order, because nlohmann::json keeps object members sorted. The
        // column widths are minimums, so long values push the source column right.
        for (const auto& [key, value] : doc.items())
            std::printf("%-40s %-24s %s\n", key.c_str(), value.dump().c_str(), source(key, env, *store).c_str());
        // When the export has no member for the audio device, a row is still printed, so the
        // setting is listed with a null default.
        if (!doc.contains(SettingsKeys::selectedAudioDeviceUID))
            std::printf("%-40s %-24s %s\n", SettingsKeys::selectedAudioDeviceUID, "null", "default");
        return 0;
    }
    if (verb == "get") {
        needs(1);
        const json doc = current(settings);
        // For the same reason, get answers null for the audio device instead of "no setting".
        if (args[1] == SettingsKeys::selectedAudioDeviceUID && !doc.contains(args[1])) {
            std::puts("null");
            return 0;
        }
        if (!doc.contains(args[1])) {
            std::fprintf(stderr, "sorvano-settings: no setting is called %s\n", args[1].c_str());
            return 1;
        }
        std::puts(doc[args[1]].dump().c_str());
        return 0;
    }
    if (verb == "set") {
        needs(2);
        const std::string& key = args[1];
        // Known keys are those in the export, plus the audio device key, which the export may
        // leave out.
        if (!current(settings).contains(key) && key != SettingsKeys::selectedAudioDeviceUID) {
            std::fprintf(stderr, "sorvano-settings: no setting is called %s\n", key.c_str());
            return 1;
        }
        // Checked before parsing, so invalid bytes are refused instead of falling through to be
        // kept as text.
        if (!isUTF8(args[2])) {
            std::fprintf(stderr, "sorvano-settings: %s does not take this value: it is not UTF-8 text\n", key.c_str());
            return 1;
        }
        json value;
        try {
            // "12" becomes the number 12, "true" a boolean and "\"12\"" the string "12". A word
            // such as hello fails to parse and is kept as text by the handler below. Input nested
            // too deeply is refused rather than taken as text.
            value = parseBoundedJson(args[2]);
        } catch (const JsonNestingError& error) {
            std::fprintf(stderr, "sorvano-settings: %s does not take this value: %s\n", key.c_str(), error.what());
            return 1;
        } catch (const json::exception&) {
            value = args[2];
        }
        // The single value goes through the same one-member-document path as import, so it meets
        // the same clamping and refusals.
        const auto report = settings.importSettings(json{{key, value}}.dump());
        if (report.applied.empty()) {
            // The first refusal supplies the reason. If nothing was refused yet nothing was
            // applied, a fixed phrase is used instead.
            const std::string why = report.refused.empty() ? "is no value" : report.refused.front().second;
            std::fprintf(stderr, "sorvano-settings: %s does not take %s: it %s\n", key.c_str(),
                         value.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 80).c_str(), why.c_str());
            return 1;
        }
        if (!saved("the setting was not saved")) return 1;
        // Reading the value back shows what was stored, for example a clamped number rather than
        // the one given.
        std::puts(current(settings)[key].dump().c_str());
        return 0;
    }
    // The settings file holds more than the settings document (the dictionary, the profiles, the
    // correction records): a document written over it would lose them, and it is no document to read.
    auto isSettingsFile = [&settings](const std::string& path) {
        // The manager decides whether the path is the settings file; this wrapper only adds the
        // message.
        if (!settings.isSettingsFile(path)) return false;
        std::fprintf(stderr, "sorvano-settings: %s is the settings file; nothing was changed\n", path.c_str());
        return true;
    };
    if (verb == "export") {
        needs(1);
        if (isSettingsFile(args[1])) return 1;
        try {
            // Written atomically with owner-only 0600 permissions and a trailing newline.
            writeFileAtomically(args[1], settings.exportSettings() + "\n", std::filesystem::perms(0600));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "sorvano-settings: %s\n", error.what());
            return 1;
        }
        return 0;
    }
    if (verb == "import") {
        needs(1);
        if (isSettingsFile(args[1])) return 1;
        std::string bytes;
        try {
            // Reading is capped at the manager's document size. A file that is too big or cannot
            // be read surfaces as FileReadError.
            bytes = readDocumentFile(args[1], SettingsManager::maxDocumentBytes);
        } catch (const FileReadError& error) {
            std::fprintf(stderr, "sorvano-settings: %s\n", error.what());
            return 1;
        }
        const auto report = settings.importSettings(bytes);
        // A file that is not a document applies nothing, so there is nothing to save.
        if (!report.isDocument) {
            std::fprintf(stderr, "sorvano-settings: %s is not a settings document (%s); nothing was changed\n",
                         args[1].c_str(), report.notDocumentReason.c_str());
            return 1;
        }
        for (const auto& [key, why] : report.refused)
            std::fprintf(stderr, "sorvano-settings: not imported: %s %s\n", key.c_str(), why.c_str());
        for (const auto& key : report.unknown)
            std::fprintf(stderr, "sorvano-settings: not imported: %s is no setting\n", shown(key).c_str());
        if (report.applied.empty()) {
            std::fprintf(stderr, "sorvano-settings: %s sets nothing; nothing was changed\n", args[1].c_str());
            return 1;
        }
        if (!saved("the imported settings were not saved")) return 1;
        // A partial import is saved, but any refused or unknown member still makes the status 1.
        return report.refused.empty() && report.unknown.empty() ? 0 : 1;
    }
    ToolOptions::usageFailure("sorvano-settings", "unknown verb " + verb, usage);
}
