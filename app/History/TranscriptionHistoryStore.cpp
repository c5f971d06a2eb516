#include "app/History/TranscriptionHistoryStore.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <nlohmann/json.hpp>

#include "PostProcessing/GraphemeText.hpp"
#include "Shared/Environment.hpp"
#include "Shared/Files.hpp"
#include "Shared/Identifiers.hpp"
#include "Shared/Logger.hpp"
#include "Shared/TimeFormat.hpp"
#include "app/History/HistoryFile.hpp"
#include "app/History/HistoryOrder.hpp"

namespace sorvano {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds longestRetryDelay = std::chrono::minutes(1);

// Held around each read-modify-write of history.json, by every process that writes it. The folder is
// locked rather than a file beside the history, so that a folder the user made read-only still opens.
class FolderLock {
public:
    explicit FolderLock(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) return;  // the write that follows fails and says why
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return fd_ >= 0; }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

}  // namespace

// The file is the history; other processes (the command-line tools, a second session) change it too. The
// store therefore keeps what it changed since it last wrote (entries added, ids deleted) and applies
// those changes to the file as it finds it at each save, under the folder lock: nobody's entries are
// lost to a save made from an older copy.
struct TranscriptionHistoryStore::Core {
    fs::path filePath;
    size_t maxEntries = defaultMaxEntries;
    std::function<void(const fs::path&, std::string_view)> writeFile;

    mutable std::mutex mutex;
    // What the file held when last read or written, with the unsaved changes applied.
    std::vector<TranscriptionEntry> entries;
    // The changes not yet saved: added entries, the last added first, and deleted ids.
    std::vector<TranscriptionEntry> added;
    std::set<std::string> deleted;
    // The ids of the file this store has read or written. Stored entries beyond them were added by
    // another process while this store's own waited, and go by time among those (see arrangeHistory).
    std::set<std::string> seen;
    // A debounced save is on its way.
    bool pendingSave = false;
    // Changes the file does not hold yet: set by every change, cleared when a save takes them, set again
    // when that save fails. What is unsaved is written by the next flush and tried again until it is.
    bool unsaved = false;
    // A failed save's retry is on its way, after retryDelay; each failure after it waits twice as long.
    bool retryScheduled = false;
    // The last save has been made (finishSaving) or the store is going: no debounced save or retry
    // writes any more, so that nothing changes the file behind the last save's answer.
    bool finished = false;
    std::chrono::milliseconds firstRetryDelay{0};
    std::chrono::milliseconds retryDelay{0};
    std::function<void(std::chrono::milliseconds)> scheduleRetry;
    std::atomic<bool> reloadQueued = false;
    std::optional<std::string> loadFailure;
    size_t skippedAtLoad = 0;
    std::optional<fs::path> corruptCopy;

    // Why the file does not hold the history, while it does not: a save failed, or the file could not be
    // read at all. A save that succeeds clears it.
    std::optional<std::string> saveFailure;
    std::function<void(const std::optional<std::string>&)> announceSaveFailure;
    std::function<void()> announceEntries;

    // Sets the entries to the stored ones with the unsaved changes applied; true when that changed them.
    // What this store wrote it has seen, and so has it what it read with nothing of its own waiting; what
    // another process added while its own waited stays unseen until they are saved with it.
    bool adopt(const std::vector<TranscriptionEntry>& stored, bool written) {
        if (written || added.empty()) seen = entryIds(stored);
        auto next = arrangeHistory(added, deleted, seen, stored, maxEntries);
        const bool changed = next != entries;
        entries = std::move(next);
        return changed;
    }

    // A file that could be read only in part, or had to be mended, is kept beside itself before it is
    // replaced; false when no copy could be made, and then it must not be replaced.
    bool keepAside() {
        auto copy = keepCorruptCopy(filePath, SystemClock::shared().now());
        if (!copy) {
            Log::error("History", "Could not keep a copy of the damaged history file; it is left as it is");
            return false;
        }
        Log::warning("History", "Kept the damaged history file as " + copy->filename().string());
        std::lock_guard lock(mutex);
        corruptCopy = copy;
        return true;
    }

