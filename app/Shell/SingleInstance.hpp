#pragma once
// One running application per user: the first instance listens on a local socket in the user's
// runtime folder and on one in a private folder of the temporary folder; a later launch hands its
// request to it and exits. Launches need not agree on the runtime folder (a shell that lost it, a
// session that made none): the second place is one every launch of this user finds.
//
// A request counts as handed over only once the instance has answered that it took it. An instance
// whose end has begun answers that it is ending instead, and keeps the connection until its process
// is gone: a launch handing its request to it would leave nothing running once it had ended, so the
// launch waits for that process to be gone and then runs as the instance.

#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>

#include <chrono>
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

    /// What became of a request a launch hands on.
    enum class Handover {
        delivered,   // a running instance took it
        noInstance,  // none runs, or the one that ran is gone now
        unanswered,  // an instance answers neither that it took it nor that it is gone, within the limit
    };
    /// The longest a launch waits for the running instance: to take its request, or to be gone once
    /// it said it is ending. An orderly end finishes the dictation in flight and a model load first.
    static constexpr std::chrono::seconds kAnswerLimit{30};

    /// Hands `request` to a running instance. One that is ending is waited for until its process is gone.
    Handover sendToRunning(const QString& request, std::chrono::milliseconds limit = kAnswerLimit) const;

    /// Becomes the running instance, listening in every place a launch looks. A socket nobody answers
    /// on is left over from a crash and is replaced; a place that cannot take the socket is passed
    /// over, and so is a temporary folder that is a link or another user's. False when another
    /// instance answers in any place or no socket can be created.
    bool listen();

    /// The application's end has begun: a launch from now on is told so, and runs once this process is gone.
    void beginEnding() { ending_ = true; }

signals:
    void requestReceived(const QString& request);

private:
    enum class Outcome { listening, taken, unusable };
    Outcome listenAt(QLocalServer& server, const QString& path);
    void acceptConnections(QLocalServer& server);
    void answer(QLocalSocket* socket, const QString& request);

    std::vector<QString> candidates_;
    QString socketPath_;
    std::vector<std::unique_ptr<QLocalServer>> servers_;
    bool ending_ = false;
};

}  // namespace sorvano
