#pragma once
// The transcription history: past transcriptions, newest first, kept in one JSON file
// ($XDG_DATA_HOME/Sorvano/history.json, 0600) and published to the history browser.
//
// Changes are made and announced on the caller's thread (the GUI thread in the application). Saving is
// debounced: the first change schedules a save one second later on the serial queue
// "com.sorvano.history.save"; later changes ride along. The scheduled save holds the store weakly, so a
// store released before its second has passed writes nothing. The file is replaced atomically.
//
// Other processes write the same file (the command-line tools, a second session). A save applies this
// store's changes since its last save (entries added, ids deleted) to the file as it is on disk, while
// holding a lock on the folder that every store takes for its saves, so that no process drops entries
// another one added; the entries then read as saved. The history stands in the order its entries were
// added, the last first, which their times need not tell (a clock set back): an entry this store adds
// goes first, and the last entries are the ones left out beyond maxEntries. Entries another process
// added while this store's own waited to be saved go by time among those (see arrangeHistory).
//
// A failed save is logged, announced once with saveFailureChanged() and reported by flushPendingSave().
// Its changes stay pending: the next change saves them along, and meanwhile they are tried again on the
// save queue two seconds later, then at growing intervals up to a minute, until a save succeeds, which
// announces the failure over; a flush writes them at once. A data folder that could not be made at
// the start is made by the save that follows.
// history.json is read only when it is a regular file of at most maxFileBytes; otherwise the store
// starts empty and says why in loadFailure(). A file that cannot be read when a save comes is never
// replaced: the save fails and the changes wait for the next one. No save writes more than
// maxFileBytes: the oldest entries are left out, as beyond maxEntries, and the log says so. A save
// removes the temporary files that saves killed before their end left beside the history.
//
// Reading is forgiving: entries are decoded one by one and only the unreadable ones are dropped (their
// number and the first reason are logged, never their text). When anything was dropped or had to be
// mended, the original file is copied aside as "history.json.corrupt-<UTC time>" before the first save
// replaces it, and without that copy it is not replaced. Entries sharing an id are given ids of their
// own (see decodeHistoryFile).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

class QFileSystemWatcher;

#include "Shared/Clock.hpp"
#include "Shared/SerialQueue.hpp"
#include "app/History/TranscriptionEntry.hpp"

namespace sorvano {

/// What the history store takes besides its folder and limit; the defaults are the application's.
struct TranscriptionHistoryOptions {
    /// The wall clock of entry timestamps.
    const Clock* clock = &SystemClock::shared();
    /// Writes the encoded file. Atomic 0600 replacement by default; tests wrap it to count writes.
    std::function<void(const std::filesystem::path&, std::string_view)> writeFile;
    /// Runs a debounced save later on the save queue. By default one second later; tests may keep
    /// the job and run it when they choose.
    std::function<void(SerialQueue& queue, std::function<void()> save)> scheduleSave;
    /// How long after a failed save the changes are tried again on the save queue; each further failure
    /// waits twice as long as the one before, up to a minute.
    std::chrono::milliseconds retryDelay = std::chrono::seconds(2);
};

class TranscriptionHistoryStore final : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::vector<sorvano::TranscriptionEntry> entries READ entries NOTIFY entriesChanged)

public:
    static constexpr size_t defaultMaxEntries = 5000;
    /// The largest history.json read: 5000 long dictations fit many times over.
    static constexpr size_t maxFileBytes = 64 * 1024 * 1024;

    using Options = TranscriptionHistoryOptions;

    /// Opens the history in `directory` (created 0700 when missing), by default the application's data
    /// folder, and loads history.json when it exists.
    explicit TranscriptionHistoryStore(std::optional<std::filesystem::path> directory = std::nullopt,
                                       size_t maxEntries = defaultMaxEntries, Options options = {},
                                       QObject* parent = nullptr);
    /// Writes nothing; a pending debounced save or retry is dropped (call finishSaving() first).
    ~TranscriptionHistoryStore() override;

    /// A copy of the entries, newest first.
    std::vector<TranscriptionEntry> entries() const;
    const std::filesystem::path& filePath() const;
    size_t maxEntries() const;

    /// Adds an entry unless the text is blank (white space and line breaks only) or the entry could not
    /// be stored and read back (a member out of its range, see entryProblem, or an entry larger than
    /// maxFileBytes alone); returns why it was not added. The oldest entries beyond maxEntries are
    /// dropped. Texts that are not UTF-8 are stored with replacement characters.
    std::optional<std::string> add(const std::string& text, double durationSeconds,
                                   const std::optional<std::string>& appBundleIdentifier,
                                   const std::optional<std::string>& appName, TextFormattingMode mode);
    /// Entries whose text, or else whose application name, contains the query ignoring case; all entries
    /// for the empty query. The query is not trimmed.
    std::vector<TranscriptionEntry> search(const std::string& query) const;
    /// Removes the entry with that id (any case); a save is scheduled even when none matched.
    void deleteEntry(const std::string& id);
    void clearAll();
    /// The entries as pretty-printed JSON with sorted members (UTF-8).
    std::string exportJSON() const;
    /// Writes what is pending now, the changes of failed saves included, and returns once it is on disk;
    /// with nothing pending, writes nothing. Returns why the history is not on disk as it stands (this
    /// write failed, or the file could not be read at the start and nothing was saved since); nothing
    /// when it is.
    std::optional<std::string> flushPendingSave();
    /// The save at the end of the process: writes what is pending, as flushPendingSave() does, and ends
    /// the saves that would come after it (the debounced one, retries), so that none changes the file
    /// behind its answer and unsavedChanges() then names what is lost. Later changes are saved only by
    /// flushPendingSave().
    std::optional<std::string> finishSaving();
    /// What history.json does not hold yet, lost if the process ended now: how many entries were added
    /// and when, and how many deleted ("2 new entries from 2026-12-14T10:00:00Z to 2026-12-14T10:02:00Z
    /// and 1 deletion"); never their texts. Nothing when the file has every change.
    std::optional<std::string> unsavedChanges() const;

    /// Takes in what other processes write to history.json as they write it, announcing the entries
    /// when they changed. Needs the event loop of the store's thread.
    void followFileChanges();

    /// Why history.json, which exists, could not be read at all (a named pipe, a device, a file larger
    /// than maxFileBytes, no permission); the store then starts empty. Nothing when it was read, also
    /// when it had to be mended.
    std::optional<std::string> loadFailure() const;

    /// How many stored entries the last load could not read.
    size_t skippedEntriesAtLoad() const;
    /// Where the unreadable original was copied, once a save has done so.
    std::optional<std::filesystem::path> corruptCopyPath() const;

signals:
    void entriesChanged(const std::vector<sorvano::TranscriptionEntry>& entries);
    /// The file stopped holding the history (a save failed; the reason) or holds it again (a save
    /// succeeded after failures, or after a file that could not be read; nothing). Saves that keep
    /// failing are not announced again. On the store's thread, with an event loop running.
    void saveFailureChanged(const std::optional<std::string>& failure);

private:
    struct Core;
    void scheduleSave();
    void announce();

    std::shared_ptr<Core> core_;
    std::unique_ptr<SerialQueue> saveQueue_;
    std::unique_ptr<QFileSystemWatcher> watcher_;
    Options options_;
};

/// The save as the process ends (finishSaving()): what the disk does not take then ends with the
/// process, and the log is the one place left to say what that was. Returns why it was not saved.
std::optional<std::string> saveHistoryBeforeTheEnd(TranscriptionHistoryStore& history);

}  // namespace sorvano
