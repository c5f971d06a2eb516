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

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "Shared/Environment.hpp"
#include "Shared/UserDefaults.hpp"

class QSettings;

namespace sorvano {

class QSettingsUserDefaults final : public UserDefaults {
public:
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

private:
    void prepareForWrite();
    void syncLocked();

    std::filesystem::path filePath_;
    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> settings_;
    bool unreadable_ = false;
    bool keptAside_ = false;
    bool fileCreated_ = false;
    std::optional<std::filesystem::path> corruptCopy_;
};

}  // namespace sorvano
