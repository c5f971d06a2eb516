#include "app/Settings/QSettingsUserDefaults.hpp"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QVariant>

#include "app/Settings/SettingsFileSize.hpp"
#include "Shared/Clock.hpp"
#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

QString qtKey(const std::string& key) { return QString::fromStdString(key); }

QVariant toVariant(const DefaultsValue& value) {
    struct Visitor {
        QVariant operator()(bool b) const { return QVariant(b); }
        QVariant operator()(int64_t i) const { return QVariant(static_cast<qlonglong>(i)); }
        QVariant operator()(double d) const { return QVariant(d); }
        QVariant operator()(const std::string& s) const { return QVariant(QString::fromStdString(s)); }
        QVariant operator()(const Bytes& b) const {
            return QVariant(QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size())));
        }
    };
    return std::visit(Visitor{}, value);
}

/// The value as the settings library will hold it, for measuring: data is not copied.
QVariant measuredVariant(const DefaultsValue& value) {
    if (auto bytes = std::get_if<Bytes>(&value))
        return QVariant(QByteArray::fromRawData(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size())));
    return toVariant(value);
}

std::optional<DefaultsValue> fromVariant(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Bool: return value.toBool();
        case QMetaType::Int:
        case QMetaType::LongLong: return static_cast<int64_t>(value.toLongLong());
        case QMetaType::UInt:
        case QMetaType::ULongLong: return static_cast<int64_t>(value.toULongLong());
        case QMetaType::Double:
        case QMetaType::Float: return value.toDouble();
        case QMetaType::QByteArray: {
            QByteArray bytes = value.toByteArray();
            return Bytes(bytes.begin(), bytes.end());
        }
        case QMetaType::QString: return value.toString().toStdString();
        case QMetaType::QStringList: {
            // A value written by hand with commas reads back as a list; it was one text.
            return value.toStringList().join(QStringLiteral(", ")).toStdString();
        }
        default:
            if (value.canConvert<QString>()) return value.toString().toStdString();
            return std::nullopt;
    }
}

// Whether the text has lines that could hold a setting (not blank, not a comment, not a group's
// header), and whether one of them assigns a value as a setting's line does.
struct Lines {
    bool content = false;
    bool assignment = false;
};

Lines scanLines(const std::string& contents) {
    Lines lines;
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string::npos) end = contents.size();
        const size_t first = contents.find_first_not_of(" \t\r", start);
        if (first < end && contents[first] != ';' && contents[first] != '#' && contents[first] != '[') {
            lines.content = true;
            if (contents.find('=', first) < end) lines.assignment = true;
        }
        start = end + 1;
    }
    return lines;
}

// Why text that the settings library reads as no setting at all is still no empty settings file: a
// JSON document (a settings export put in its place) or anything else with lines in it. Replacing it
// by the next write would lose all of it.
std::optional<std::string> whyNoSettingsFile(const std::string& contents, bool readsAsEmpty) {
    if (nlohmann::json::accept(contents)) return "it is a JSON document, not a settings file";
    if (readsAsEmpty && scanLines(contents).content) return "it holds no setting; it is not a settings file";
    return std::nullopt;
}

/// The key as the settings library keeps it, for the changes kept in memory.
std::string storedKey(const std::string& key) { return normalizedSettingsKey(qtKey(key)).toStdString(); }

std::array<int64_t, 5> identityOf(const struct stat& info) {
    return {int64_t(info.st_dev), int64_t(info.st_ino), int64_t(info.st_size), int64_t(info.st_mtim.tv_sec),
            int64_t(info.st_mtim.tv_nsec)};
}

}  // namespace

QSettingsUserDefaults::QSettingsUserDefaults() : QSettingsUserDefaults(defaultFilePath()) {}

