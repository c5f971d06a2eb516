// sorvano-models <verb> [options]: the speech and formatter models Sorvano knows, where they are
// on disk, and verified downloads that resume where they stopped.

#include <cstdio>
#include <iostream>

#include "ModelsCommand.hpp"
#include "Shared/Logger.hpp"
#include "TerminalText.hpp"

using namespace sorvano;
using namespace sorvano::models;

namespace {

void printUsage(std::ostream& out) {
    out << "usage: sorvano-models <verb> [options]\n\n";
    for (const auto& verb : verbs()) {
        out << "  " << verb.name << " " << verb.usage << "\n      " << verb.summary << "\n";
    }
    out << "\nEvery verb takes --models-dir DIR (the models folder to use instead of the user's).\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "help") {
        printUsage(argc < 2 ? std::cerr : std::cout);
        return argc < 2 ? 2 : 0;
    }
    // The manager's notices (a wait for another download, a model installed) are what the verbs say
    // in their own words; its warnings and errors, such as a transfer tried again, still reach the
    // terminal.
    Log::setSink([](LogLevel level, std::string_view, std::string_view line) {
        if (level != LogLevel::info) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
    const std::string name = argv[1];
    for (const auto& verb : verbs()) {
        if (name != verb.name) continue;
        try {
            ModelsCommand command{ToolOptions::parse(argc - 1, argv + 1, {}, {"models-dir", "hub", "catalogue"}),
                                  {}};
            if (command.options.positionals().size() > verb.maxPositionals) {
                throw ToolUsageError("too many arguments");
            }
            return verb.run(command);
        } catch (const ToolUsageError& error) {
            std::cerr << "sorvano-models " << verb.name << ": " << terminalText(error.what()) << "\nusage: sorvano-models "
                      << verb.name << " " << verb.usage << "\n";
            return 2;
        } catch (const std::exception& error) {
            // Catalogue and server messages quote what the catalogue or the server said.
            std::cerr << "sorvano-models " << verb.name << ": " << terminalText(error.what()) << "\n";
            return 1;
        }
    }
    std::cerr << "sorvano-models: unknown verb \"" << terminalText(name) << "\"\n\n";
    printUsage(std::cerr);
    return 2;
}
