#pragma once
// The verbs of sorvano-diag. Adding one: write its run function in a file of its own, declare it here
// and add a row to the table in DiagVerbs.cpp.

#include <set>
#include <span>
#include <string>

#include "DiagCommand.hpp"

namespace sorvano::diag {

struct DiagVerb {
    const char* name;
    const char* usage;  // the options, as shown after "sorvano-diag <name>"
    const char* summary;
    std::set<std::string> valueOptions;
    std::set<std::string> flags;
    int (*run)(const DiagArguments& arguments);
};

std::span<const DiagVerb> diagVerbs();

int runRecord(const DiagArguments& arguments);
int runList(const DiagArguments& arguments);
int runRetention(const DiagArguments& arguments);
int runSummary(const DiagArguments& arguments);
int runBundle(const DiagArguments& arguments);
int runCrashSelftest(const DiagArguments& arguments);
int runUpload(const DiagArguments& arguments);

}  // namespace sorvano::diag
