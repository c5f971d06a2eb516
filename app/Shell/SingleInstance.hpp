#pragma once
// One running application per user: the first instance listens on a local socket in the user's
// runtime folder; a later launch hands its request to it and exits.

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <vector>

#include "Shared/Environment.hpp"

namespace sorvano {

class SingleInstance final : public QObject {
    Q_OBJECT
public:
    /// Requests a launch can pass on.
    static constexpr const char* kShowControlWindow = "show";
    static constexpr const char* kShowPanel = "show-panel";

    explicit SingleInstance(const EnvironmentMap& env = processEnvironment(), QObject* parent = nullptr);

    /// $XDG_RUNTIME_DIR/sorvano.socket; without a runtime folder, or once listen() found it unusable,
    /// one named after the user id in the temporary folder.
    const QString& socketPath() const { return socketPath_; }

    /// Delivers `request` to a running instance; true when one took it.
    bool sendToRunning(const QString& request, int timeoutMs = 2000) const;

    /// Becomes the running instance. A socket nobody answers on is left over from a crash and is
    /// replaced; a runtime folder that cannot take the socket gives way to the temporary folder. False
    /// when another instance answers or no socket can be created.
    bool listen();

signals:
    void requestReceived(const QString& request);

private:
    enum class Outcome { listening, taken, unusable };
    Outcome listenAt(const QString& path);
    void acceptConnections();

    std::vector<QString> candidates_;
    QString socketPath_;
    QLocalServer server_;
};

}  // namespace sorvano
