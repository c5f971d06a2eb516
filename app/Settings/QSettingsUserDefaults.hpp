#pragma once
// The application's user-defaults store: one QSettings file in the native format,
// $XDG_CONFIG_HOME/Sorvano/Sorvano.conf (else ~/.config/Sorvano/Sorvano.conf), keys as they are.
//
// Several threads store through it, so one QSettings object sits behind a mutex. Every set and remove
// is synced to disk (written atomically) before it returns, so a process killed right after loses
// nothing it stored. The folder is 0700 and the file 0600: the file holds the personal dictionary and
// the correction records.
//
// After a reload from disk, Booleans and numbers come back as text ("true", "42", "0.1"); the typed
// readings of UserDefaults convert them. Data values round-trip as bytes.
//
// A file the settings library reports unreadable is copied aside as "Sorvano.conf.corrupt-<UTC time>"
// before the first write replaces it.
//
// A file that is no regular file (a pipe, a device, a folder), that cannot be opened, or that is larger
// than maxRecoveredFileBytes (or than maxFileBytes, when no copy of it can be kept aside as below) is
// not handed to the settings library at all; nor is a file with lines in it from
// which the library reads no setting (a JSON document, a text): the store runs on the defaults, keeps
// what is stored in memory for this run, never touches the file, and reports every write as failed
// (readFailure() says why). A write that does not reach the disk is logged and reported through
// writeFailure() and the write-failure handler of UserDefaults.
//
// No write makes the file larger than maxFileBytes, which its reader would refuse, losing every
// setting at the next start: a set that would is refused before anything is written, the file and the
// stored value stay as they were, and the refusal is reported as a write that failed. The file is
// measured as the settings library writes it (SettingsFileSize.hpp), escapes included. Another
// process may add to the file meanwhile, which the library merges in as it writes; a change that
// grows the file past the limit that way is taken back at once.
//
// Versions before that limit could grow the file past it. Such a file, a regular one no larger than
// maxRecoveredFileBytes, is read all the same, after a copy of it is kept aside as
// "Sorvano.conf.oversized-<UTC time>" (one copy however often it is read; when none can be written,
// the file is refused as above). It is left as it is while it would stay past the limit: changes are
// kept in memory for this run and reported as failed writes. The first change after which the file,
// with those kept changes, fits within maxFileBytes writes it, and the store works as usual from then
// on. The correction records, which made the file grow, drop their oldest when they load past their
// share: that is such a change, unless the user's own lists alone pass the limit.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Shared/Environment.hpp"
#include "Shared/UserDefaults.hpp"

class QSettings;
class QString;
class QVariant;

namespace sorvano {

class QSettingsUserDefaults final : public UserDefaults {
public:
    /// The largest settings file written, and read as it is: the personal dictionary, profiles and
    /// correction records live in it too, and fit many times over.
    static constexpr size_t maxFileBytes = 16 * 1024 * 1024;
    /// The largest file read that is past maxFileBytes. Versions before that limit kept at most 800
    /// correction records of two texts of up to 4,000 characters each: a character outside the Basic
    /// Multilingual Plane is four bytes of UTF-8, each written "\xNN", so the texts take at most
    /// 800 * 2 * 4,000 * 16 bytes, 97.7 MiB; the rest of the records, the dictionary and the profiles
    /// have the 30 MiB above that.
    static constexpr size_t maxRecoveredFileBytes = 128 * 1024 * 1024;

    /// The application's store at defaultFilePath().
    QSettingsUserDefaults();
    /// A store in the given file (tests, tools); the folder is created 0700 when missing.
    explicit QSettingsUserDefaults(std::filesystem::path filePath);
    ~QSettingsUserDefaults() override;
    QSettingsUserDefaults(const QSettingsUserDefaults&) = delete;
    QSettingsUserDefaults& operator=(const QSettingsUserDefaults&) = delete;

    static std::filesystem::path defaultFilePath(const EnvironmentMap& environment = processEnvironment());

    std::optional<DefaultsValue> object(const std::string& key) const override;
    void set(const std::string& key, DefaultsValue value) override;
    void remove(const std::string& key) override;

    const std::filesystem::path& filePath() const { return filePath_; }
    /// Whether the file was unreadable when the store opened it.
    bool openedUnreadableFile() const;
    /// Where the unreadable file was copied, once the first write has done so.
    std::optional<std::filesystem::path> corruptCopyPath() const;
    /// Why the file was not read at all (see above); nothing when it was read or is not there yet.
    std::optional<std::string> readFailure() const override;
    bool storesIn(const std::string& path) const override;
    std::optional<size_t> capacityBytes() const override { return maxFileBytes; }
    size_t storedBytes(const std::string& key, const DefaultsValue& value) const override;

private:
    void openSettings();
    /// Keeps a copy of the file that is past maxFileBytes aside; refuses the file when none can be kept.
    void keepOversizedFileAside(const std::string& contents);
    /// Why the file on disk, changed since this store last wrote or read it, may not be written over.
    std::optional<std::string> replacedByNoSettingsFile() const;
    void prepareForWrite();
    /// Why the file could not be written; nothing when it was.
    std::optional<std::string> syncLocked();
    /// The file as the settings library would write it with the changes kept in memory and the key
    /// set to the value (none: removed).
    size_t measuredLocked(const QString& key, const std::optional<DefaultsValue>& value) const;
    /// Why the key may not take the value: the file would grow past maxFileBytes.
    std::optional<std::string> tooLargeLocked(const std::string& key, const DefaultsValue& value) const;
    /// While the file is past maxFileBytes on disk: keeps the change in memory and says why when the
    /// file would stay past it; otherwise hands the changes kept so far to the settings library, to
    /// be written with this one.
    std::optional<std::string> keptPastLimitLocked(const std::string& key, const std::optional<DefaultsValue>& value);
    /// After a write: notes a file that was past maxFileBytes and is within it now.
    void notePastLimitEndedLocked();
    /// After a write: whether another process's keys, merged in, made the file too large; then the
    /// key gets its previous value (none: removed) back, and the reason is returned.
    std::optional<std::string> takeBackOversizedLocked(const std::string& key, const QVariant& previous);

    std::filesystem::path filePath_;
    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> settings_;  // none when the file was refused
    std::optional<std::string> refusal_;
    // What is stored while the file is refused or past maxFileBytes, by the key as the settings library
    // names it; none: removed.
    std::map<std::string, std::optional<DefaultsValue>> unsaved_;
    std::map<std::string, std::optional<DefaultsValue>> unsynced_;  // changes not on disk yet; none: removed
    bool syncFailed_ = false;
    std::array<int64_t, 5> seen_{};  // the file as this store last left it: device, inode, size, time
    bool unreadable_ = false;
    bool keptAside_ = false;
    bool fileCreated_ = false;
    std::optional<std::filesystem::path> corruptCopy_;
    bool pastLimit_ = false;  // the file on disk is past maxFileBytes, as an earlier version left it
    std::optional<std::filesystem::path> oversizedCopy_;  // where it was kept aside
};

}  // namespace sorvano
