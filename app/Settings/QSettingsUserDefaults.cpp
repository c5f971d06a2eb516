#include "app/Settings/QSettingsUserDefaults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QVariant>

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

}  // namespace

QSettingsUserDefaults::QSettingsUserDefaults() : QSettingsUserDefaults(defaultFilePath()) {}

QSettingsUserDefaults::QSettingsUserDefaults(std::filesystem::path filePath) : filePath_(std::move(filePath)) {
    try {
        if (filePath_.has_parent_path()) ensurePrivateDirectory(filePath_.parent_path());
    } catch (const std::exception& error) {
        Log::error("Settings", std::string("Cannot prepare the settings folder: ") + error.what());
    }
    settings_ = std::make_unique<QSettings>(QString::fromStdString(filePath_.string()), QSettings::NativeFormat);
    settings_->setFallbacksEnabled(false);
    // Every change is synced at once under the mutex. Without a thread, the object also receives none
    // of the deferred-sync events it posts to itself, which the GUI thread would otherwise handle by
    // syncing again outside the mutex while another thread stores.
    settings_->moveToThread(nullptr);
    fileCreated_ = std::filesystem::exists(filePath_);
    unreadable_ = fileCreated_ && settings_->status() != QSettings::NoError;
    if (unreadable_) Log::warning("Settings", "The settings file could not be read; it is kept aside before the next write");
}

QSettingsUserDefaults::~QSettingsUserDefaults() = default;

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
    QVariant value = settings_->value(qtKey(key));
    if (!value.isValid()) return std::nullopt;
    return fromVariant(value);
}

void QSettingsUserDefaults::set(const std::string& key, DefaultsValue value) {
    std::lock_guard lock(mutex_);
    prepareForWrite();
    settings_->setValue(qtKey(key), toVariant(value));
    syncLocked();
}

void QSettingsUserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    prepareForWrite();
    settings_->remove(qtKey(key));
    syncLocked();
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

void QSettingsUserDefaults::syncLocked() {
    settings_->sync();
    struct stat info{};
    if (::stat(filePath_.c_str(), &info) == 0 && (info.st_mode & 0777) != 0600) ::chmod(filePath_.c_str(), 0600);
    if (settings_->status() == QSettings::AccessError)
        Log::error("Settings", "The settings file could not be written");
}

}  // namespace sorvano
