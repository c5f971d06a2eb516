// sorvano-diag <verb> [options]: looks into and maintains Sorvano's local event store.

#include <iostream>
#include <string>
#include <vector>

#include "DiagVerbs.hpp"

using namespace sorvano::diag;

namespace {

// The usage text is built from diagVerbs(), so each verb's name, usage and summary come from the
// same table that main dispatches on.
void printUsage(std::ostream& out) {
    out << "usage: sorvano-diag <verb> [options]\n\n";
    for (const auto& verb : diagVerbs())
        out << "  " << verb.name << " " << verb.usage << "\n      " << verb.summary << "\n";
    out << "\n--db PATH works on that database instead of the application's own.\n";
}

}  // namespace

int main(int argc, char** argv) {
    // With no verb, usage goes to stderr with status 2. An explicit help request prints it to
    // stdout with status 0.
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "help") {
        printUsage(argc < 2 ? std::cerr : std::cout);
        return argc < 2 ? 2 : 0;
    }
    std::string name = argv[1];
    for (const auto& verb : diagVerbs()) {
        if (name != verb.name) continue;
        try {
            // Only the arguments after the verb are parsed, against that verb's own value options
            // and flags. A bad option surfaces as a UsageError in the first handler.
            DiagArguments arguments(std::vector<std::string>(argv + 2, argv + argc), verb.valueOptions, verb.flags);
            return verb.run(arguments);
        } catch (const UsageError& error) {
            std::cerr << "sorvano-diag " << verb.name << ": " << error.what() << "\nusage: sorvano-diag " << verb.name
                      << " " << verb.usage << "\n";
            // Usage mistakes exit with 2, like an unknown verb; any other exception exits with 1.
            return 2;
        } catch (const std::exception& error) {
            std::cerr << "sorvano-diag " << verb.name << ": " << error.what() << "\n";
            return 1;
        }
    }
    std::cerr << "sorvano-diag: unknown verb \"" << name << "\"\n\n";
    printUsage(std::cerr);
    return 2;
}
