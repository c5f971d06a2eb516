// The history file: whatever it holds, reading it gives the entries that can be told apart, and those
// entries, stored again (or exported), read back whole and unchanged.

#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "app/History/HistoryFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace sorvano;
    fuzz::quietLog();
    const HistoryFileContents read = decodeHistoryFile(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const std::string& stored : {encodeHistoryFile(read.entries), encodeHistoryExport(read.entries)}) {
        const HistoryFileContents again = decodeHistoryFile(stored);
        if (again.damaged || again.skippedEntries != 0) fuzz::broken("stored history reads back as damaged");
        if (again.entries != read.entries) fuzz::broken("stored history reads back differently");
    }
    return 0;
}