    // Applies the changes to the file as it is on disk, into `written`, under the folder lock. Returns why
    // the file was not replaced.
    std::optional<std::string> replaceFile(const std::vector<TranscriptionEntry>& savedAdded,
                                           const std::set<std::string>& savedDeleted,
                                           const std::set<std::string>& savedSeen,
                                           std::vector<TranscriptionEntry>& written) {
        // A folder that could not be made when the store opened (a full or read-only disk then) is made
        // now that the disk may allow it.
        try {
            ensurePrivateDirectory(filePath.parent_path());
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        FolderLock folderLock(filePath.parent_path());
        // Every save of this history holds the lock, so a temporary file beside it now is one that a
        // killed save left.
        if (folderLock.held()) removeAbandonedReplacements(filePath);
        HistoryFileContents stored;
        try {
            stored = decodeHistoryFile(readDocumentFile(filePath, maxFileBytes));
        } catch (const FileReadError& error) {
            // Whatever a file that cannot be read holds is the user's, and stays as it is.
            if (error.systemError() != ENOENT) return std::string(error.what()) + "; it is left as it is";
        }
        if (stored.damaged && !keepAside())
            return "cannot keep a copy of the damaged " + filePath.string() + "; it is left as it is";
        written = arrangeHistory(savedAdded, savedDeleted, savedSeen, std::move(stored.entries), maxEntries);
        // Never more than the reader takes: the oldest entries go, as they do beyond maxEntries.
        auto file = encodeHistoryFileWithin(written, maxFileBytes);
        if (const size_t left = written.size() - file.entries; left > 0) {
            Log::warning("History", (left == 1 ? std::string("Left out the oldest entry")
                                               : "Left out the " + std::to_string(left) + " oldest entries") +
                                        ": the history file may take at most " + describeByteSize(maxFileBytes));
            written.resize(file.entries);
        }
        try {
            writeFile(filePath, file.bytes);
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::nullopt;
    }

    // On the save queue only, so two writes of this process never overlap; the folder lock keeps other
    // processes' writes out meanwhile. Returns why the file was not written. A retry that fails for the
    // reason already logged logs nothing more.
    std::optional<std::string> write(const char* failurePrefix, bool retry = false) {
        std::vector<TranscriptionEntry> savedAdded;
        std::set<std::string> savedDeleted, savedSeen;
        std::optional<std::string> failedBefore;
        {
            std::lock_guard lock(mutex);
            savedAdded.swap(added);
            savedDeleted.swap(deleted);
            savedSeen = seen;
            pendingSave = false;
            unsaved = false;
            failedBefore = saveFailure;
        }
        std::vector<TranscriptionEntry> written;
        const auto failure = replaceFile(savedAdded, savedDeleted, savedSeen, written);
        if (failure && !(retry && failure == failedBefore))
            Log::error("History", std::string(failurePrefix) + *failure);
        bool announce = false;
        bool changed = false;
        std::optional<std::chrono::milliseconds> retryAfter;
        {
            std::lock_guard lock(mutex);
            if (failure) {
                // Kept for the next save, behind what was changed meanwhile.
                added.insert(added.end(), savedAdded.begin(), savedAdded.end());
                deleted.merge(savedDeleted);
                unsaved = true;
                if (!retryScheduled && !finished) {
                    retryAfter = retryDelay;
                    retryScheduled = true;
                }
            } else {
                changed = adopt(written, true);
                retryDelay = firstRetryDelay;
            }
            // Told when saving starts to fail and when it works again, not at every save between.
            announce = failure.has_value() != saveFailure.has_value();
            saveFailure = failure;
        }
        if (changed && announceEntries) announceEntries();
        if (announce && announceSaveFailure) announceSaveFailure(failure);
        if (retryAfter) scheduleRetry(*retryAfter);
        return failure;
    }

    // On the save queue, a failed save's retry: writes what is still unsaved, unless a save since did.
    // A disk that stays full is tried less and less often, up to once a minute.
    void retryFailedSave() {
        {
            std::lock_guard lock(mutex);
            retryScheduled = false;
            if (!unsaved || finished) return;
            retryDelay = std::min(retryDelay * 2, std::max(firstRetryDelay, longestRetryDelay));
        }
        write("Failed to save: ", true);
    }

    // On the save queue, the debounced save.
    void saveInBackground() {
        {
            std::lock_guard lock(mutex);
            if (finished) return;
        }
        write("Failed to save: ");
    }

    // On the save queue: writes what is pending now, the changes of failed saves included.
    std::optional<std::string> flush() {
        {
            std::lock_guard lock(mutex);
            // What a failed save left is pending too: a flush never answers with an old failure alone.
            if (!unsaved) return saveFailure;
        }
        return write("Failed to flush save: ");
    }

    // On the save queue: takes in what another process wrote. A file that cannot be read now changes
    // nothing; the next save deals with it.
    void reload() {
        std::optional<HistoryFileContents> stored;
        try {
            stored = decodeHistoryFile(readDocumentFile(filePath, maxFileBytes));
        } catch (const FileReadError& error) {
            if (error.systemError() == ENOENT) stored.emplace();
        }
        if (!stored) return;
        bool changed = false;
        {
            std::lock_guard lock(mutex);
            changed = adopt(stored->entries, false);
        }
        if (changed && announceEntries) announceEntries();
    }
};

TranscriptionHistoryStore::TranscriptionHistoryStore(std::optional<fs::path> directory, size_t maxEntries,
                                                     Options options, QObject* parent)
    : QObject(parent),
      core_(std::make_shared<Core>()),
      saveQueue_(std::make_unique<SerialQueue>("com.sorvano.history.save")),
      options_(std::move(options)) {
    if (!options_.clock) options_.clock = &SystemClock::shared();
    if (!options_.scheduleSave)
        options_.scheduleSave = [](SerialQueue& queue, std::function<void()> save) {
            queue.asyncAfter(std::chrono::seconds(1), std::move(save));
        };
    core_->writeFile = options_.writeFile ? options_.writeFile : [](const fs::path& path, std::string_view bytes) {
        writeFileAtomically(path, bytes, fs::perms(0600));
    };
    const fs::path folder = directory ? *directory : applicationDataDirectory();
    try {
        ensurePrivateDirectory(folder);
    } catch (const std::exception&) {
        // The saves that follow fail and say so.
    }
    core_->filePath = folder / "history.json";
    core_->maxEntries = maxEntries;
    core_->firstRetryDelay = core_->retryDelay = options_.retryDelay;
    // The retry holds the store weakly, as the debounced save does.
    core_->scheduleRetry = [queue = saveQueue_.get(),
                            weak = std::weak_ptr<Core>(core_)](std::chrono::milliseconds delay) {
        queue->asyncAfter(delay, [weak] {
            if (auto core = weak.lock()) core->retryFailedSave();
        });
    };
    core_->announceSaveFailure = [this](const std::optional<std::string>& failure) {
        // Saves run on the save queue; the announcement is made on the store's own thread. The store
        // outlives the save that calls this (its destructor waits for the queue).
        if (QCoreApplication::instance())
            QMetaObject::invokeMethod(this, [this, failure] { emit saveFailureChanged(failure); }, Qt::QueuedConnection);
    };
    core_->announceEntries = [this] {
        if (QCoreApplication::instance()) QMetaObject::invokeMethod(this, [this] { announce(); }, Qt::QueuedConnection);
    };

    HistoryFileContents loaded;
    std::optional<std::string> loadFailure;
    try {
        loaded = decodeHistoryFile(readDocumentFile(core_->filePath, maxFileBytes));
    } catch (const FileReadError& error) {
        if (error.systemError() == ENOENT) return;  // no history yet
        Log::error("History", std::string("Failed to load: ") + error.what());
        loaded.damaged = true;
        loadFailure = error.what();
    }
    if (loaded.damaged && !loadFailure)
        Log::warning("History", "Skipped " + std::to_string(loaded.skippedEntries) +
                                    " unreadable entries of the history file" +
                                    (loaded.problems.empty() ? std::string() : " (" + loaded.problems.front() + ")") +
                                    "; kept " + std::to_string(loaded.entries.size()));
    if (loaded.reidentifiedEntries > 0)
        Log::warning("History", "Gave new ids to " + std::to_string(loaded.reidentifiedEntries) +
                                    " entries that shared an id with an earlier entry");
    std::lock_guard lock(core_->mutex);
    core_->seen = entryIds(loaded.entries);
    core_->entries = std::move(loaded.entries);
    core_->skippedAtLoad = loaded.skippedEntries;
    core_->saveFailure = loadFailure;
    core_->loadFailure = std::move(loadFailure);
}

TranscriptionHistoryStore::~TranscriptionHistoryStore() {
    watcher_.reset();
    {
        std::lock_guard lock(core_->mutex);
        core_->finished = true;
    }
    // The queue goes first: a save that has not started yet never will.
    saveQueue_.reset();
}

std::vector<TranscriptionEntry> TranscriptionHistoryStore::entries() const {
    std::lock_guard lock(core_->mutex);
    return core_->entries;
}

const fs::path& TranscriptionHistoryStore::filePath() const { return core_->filePath; }

size_t TranscriptionHistoryStore::maxEntries() const { return core_->maxEntries; }

size_t TranscriptionHistoryStore::skippedEntriesAtLoad() const {
    std::lock_guard lock(core_->mutex);
    return core_->skippedAtLoad;
}

std::optional<fs::path> TranscriptionHistoryStore::corruptCopyPath() const {
    std::lock_guard lock(core_->mutex);
    return core_->corruptCopy;
}

namespace {

std::string tooLarge() {
    return "the entry is larger than the history file may be (" +
           describeByteSize(TranscriptionHistoryStore::maxFileBytes) + ")";
}

std::optional<std::string> refuseAdding(std::string why) {
    Log::warning("History", "Not added: " + why);
    return why;
}

}  // namespace

std::optional<std::string> TranscriptionHistoryStore::add(const std::string& text, double durationSeconds,
                                                          const std::optional<std::string>& appBundleIdentifier,
                                                          const std::optional<std::string>& appName,
                                                          TextFormattingMode mode) {
    // A text that alone takes the file's bytes is not even looked at.
    if (text.size() >= maxFileBytes) return refuseAdding(tooLarge());
    if (trimmedText(text).empty()) return "the text is blank";
    // Whole seconds, as the file keeps them, so that an entry reads back equal to itself.
    auto entry = TranscriptionEntry::make(makeUUID(), std::floor(options_.clock->now()), text, durationSeconds,
                                          appBundleIdentifier, appName, mode);
    if (auto problem = entryProblem(entry)) return refuseAdding(*problem);
    if (encodeHistoryFile({entry}).size() > maxFileBytes) return refuseAdding(tooLarge());
    {
        std::lock_guard lock(core_->mutex);
        core_->added.insert(core_->added.begin(), std::move(entry));
        // Where the next save puts it: first, unless another process added a newer entry while this
        // store's own waited to be saved.
        core_->entries = arrangeHistory(core_->added, core_->deleted, core_->seen, std::move(core_->entries),
                                        core_->maxEntries);
    }
    announce();
    scheduleSave();
    return std::nullopt;
}

std::vector<TranscriptionEntry> TranscriptionHistoryStore::search(const std::string& query) const {
    std::vector<TranscriptionEntry> snapshot = entries();
    if (query.empty()) return snapshot;
    const std::string needle = lowercasedText(query);
    // Most dictations are plain ASCII, whose lower case needs no Unicode tables.
    auto contains = [&needle](const std::string& text) {
        const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
        return (ascii ? asciiLowercase(text) : lowercasedText(text)).find(needle) != std::string::npos;
    };
    std::vector<TranscriptionEntry> found;
    for (auto& entry : snapshot) {
        if (contains(entry.text) || (entry.appName && contains(*entry.appName))) found.push_back(std::move(entry));
    }
    return found;
}

void TranscriptionHistoryStore::deleteEntry(const std::string& id) {
    std::string wanted = id;
    for (char& c : wanted)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    bool removed = false;
    {
        std::lock_guard lock(core_->mutex);
        const auto before = core_->entries.size();
        std::erase_if(core_->entries, [&](const TranscriptionEntry& e) { return e.id == wanted; });
        removed = core_->entries.size() != before;
        std::erase_if(core_->added, [&](const TranscriptionEntry& e) { return e.id == wanted; });
        core_->deleted.insert(wanted);
    }
    if (removed) announce();
    scheduleSave();
}

void TranscriptionHistoryStore::clearAll() {
    {
        std::lock_guard lock(core_->mutex);
        // What the user sees goes; an entry another process adds meanwhile is not theirs to clear unseen.
        for (const auto& entry : core_->entries) core_->deleted.insert(entry.id);
        core_->added.clear();
        core_->entries.clear();
    }
    announce();
    scheduleSave();
}

std::string TranscriptionHistoryStore::exportJSON() const { return encodeHistoryExport(entries()); }

std::optional<std::string> TranscriptionHistoryStore::flushPendingSave() {
    return saveQueue_->sync([core = core_] { return core->flush(); });
}

std::optional<std::string> TranscriptionHistoryStore::finishSaving() {
    // On the queue, behind a save under way and ahead of those due after it, which then write nothing.
    return saveQueue_->sync([core = core_] {
        {
            std::lock_guard lock(core->mutex);
            core->finished = true;
        }
        return core->flush();
    });
}

std::optional<std::string> TranscriptionHistoryStore::unsavedChanges() const {
    std::vector<double> times;
    size_t deletions = 0;
    {
        std::lock_guard lock(core_->mutex);
        for (const auto& entry : core_->added) times.push_back(entry.timestamp);
        deletions = core_->deleted.size();
    }
    auto count = [](size_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); };
    std::vector<std::string> parts;
    if (!times.empty()) {
        const auto [oldest, newest] = std::minmax_element(times.begin(), times.end());
        parts.push_back(count(times.size(), "new entry", "new entries") +
                        (*oldest == *newest ? " at " + iso8601(*oldest)
                                            : " from " + iso8601(*oldest) + " to " + iso8601(*newest)));
    }
    if (deletions > 0) parts.push_back(count(deletions, "deletion", "deletions"));
    if (parts.empty()) return std::nullopt;
    return parts.size() == 1 ? parts[0] : parts[0] + " and " + parts[1];
}

std::optional<std::string> TranscriptionHistoryStore::loadFailure() const {
    std::lock_guard lock(core_->mutex);
    return core_->loadFailure;
}

void TranscriptionHistoryStore::scheduleSave() {
    {
        std::lock_guard lock(core_->mutex);
        core_->unsaved = true;
        if (core_->pendingSave) return;
        core_->pendingSave = true;
    }
    std::weak_ptr<Core> weak = core_;
    options_.scheduleSave(*saveQueue_, [weak] {
        if (auto core = weak.lock()) core->saveInBackground();
    });
}

void TranscriptionHistoryStore::followFileChanges() {
    if (watcher_) return;
    watcher_ = std::make_unique<QFileSystemWatcher>();
    const QString file = QString::fromStdString(core_->filePath.string());
    const QString folder = QString::fromStdString(core_->filePath.parent_path().string());
    // A save replaces the file, which ends a watch on it; the folder's watch sees it come back.
    auto watch = [this, file, folder] {
        if (!watcher_->directories().contains(folder)) watcher_->addPath(folder);
        if (!watcher_->files().contains(file) && QFileInfo::exists(file)) watcher_->addPath(file);
    };
    auto changed = [this, watch] {
        watch();
        if (core_->reloadQueued.exchange(true)) return;
        saveQueue_->async([core = core_] {
            core->reloadQueued = false;
            core->reload();
        });
    };
    connect(watcher_.get(), &QFileSystemWatcher::fileChanged, this, changed);
    connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, this, changed);
    watch();
}

void TranscriptionHistoryStore::announce() { emit entriesChanged(entries()); }

std::optional<std::string> saveHistoryBeforeTheEnd(TranscriptionHistoryStore& history) {
    auto failure = history.finishSaving();
    if (!failure) return failure;
    if (const auto lost = history.unsavedChanges())
        Log::error("History", "Not saved as the application ends, so lost: " + *lost + " (" + *failure + ")");
    return failure;
}

}  // namespace sorvano
