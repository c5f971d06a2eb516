/*
 * Keeps the update properties on the GUI thread while the controller reports from any thread.
 * Can-check reports and delegate outcomes all pass through onGuiThread before a setter stores a
 * field and emits its signal. Without a controller, every property keeps its default: false, false
 * and no version.
 */
#include "Services/UpdaterManager.hpp"

#include <QMetaObject>
#include <QPointer>
#include <QThread>

namespace sorvano {

UpdaterManager::UpdaterManager(const ControllerFactory& makeController, QObject* parent) : QObject(parent) {
    controller_ = makeController(*this);
    if (!controller_) return;
    controller_->observeCanCheckForUpdates([this](bool value) {
        onGuiThread([this, value] { setCanCheckForUpdates(value); });
    });
    controller_->startUpdater();
}

// The controller goes first: once it is gone no outcome or answer can arrive for a dead manager.
UpdaterManager::~UpdaterManager() { controller_.reset(); }

bool UpdaterManager::automaticallyChecksForUpdates() const {
    return controller_ && controller_->automaticallyChecksForUpdates();
}

void UpdaterManager::setAutomaticallyChecksForUpdates(bool enabled) {
    if (controller_) controller_->setAutomaticallyChecksForUpdates(enabled);
    // The emitted value is read back from the controller, so with no controller it is false even
    // when true was asked for.
    emit automaticallyChecksForUpdatesChanged(automaticallyChecksForUpdates());
}

void UpdaterManager::checkForUpdates() {
    if (controller_) controller_->checkForUpdates();
}

void UpdaterManager::didFindValidUpdate(const std::string& displayVersion) {
    QString version = QString::fromStdString(displayVersion);
    // The QString is built on the calling thread, so the queued lambda owns its own copy rather
    // than a reference to displayVersion.
    onGuiThread([this, version] {
        setUpdateAvailable(true);
        setAvailableVersion(version);
    });
}

void UpdaterManager::didNotFindUpdate() {
    onGuiThread([this] {
        setUpdateAvailable(false);
        setAvailableVersion(std::nullopt);
    });
}

void UpdaterManager::onGuiThread(std::function<void()> work) {
    // A call already on the GUI thread runs at once. An observer that answers synchronously inside
    // the constructor therefore sets the field before startUpdater runs.
    if (QThread::currentThread() == thread()) {
        work();
        return;
    }
    // Queued on this object: dropped if the manager is destroyed before it runs.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void UpdaterManager::setCanCheckForUpdates(bool value) {
    canCheckForUpdates_ = value;
    emit canCheckForUpdatesChanged(value);
}

void UpdaterManager::setUpdateAvailable(bool value) {
    updateAvailable_ = value;
    emit updateAvailableChanged(value);
}

void UpdaterManager::setAvailableVersion(std::optional<QString> value) {
    availableVersion_ = std::move(value);
    // A missing version is announced as an empty QString.
    emit availableVersionChanged(availableVersionText());
}

}  // namespace sorvano
