// sorvano-history: looks into and changes the transcription history the application keeps.

#include <cstdio>
#include <string>

#include "PostProcessing/GraphemeText.hpp"
#include "Shared/BrokenPipes.hpp"
#include "Shared/Files.hpp"
#include "Shared/TimeFormat.hpp"
#include "TerminalText.hpp"
#include "ToolOptions.hpp"
#include "app/History/TranscriptionHistoryStore.hpp"

namespace {

using namespace sorvano;

constexpr const char* kUsage = R"(usage: sorvano-history [--dir DIR] add TEXT [--app-id ID] [--app-name NAME] [--mode MODE] [--duration S]
       sorvano-history [--dir DIR] list
       sorvano-history [--dir DIR] search QUERY
       sorvano-history [--dir DIR] delete ID
       sorvano-history [--dir DIR] clear
       sorvano-history [--dir DIR] export FILE

  add          adds an entry as a dictation would (MODE: raw, clean, email, code, bullets, custom)
  list         every entry, newest first: id, time, mode, words, application and text
  search       the entries whose text or application name contains QUERY, ignoring case
  delete       removes the entry with that id
  clear        removes every entry
  export FILE  writes the history as the history window exports it

  --dir DIR    the folder of history.json (default: $XDG_DATA_HOME/Sorvano)
)";

void usage() { std::fputs(kUsage, stderr); }

// Texts and names come from whatever was dictated into and from other programs' window classes.
void print(const TranscriptionEntry& e) {
    std::printf("%s  %s  %-7s %9s  %s  %s\n", e.id.c_str(), iso8601(e.timestamp).c_str(),
                std::string(rawValue(e.formattingMode)).c_str(), wordCountText(e.wordCount).c_str(),
                terminalText(e.appName.value_or(e.appBundleIdentifier.value_or("-"))).c_str(),
                terminalText(e.text).c_str());
}

// The text or option that is not UTF-8, as the settings tool refuses such values.
std::optional<std::string> notUTF8(const std::string& text, const ToolOptions& options) {
    if (!isValidUTF8(text)) return "the text";
    for (const char* option : {"app-id", "app-name"}) {
        auto value = options.value(option);
        if (value && !isValidUTF8(*value)) return std::string("--") + option;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // A change saved before its line is printed for a reader that has gone is still reported saved.
    surviveBrokenPipes();
    ToolOptions options;
    try {
        options = ToolOptions::parse(argc, argv, {"help"},
                                     {"dir", "app-id", "app-name", "mode", "duration"});
    } catch (const ToolUsageError& error) {
        ToolOptions::usageFailure("sorvano-history", error.what(), usage);
    }
    if (options.flag("help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const auto& args = options.positionals();
    if (args.empty()) ToolOptions::usageFailure("sorvano-history", "a verb is needed", usage);
    const std::string verb = args[0];
    auto needs = [&](size_t count) {
        if (args.size() != count + 1)
            ToolOptions::usageFailure("sorvano-history", verb + " takes " + std::to_string(count) + " argument(s)",
                                      usage);
    };

    std::optional<std::filesystem::path> dir;
    if (auto value = options.value("dir")) dir = *value;
    TranscriptionHistoryStore store(dir);
    // A history that is there but cannot be read is neither shown as empty nor replaced.
    if (auto failure = store.loadFailure()) {
        std::fprintf(stderr, "sorvano-history: %s\n", failure->c_str());
        return 1;
    }
    int status = 0;
    // What changes the history is reported only once it is on disk, and as not saved only when no save
    // after the last one can write it before the tool is gone.
    auto saved = [&store](const char* what) {
        if (auto failure = store.finishSaving()) {
            std::fprintf(stderr, "sorvano-history: %s: %s\n", what, failure->c_str());
            return false;
        }
        return true;
    };

    if (verb == "add") {
        needs(1);
        auto mode = textFormattingModeFromRawValue(options.value("mode", "raw"));
        if (!mode) ToolOptions::usageFailure("sorvano-history", "unknown mode " + options.value("mode", ""), usage);
        double duration = 0;
        try {
            duration = options.number("duration").value_or(0);
        } catch (const ToolUsageError& error) {
            ToolOptions::usageFailure("sorvano-history", error.what(), usage);
        }
        if (auto which = notUTF8(args[1], options)) {
            std::fprintf(stderr, "sorvano-history: nothing to add: %s is not UTF-8 text\n", which->c_str());
            status = 1;
        } else if (auto refused = store.add(args[1], duration, options.value("app-id"), options.value("app-name"), *mode)) {
            std::fprintf(stderr, "sorvano-history: nothing to add: %s\n", refused->c_str());
            status = 1;
        } else {
            // Taken before the save, which may bring in newer entries of other processes.
            const std::string id = store.entries().front().id;
            if (saved("the entry was not saved"))
                std::puts(id.c_str());
            else
                status = 1;
        }
    } else if (verb == "list") {
        needs(0);
        for (const auto& e : store.entries()) print(e);
    } else if (verb == "search") {
        needs(1);
        for (const auto& e : store.search(args[1])) print(e);
    } else if (verb == "delete") {
        needs(1);
        const size_t before = store.entries().size();
        store.deleteEntry(args[1]);
        if (store.entries().size() == before) {
            std::fprintf(stderr, "sorvano-history: no entry has the id %s\n", terminalText(args[1]).c_str());
            status = 1;
        } else if (!saved("the entry was not deleted")) {
            status = 1;
        }
    } else if (verb == "clear") {
        needs(0);
        store.clearAll();
        if (!saved("the history was not cleared")) status = 1;
    } else if (verb == "export") {
        needs(1);
        try {
            writeFileAtomically(args[1], store.exportJSON() + "\n", std::filesystem::perms(0600));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "sorvano-history: %s\n", error.what());
            status = 1;
        }
    } else {
        ToolOptions::usageFailure("sorvano-history", "unknown verb " + verb, usage);
    }
    return status;
}
