#pragma once
// A history store over a temporary folder whose debounced saves wait until the test runs them, and
// whose file writes are counted.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/Files.hpp"
#include "Shared/Identifiers.hpp"
#include "TestSupport.hpp"
#include "app/History/HistoryFile.hpp"
#include "app/History/TranscriptionHistoryStore.hpp"

namespace sorvano::test {

struct HistoryFixture {
    TempDir dir;
    ManualClock clock{1'765'500'000.0};
    std::mutex mutex;
    std::vector<std::string> writes;
    std::vector<std::function<void()>> scheduled;

    TranscriptionHistoryStore::Options options() {
        TranscriptionHistoryStore::Options o;
        o.clock = &clock;
        o.writeFile = [this](const std::filesystem::path& path, std::string_view bytes) {
            writeFileAtomically(path, bytes, std::filesystem::perms(0600));
            std::lock_guard lock(mutex);
            writes.emplace_back(bytes);
        };
        o.scheduleSave = [this](SerialQueue&, std::function<void()> save) {
            std::lock_guard lock(mutex);
            scheduled.push_back(std::move(save));
        };
        return o;
    }

    std::unique_ptr<TranscriptionHistoryStore> open(size_t maxEntries = 5000) {
        return std::make_unique<TranscriptionHistoryStore>(dir.path(), maxEntries, options());
    }

    /// Runs the saves scheduled so far, as their second would have.
    void runScheduled() {
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard lock(mutex);
            jobs.swap(scheduled);
        }
        for (auto& job : jobs) job();
    }

    size_t writeCount() {
        std::lock_guard lock(mutex);
        return writes.size();
    }

    std::filesystem::path file() const { return dir / "history.json"; }
};

/// `count` entries of `textBytes` characters each, newest first.
inline std::vector<TranscriptionEntry> longEntries(size_t count, size_t textBytes) {
    std::vector<TranscriptionEntry> entries;
    for (size_t i = 0; i < count; ++i) {
        TranscriptionEntry entry;  // one word, without counting it
        entry.id = makeUUID();
        entry.timestamp = 1'700'000'000.0 - static_cast<double>(i);
        entry.text.assign(textBytes, 'w');
        entry.wordCount = 1;
        entries.push_back(std::move(entry));
    }
    return entries;
}

/// `count` entries of long dictations whose stored file falls short of the read limit by at most
/// `slack` bytes: the history of someone who dictates at length.
inline std::vector<TranscriptionEntry> historyNearTheReadLimit(size_t count, size_t slack) {
    const size_t overhead = encodeHistoryFile(longEntries(1, 0)).size() - 2 + 1;  // its object and a comma
    return longEntries(count, (TranscriptionHistoryStore::maxFileBytes - slack) / count - overhead);
}

}  // namespace sorvano::test
