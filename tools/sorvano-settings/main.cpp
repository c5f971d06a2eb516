// sorvano-settings: shows and changes the application's settings in its settings file, and exports and
// imports them as the settings window does.

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "PostProcessing/TextFormattingMode.hpp"
#include "Shared/Files.hpp"
#include "ToolOptions.hpp"
#include "app/Settings/QSettingsUserDefaults.hpp"
#include "app/Settings/RuntimeSettings.hpp"
#include "app/Settings/SettingsManager.hpp"

namespace {

using namespace sorvano;
using json = nlohmann::json;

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
               taken as text; ranged numbers are clamped as in the settings window
  export FILE  writes the settings document
  import FILE  applies a settings document; a file that is not one is reported and changes nothing

  --file PATH  the settings file (default: $XDG_CONFIG_HOME/Sorvano/Sorvano.conf)
)";

void usage() { std::fputs(kUsage, stderr); }

// The settings whose start value may come from the environment, and whether the variable set there
// is one the settings manager takes.
std::string source(const std::string& key, const EnvironmentMap& env, const UserDefaults& store) {
    auto takes = [&](const std::string& variable, auto parses) {
        auto value = environmentValue(env, variable);
        return value && parses(*value);
    };
    auto isSwitch = [](const std::string& v) { return parseSwitch(v).has_value(); };
    bool fromEnvironment = false;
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
            return textFormattingModeFromRawValue(asciiLowercase(v)).has_value();
        });
    if (fromEnvironment) return "environment";
    return store.contains(key) ? "stored" : "default";
}

// Whether a one-member document is taken by the import: tried first on a scratch manager, so that the
// real settings change only when the value is accepted.
bool accepted(const std::string& key, const json& value) {
    auto scratch = std::make_shared<InMemoryUserDefaults>();
    SettingsManager probe(scratch, {});
    probe.importSettings(json{{key, value}}.dump());
    return scratch->contains(key);
}

json current(const SettingsManager& settings) { return json::parse(settings.exportSettings()); }

}  // namespace

int main(int argc, char** argv) {
    ToolOptions options;
    try {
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
    auto needs = [&](size_t count) {
        if (args.size() != count + 1)
            ToolOptions::usageFailure("sorvano-settings", verb + " takes " + std::to_string(count) + " argument(s)",
                                      usage);
    };

    const EnvironmentMap env = processEnvironment();
    auto store = options.value("file") ? std::make_shared<QSettingsUserDefaults>(*options.value("file"))
                                         : std::make_shared<QSettingsUserDefaults>();
    SettingsManager settings(store, env);

    if (verb == "dump") {
        needs(0);
        const json doc = current(settings);
        for (const auto& [key, value] : doc.items())
            std::printf("%-40s %-24s %s\n", key.c_str(), value.dump().c_str(), source(key, env, *store).c_str());
        if (!doc.contains(SettingsKeys::selectedAudioDeviceUID))
            std::printf("%-40s %-24s %s\n", SettingsKeys::selectedAudioDeviceUID, "null", "default");
        return 0;
    }
    if (verb == "get") {
        needs(1);
        const json doc = current(settings);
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
        if (!current(settings).contains(key) && key != SettingsKeys::selectedAudioDeviceUID) {
            std::fprintf(stderr, "sorvano-settings: no setting is called %s\n", key.c_str());
            return 1;
        }
        json value = json::parse(args[2], nullptr, false);
        if (value.is_discarded()) value = args[2];
        if (!accepted(key, value)) {
            std::fprintf(stderr, "sorvano-settings: %s does not take %s\n", key.c_str(), value.dump().c_str());
            return 1;
        }
        settings.importSettings(json{{key, value}}.dump());
        std::puts(current(settings)[key].dump().c_str());
        return 0;
    }
    if (verb == "export") {
        needs(1);
        try {
            writeFileAtomically(args[1], settings.exportSettings() + "\n", std::filesystem::perms(0600));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "sorvano-settings: %s\n", error.what());
            return 1;
        }
        return 0;
    }
    if (verb == "import") {
        needs(1);
        auto bytes = readWholeFile(args[1]);
        if (!bytes) {
            std::fprintf(stderr, "sorvano-settings: cannot read %s\n", args[1].c_str());
            return 1;
        }
        if (!settings.importSettings(*bytes)) {
            std::fprintf(stderr, "sorvano-settings: %s is not a settings document; nothing was changed\n",
                         args[1].c_str());
            return 1;
        }
        return 0;
    }
    ToolOptions::usageFailure("sorvano-settings", "unknown verb " + verb, usage);
}
