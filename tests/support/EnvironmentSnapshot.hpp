#pragma once
// The process environment as it stood at one moment: its array and its entries, to tell later whether
// anything changed it. Other threads read the environment at any moment (an X connection reads it as
// it opens), and a change can free the array under such a reader, so work that runs beside other
// threads must leave it alone.

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sorvano::test {

class EnvironmentSnapshot {
public:
    EnvironmentSnapshot() : array_(environ), entries_(current()) {}

    /// Whether the environment still lives in the array it had.
    bool sameArray() const { return environ == array_; }

    /// The entries that came ("+NAME=VALUE") and went ("-NAME=VALUE") since the snapshot.
    std::vector<std::string> changes() const {
        const std::vector<std::string> now = current();
        std::vector<std::string> found;
        for (const auto& entry : now)
            if (std::find(entries_.begin(), entries_.end(), entry) == entries_.end()) found.push_back("+" + entry);
        for (const auto& entry : entries_)
            if (std::find(now.begin(), now.end(), entry) == now.end()) found.push_back("-" + entry);
        return found;
    }

private:
    static std::vector<std::string> current() {
        std::vector<std::string> entries;
        for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
        return entries;
    }

    char** array_;
    std::vector<std::string> entries_;
};

}  // namespace sorvano::test
