#include "app/Shell/SingleInstance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QPointer>
#include <algorithm>
#include <cerrno>
#include <limits>

#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

constexpr const char* kLogTag = "Shell";
constexpr qsizetype kMaximumRequestBytes = 256;
constexpr const char* kSocketName = "sorvano.socket";
constexpr int kConnectLimitMs = 2000;
// The instance's answers, each a line.
constexpr const char* kTaken = "taken";
constexpr const char* kEnding = "ending";


int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
}

/// A socket another user made (possible in a shared temporary folder) is never talked to or removed.
bool ownedSocket(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
    return S_ISSOCK(info.st_mode) && info.st_uid == ::getuid();
}

/// The process listening behind a connected socket, watched from the moment the connection shows it
/// runs: once it has ended, its number may go to another process.
class ListeningProcess {
public:
    explicit ListeningProcess(const QLocalSocket& connection) {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(static_cast<int>(connection.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials,
                         &length) == 0 &&
            credentials.pid > 0)
            watch_ = static_cast<int>(::syscall(SYS_pidfd_open, credentials.pid, 0));
    }
    ~ListeningProcess() {
        if (watch_ >= 0) ::close(watch_);
    }
    ListeningProcess(const ListeningProcess&) = delete;
    ListeningProcess& operator=(const ListeningProcess&) = delete;

    /// Whether the process is gone by `deadline`. Without a watch on it (a process this one cannot
    /// name, a kernel without process descriptors) its closing of `connection` stands for its end.
    bool waitUntilGone(QLocalSocket& connection, std::chrono::steady_clock::time_point deadline) const {
        if (watch_ < 0)
            return connection.state() == QLocalSocket::UnconnectedState ||
                   connection.waitForDisconnected(remainingMs(deadline));
        pollfd ended{watch_, POLLIN, 0};
        int ready = 0;
        while ((ready = ::poll(&ended, 1, remainingMs(deadline))) < 0 && errno == EINTR) {
        }
        return ready > 0;
    }

private:
    int watch_ = -1;
};

}  // namespace

SingleInstance::SingleInstance(const EnvironmentMap& env, QObject* parent) : QObject(parent) {
    auto runtime = environmentValue(env, "XDG_RUNTIME_DIR");
    if (runtime && !runtime->empty() && runtime->front() == '/')
        candidates_.push_back(QDir(QString::fromStdString(*runtime)).filePath(QLatin1String(kSocketName)));
    // Every launch of this user looks here too, whatever its runtime folder; a place someone else
    // prepared is left alone.
    std::string problem;
    if (const auto folder = privateTemporaryFolder(env, &problem))
        candidates_.push_back(QString::fromStdString((*folder / kSocketName).string()));
    else
        Log::error(kLogTag, problem + "; the instance is not looked for there");
    if (!candidates_.empty()) socketPath_ = candidates_.front();
}

SingleInstance::Handover SingleInstance::sendToRunning(const QString& request, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const QString& path : candidates_) {
        if (!ownedSocket(path)) continue;
        QLocalSocket socket;
        socket.connectToServer(path);
        if (!socket.waitForConnected(kConnectLimitMs)) continue;
        const ListeningProcess instance(socket);
        socket.write(request.toUtf8() + '\n');
        socket.waitForBytesWritten(kConnectLimitMs);
        while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState && remainingMs(deadline) > 0)
            socket.waitForReadyRead(remainingMs(deadline));
        const QByteArray answer = socket.canReadLine() ? socket.readLine().trimmed() : QByteArray();
        if (answer == kTaken) return Handover::delivered;
        if (answer.isEmpty() && socket.state() == QLocalSocket::ConnectedState) return Handover::unanswered;
        // Ending, or gone before it read the request: either way it takes nothing any more.
        Log::info(kLogTag, "The running instance is ending; this launch runs once it is gone");
        return instance.waitUntilGone(socket, deadline) ? Handover::noInstance : Handover::unanswered;
    }
    return Handover::noInstance;
}

SingleInstance::Outcome SingleInstance::listenAt(QLocalServer& server, const QString& path) {
    const mode_t previous = ::umask(0077);  // only this user may connect
    const bool listening = server.listen(path);
    ::umask(previous);
    if (listening) return Outcome::listening;
    if (server.serverError() != QAbstractSocket::AddressInUseError) {
        Log::error(kLogTag, "Cannot listen on " + path.toStdString() + ": " + server.errorString().toStdString());
        return Outcome::unusable;
    }
    if (!ownedSocket(path)) {
        Log::error(kLogTag, path.toStdString() + " belongs to someone else");
        return Outcome::unusable;
    }
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(1000)) return Outcome::taken;  // a live instance
    QLocalServer::removeServer(path);
    const mode_t again = ::umask(0077);
    const bool replaced = server.listen(path);
    ::umask(again);
    if (replaced) return Outcome::listening;
    Log::error(kLogTag, "Cannot listen on " + path.toStdString() + ": " + server.errorString().toStdString());
    return Outcome::unusable;
}

bool SingleInstance::listen() {
    std::vector<std::unique_ptr<QLocalServer>> servers;
    for (const QString& path : candidates_) {
        auto server = std::make_unique<QLocalServer>();
        // Plain options: with access options Qt binds elsewhere and renames over the path, which would
        // silently take the place of a running instance instead of failing with "address in use".
        server->setSocketOptions(QLocalServer::NoOptions);
        switch (listenAt(*server, path)) {
            case Outcome::listening:
                if (servers.empty()) socketPath_ = path;
                servers.push_back(std::move(server));
                break;
            case Outcome::taken:
                // The sockets made so far close with their servers: the running instance stays the one.
                return false;
            case Outcome::unusable:
                break;
        }
    }
    if (servers.empty()) {
        Log::error(kLogTag, "Running without the instance channel");
        return false;
    }
    servers_ = std::move(servers);
    for (auto& server : servers_) {
        QLocalServer* listener = server.get();
        connect(listener, &QLocalServer::newConnection, this, [this, listener] { acceptConnections(*listener); });
    }
    return true;
}

void SingleInstance::acceptConnections(QLocalServer& server) {
    while (QLocalSocket* socket = server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaximumRequestBytes) socket->abort();
                return;
            }
            QString request = QString::fromUtf8(socket->readLine(kMaximumRequestBytes)).trimmed();
            disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
            // Answered on a later turn of the event loop: an end asked for on this turn (a signal read
            // beside the request) has begun by then, and the launch hears that this instance is ending.
            QMetaObject::invokeMethod(
                this,
                [this, socket = QPointer<QLocalSocket>(socket), request = std::move(request)] {
                    if (socket) answer(socket, request);
                },
                Qt::QueuedConnection);
        });
    }
}

void SingleInstance::answer(QLocalSocket* socket, const QString& request) {
    if (ending_) {
        // The connection stays open until this process is gone; the launch then runs as the instance.
        socket->write(QByteArray(kEnding) + '\n');
        socket->flush();
        return;
    }
    socket->write(QByteArray(kTaken) + '\n');
    socket->flush();
    socket->disconnectFromServer();
    emit requestReceived(request);
}

}  // namespace sorvano
