#pragma once
// The update state the windows show: whether a check may start, whether one found an update, and
// which version; and the two actions, check now and the automatic-check preference.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "Services/UpdaterControlling.hpp"

namespace sorvano {

class UpdaterManager final : public QObject, public UpdaterDelegate {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY updateAvailableChanged)
    Q_PROPERTY(QString availableVersion READ availableVersionText NOTIFY availableVersionChanged)
    Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates WRITE
                   setAutomaticallyChecksForUpdates NOTIFY automaticallyChecksForUpdatesChanged)

public:
    /// Builds the checker with this manager as its delegate.
    using ControllerFactory = std::function<std::unique_ptr<UpdaterControlling>(UpdaterDelegate&)>;

    /// Builds the controller, mirrors its can-check answer (present before it is started), then
    /// starts it. Must be created on the GUI thread.
    explicit UpdaterManager(const ControllerFactory& makeController, QObject* parent = nullptr);
    ~UpdaterManager() override;

    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    bool updateAvailable() const { return updateAvailable_; }
    const std::optional<QString>& availableVersion() const { return availableVersion_; }
    QString availableVersionText() const { return availableVersion_.value_or(QString()); }

    bool automaticallyChecksForUpdates() const;
    /// Reaches the controller and is announced even when the value does not change.
    void setAutomaticallyChecksForUpdates(bool enabled);

    void checkForUpdates();

    // Outcomes may arrive on any thread; the properties change on the GUI thread only.
    void didFindValidUpdate(const std::string& displayVersion) override;
    void didNotFindUpdate() override;

signals:
    void canCheckForUpdatesChanged(bool value);
    void updateAvailableChanged(bool value);
    void availableVersionChanged(const QString& value);
    void automaticallyChecksForUpdatesChanged(bool value);

private:
    void onGuiThread(std::function<void()> work);
    void setCanCheckForUpdates(bool value);
    void setUpdateAvailable(bool value);
    void setAvailableVersion(std::optional<QString> value);

    std::unique_ptr<UpdaterControlling> controller_;
    bool canCheckForUpdates_ = false;
    bool updateAvailable_ = false;
    std::optional<QString> availableVersion_;
};

}  // namespace sorvano