QSettingsUserDefaults::QSettingsUserDefaults(std::filesystem::path filePath) : filePath_(std::move(filePath)) {
    try {
        if (filePath_.has_parent_path()) ensurePrivateDirectory(filePath_.parent_path());
    } catch (const std::exception& error) {
        Log::error("Settings", std::string("Cannot prepare the settings folder: ") + error.what());
    }
    // The settings library opens the file itself and would wait for a pipe's writer, read a device
    // without end and then replace either with a file of its own: the file is looked at first.
    std::string contents;
    try {
        contents = readDocumentFile(filePath_, maxRecoveredFileBytes);
    } catch (const FileReadError& error) {
        if (error.systemError() != ENOENT) refusal_ = error.what();
    }
    if (!refusal_) {
        openSettings();
        if (auto why = whyNoSettingsFile(contents, settings_->allKeys().isEmpty())) {
            refusal_ = "cannot read " + filePath_.string() + ": " + *why;
            settings_.reset();
        } else if (contents.size() > maxFileBytes) {
            keepOversizedFileAside(contents);
        }
    }
    if (refusal_) {
        Log::error("Settings", "Running on the default settings; the settings file is left as it is: " + *refusal_);
        return;
    }
    fileCreated_ = std::filesystem::exists(filePath_);
    if (struct stat info {}; ::stat(filePath_.c_str(), &info) == 0) seen_ = identityOf(info);
    unreadable_ = fileCreated_ && settings_->status() != QSettings::NoError;
    if (unreadable_ && oversizedCopy_) {
        // The copy kept aside already holds the file byte for byte.
        keptAside_ = true;
        corruptCopy_ = oversizedCopy_;
    } else if (unreadable_) {
        Log::warning("Settings", "The settings file could not be read; it is kept aside before the next write");
    }
}

void QSettingsUserDefaults::keepOversizedFileAside(const std::string& contents) {
    const std::string size = std::to_string(contents.size()) + " bytes";
    try {
        oversizedCopy_ = keepCopyAside(filePath_, contents, "oversized", SystemClock::shared().now());
    } catch (const std::exception& error) {
        // Without a copy, nothing of it may be dropped: it is left alone, as any file that is not read.
        const std::string what = error.what();
        const size_t colon = what.rfind(": ");
        refusal_ = "cannot read " + filePath_.string() + ": it is larger than " + describeByteSize(maxFileBytes) +
                   " (" + size + "), as an earlier version left it, and no copy of it could be kept aside to make it "
                   "smaller: " + (colon == std::string::npos ? what : what.substr(colon + 2));
        settings_.reset();
        return;
    }
    pastLimit_ = true;
    Log::warning("Settings", "The settings file is larger than " + describeByteSize(maxFileBytes) + " (" + size +
                                 "), the most it may hold, as an earlier version left it; it is kept as it was in " +
                                 oversizedCopy_->filename().string() + ". Until a change brings it within " +
                                 describeByteSize(maxFileBytes) + ", it is read but not written.");
}

QSettingsUserDefaults::~QSettingsUserDefaults() = default;

void QSettingsUserDefaults::openSettings() {
    settings_ = std::make_unique<QSettings>(QString::fromStdString(filePath_.string()), QSettings::NativeFormat);
    settings_->setFallbacksEnabled(false);
    // Every change is synced at once under the mutex. Without a thread, the object also receives none
    // of the deferred-sync events it posts to itself, which the GUI thread would otherwise handle by
    // syncing again outside the mutex while another thread stores.
    settings_->moveToThread(nullptr);
}

std::filesystem::path QSettingsUserDefaults::defaultFilePath(const EnvironmentMap& environment) {
    std::filesystem::path base;
    auto xdg = environmentValue(environment, "XDG_CONFIG_HOME");
    if (xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
        base = *xdg;
    } else {
        auto home = environmentValue(environment, "HOME");
        base = std::filesystem::path(home && !home->empty() ? *home : "/tmp") / ".config";
    }
    return base / "Sorvano" / "Sorvano.conf";
}

std::optional<DefaultsValue> QSettingsUserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (auto it = unsaved_.find(storedKey(key)); it != unsaved_.end()) return it->second;
    if (!settings_) return std::nullopt;
    QVariant value = settings_->value(qtKey(key));
    if (!value.isValid()) return std::nullopt;
    return fromVariant(value);
}

void QSettingsUserDefaults::set(const std::string& key, DefaultsValue value) {
    std::unique_lock lock(mutex_);
    if (!settings_) {
        unsaved_[storedKey(key)] = std::move(value);
        lock.unlock();
        recordWriteOutcome("the settings file is left as it is: " + *refusal_);
        return;
    }
    if (auto refusal = pastLimit_ ? keptPastLimitLocked(key, value) : tooLargeLocked(key, value)) {
        lock.unlock();
        Log::error("Settings", *refusal);
        recordWriteOutcome(std::move(refusal));
        return;
    }
    prepareForWrite();
    const QVariant previous = settings_->value(qtKey(key));
    settings_->setValue(qtKey(key), toVariant(value));
    unsynced_[key] = std::move(value);
    auto failure = syncLocked();
    if (!failure) failure = takeBackOversizedLocked(key, previous);
    if (!failure) notePastLimitEndedLocked();
    lock.unlock();
    recordWriteOutcome(std::move(failure));
}

