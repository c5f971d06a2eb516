#include "app/Shell/SingleInstance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>

#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

constexpr const char* kLogTag = "Shell";
constexpr qsizetype kMaximumRequestBytes = 256;
constexpr const char* kSocketName = "sorvano.socket";

/// A socket another user made (possible in a shared temporary folder) is never talked to or removed.
bool ownedSocket(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
    return S_ISSOCK(info.st_mode) && info.st_uid == ::getuid();
}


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

bool SingleInstance::sendToRunning(const QString& request, int timeoutMs) const {
    for (const QString& path : candidates_) {
        if (!ownedSocket(path)) continue;
        QLocalSocket socket;
        socket.connectToServer(path);
        if (!socket.waitForConnected(timeoutMs)) continue;
        socket.write(request.toUtf8() + '\n');
        if (!socket.waitForBytesWritten(timeoutMs)) return false;
        // The instance closes the connection once it has read the request.
        socket.waitForDisconnected(timeoutMs);
        return true;
    }
    return false;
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
            socket->disconnectFromServer();
            emit requestReceived(request);
        });
    }
}

}  // namespace sorvano
