#pragma once
// One running application per user: the first instance listens on a local socket in the user's
// runtime folder and on one in a private folder of the temporary folder; a later launch hands its
// request to it and exits. Launches need not agree on the runtime folder (a shell that lost it, a
// session that made none): the second place is one every launch of this user finds.

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <memory>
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
    /// the one in the temporary folder's sorvano-<uid>, a 0700 folder of this user.
    const QString& socketPath() const { return socketPath_; }

    /// Delivers `request` to a running instance; true when one took it.
    bool sendToRunning(const QString& request, int timeoutMs = 2000) const;

    /// Becomes the running instance, listening in every place a launch looks. A socket nobody answers
    /// on is left over from a crash and is replaced; a place that cannot take the socket is passed
    /// over, and so is a temporary folder that is a link or another user's. False when another
    /// instance answers in any place or no socket can be created.
    bool listen();

signals:
    void requestReceived(const QString& request);

private:
    enum class Outcome { listening, taken, unusable };
    Outcome listenAt(QLocalServer& server, const QString& path);
    void acceptConnections(QLocalServer& server);

    std::vector<QString> candidates_;
    QString socketPath_;
    std::vector<std::unique_ptr<QLocalServer>> servers_;
};

}  // namespace sorvano