size_t QSettingsUserDefaults::storedBytes(const std::string& key, const DefaultsValue& value) const {
    return settingsLineBytes(normalizedSettingsKey(qtKey(key)), measuredVariant(value));
}

size_t QSettingsUserDefaults::measuredLocked(const QString& key, const std::optional<DefaultsValue>& value) const {
    const QString changed = normalizedSettingsKey(key);
    SettingsFileSize size;
    for (const QString& name : settings_->allKeys())
        if (name != changed && !unsaved_.count(name.toStdString())) size.add(name, settings_->value(name));
    for (const auto& [name, kept] : unsaved_) {
        const QString keptName = QString::fromStdString(name);
        if (kept && keptName != changed) size.add(keptName, measuredVariant(*kept));
    }
    if (value) size.add(changed, measuredVariant(*value));
    return size.bytes();
}

std::optional<std::string> QSettingsUserDefaults::tooLargeLocked(const std::string& key, const DefaultsValue& value) const {
    if (measuredLocked(qtKey(key), value) <= maxFileBytes) return std::nullopt;
    return "cannot write " + filePath_.string() + ": a change of " + key + " would make the settings file larger than " +
           describeByteSize(maxFileBytes) + ", the most it may hold; the file was left as it was";
}

std::optional<std::string> QSettingsUserDefaults::keptPastLimitLocked(const std::string& key,
                                                                      const std::optional<DefaultsValue>& value) {
    if (measuredLocked(qtKey(key), value) > maxFileBytes) {
        unsaved_[storedKey(key)] = value;
        return "cannot write " + filePath_.string() + ": the settings file is larger than " +
               describeByteSize(maxFileBytes) + ", the most it may hold, as an earlier version left it, and a change " +
               "of " + key + " does not bring it within that; the file is left as it is and the change is kept for " +
               "this run only";
    }
    // This change brings the file within the limit: what was kept for this run is written with it.
    for (auto& [name, kept] : unsaved_) {
        if (kept)
            settings_->setValue(QString::fromStdString(name), toVariant(*kept));
        else
            settings_->remove(QString::fromStdString(name));
        unsynced_[name] = std::move(kept);
    }
    unsaved_.clear();
    return std::nullopt;
}

void QSettingsUserDefaults::notePastLimitEndedLocked() {
    struct stat info {};
    if (!pastLimit_ || ::stat(filePath_.c_str(), &info) != 0 || size_t(info.st_size) > maxFileBytes) return;
    pastLimit_ = false;
    Log::warning("Settings", "The settings file is within " + describeByteSize(maxFileBytes) + " again (" +
                                 std::to_string(info.st_size) + " bytes) and written as usual; the file as an earlier "
                                 "version left it is kept in " + oversizedCopy_->filename().string());
}

std::optional<std::string> QSettingsUserDefaults::takeBackOversizedLocked(const std::string& key, const QVariant& previous) {
    struct stat info {};
    if (::stat(filePath_.c_str(), &info) != 0 || size_t(info.st_size) <= maxFileBytes) return std::nullopt;
    if (previous.isValid())
        settings_->setValue(qtKey(key), previous);
    else
        settings_->remove(qtKey(key));
    unsynced_[key] = previous.isValid() ? fromVariant(previous) : std::nullopt;
    const std::string failure = "cannot write " + filePath_.string() + ": a change of " + key +
                                ", with what another program added, made the settings file larger than " +
                                describeByteSize(maxFileBytes) + ", the most it may hold; the change was taken back";
    Log::error("Settings", failure);
    // Should taking it back fail too, that failure is the one to act on.
    if (auto undoFailure = syncLocked()) return undoFailure;
    return failure;
}

void QSettingsUserDefaults::remove(const std::string& key) {
    std::unique_lock lock(mutex_);
    if (!settings_) {
        unsaved_[storedKey(key)] = std::nullopt;
        lock.unlock();
        recordWriteOutcome("the settings file is left as it is: " + *refusal_);
        return;
    }
    if (pastLimit_) {
        if (auto refusal = keptPastLimitLocked(key, std::nullopt)) {
            lock.unlock();
            Log::error("Settings", *refusal);
            recordWriteOutcome(std::move(refusal));
            return;
        }
    }
    prepareForWrite();
    settings_->remove(qtKey(key));
    unsynced_[key] = std::nullopt;
    auto failure = syncLocked();
    if (!failure) notePastLimitEndedLocked();
    lock.unlock();
    recordWriteOutcome(std::move(failure));
}

bool QSettingsUserDefaults::openedUnreadableFile() const {
    std::lock_guard lock(mutex_);
    return unreadable_;
}

std::optional<std::filesystem::path> QSettingsUserDefaults::corruptCopyPath() const {
    std::lock_guard lock(mutex_);
    return corruptCopy_;
}

void QSettingsUserDefaults::prepareForWrite() {
    if (unreadable_ && !keptAside_) {
        keptAside_ = true;
        corruptCopy_ = keepCorruptCopy(filePath_, SystemClock::shared().now());
        if (corruptCopy_)
            Log::warning("Settings", "Kept the unreadable settings file as " + corruptCopy_->filename().string());
        else
            Log::error("Settings", "Could not keep a copy of the unreadable settings file");
    }
    if (!fileCreated_) {
        // The atomic save keeps the mode of the file it replaces, so the first file is made private
        // before anything is written to it.
        int fd = ::open(filePath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        fileCreated_ = true;
    }
}

std::optional<std::string> QSettingsUserDefaults::syncLocked() {
    // A file swapped for a pipe or a device since the store opened it is neither read nor replaced.
    struct stat info {};
    if (::stat(filePath_.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        const std::string failure = "cannot write " + filePath_.string() + ": it is not a regular file";
        Log::error("Settings", failure);
        return failure;
    }
    if (auto why = replacedByNoSettingsFile()) {
        const std::string failure = "cannot write " + filePath_.string() + ": " + *why;
        Log::error("Settings", failure);
        return failure;
    }
    if (syncFailed_) {
        // The settings library keeps its first error for the object's life, so an object that failed
        // once would report every later sync as failed too: a fresh one is given what did not reach
        // the disk yet, and its sync says whether this one did.
        openSettings();
        for (const auto& [key, value] : unsynced_) {
            if (value)
                settings_->setValue(qtKey(key), toVariant(*value));
            else
                settings_->remove(qtKey(key));
        }
    }
    settings_->sync();
    if (settings_->status() == QSettings::FormatError) {
        // Read from a damaged file, the object reports that damage instead of how its writes went,
        // also once a write replaced the file. The atomic save puts a new file in place, so a new file
        // is a write that landed; from then on a fresh object over the clean file reports them.
        syncFailed_ = ::stat(filePath_.c_str(), &info) != 0 || identityOf(info) == seen_;
        if (!syncFailed_) openSettings();
    } else {
        syncFailed_ = settings_->status() == QSettings::AccessError;
    }
    if (syncFailed_) {
        // The settings library says only that it failed; trying a write beside the file says why.
        const std::string failure = whyNotWritable(filePath_, ::stat(filePath_.c_str(), &info) == 0 ? size_t(info.st_size) : 0);
        Log::error("Settings", "The settings file could not be written: " + failure);
        return failure;
    }
    unsynced_.clear();
    if (::stat(filePath_.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0777) != 0600)
        ::chmod(filePath_.c_str(), 0600);
    if (::stat(filePath_.c_str(), &info) == 0) seen_ = identityOf(info);
    return std::nullopt;
}

std::optional<std::string> QSettingsUserDefaults::replacedByNoSettingsFile() const {
    // The settings library reads a file changed on disk again before it writes, and then writes what
    // it read with the changed keys: a file put in place of the settings file by someone else (a
    // settings export, an editor) that holds no setting would be replaced by those few keys.
    struct stat info {};
    if (::stat(filePath_.c_str(), &info) != 0 || identityOf(info) == seen_) return std::nullopt;
    std::string contents;
    try {
        contents = readDocumentFile(filePath_, maxFileBytes);
    } catch (const FileReadError& error) {
        return error.systemError() == ENOENT ? std::nullopt : std::optional<std::string>(error.what());
    }
    auto why = whyNoSettingsFile(contents, !scanLines(contents).assignment);
    if (why) *why += " (it was put in place of the settings file and is left as it is)";
    return why;
}

std::optional<std::string> QSettingsUserDefaults::readFailure() const { return refusal_; }

bool QSettingsUserDefaults::storesIn(const std::string& path) const { return sameFile(path, filePath_); }

}  // namespace sorvano
