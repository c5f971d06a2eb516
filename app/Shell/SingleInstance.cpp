#include "app/Shell/SingleInstance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>

#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

constexpr const char* kLogTag = "Shell";
constexpr qsizetype kMaximumRequestBytes = 256;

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
        candidates_.push_back(QDir(QString::fromStdString(*runtime)).filePath(QStringLiteral("sorvano.socket")));
    // Where the runtime folder is missing or cannot take a socket, instances still find each other here.
    auto temporary = environmentValue(env, "TMPDIR");
    const QString temporaryFolder = temporary && !temporary->empty() && temporary->front() == '/'
                                        ? QString::fromStdString(*temporary)
                                        : QStringLiteral("/tmp");
    candidates_.push_back(QDir(temporaryFolder).filePath(QStringLiteral("sorvano-%1.socket").arg(::getuid())));
    socketPath_ = candidates_.front();
    // Plain options: with access options Qt binds elsewhere and renames over the path, which would
    // silently take the place of a running instance instead of failing with "address in use".
    server_.setSocketOptions(QLocalServer::NoOptions);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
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

SingleInstance::Outcome SingleInstance::listenAt(const QString& path) {
    const mode_t previous = ::umask(0077);  // only this user may connect
    const bool listening = server_.listen(path);
    ::umask(previous);
    if (listening) return Outcome::listening;
    if (server_.serverError() != QAbstractSocket::AddressInUseError) {
        Log::error(kLogTag, "Cannot listen on " + path.toStdString() + ": " + server_.errorString().toStdString());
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
    const bool replaced = server_.listen(path);
    ::umask(again);
    if (replaced) return Outcome::listening;
    Log::error(kLogTag, "Cannot listen on " + path.toStdString() + ": " + server_.errorString().toStdString());
    return Outcome::unusable;
}

bool SingleInstance::listen() {
    for (const QString& path : candidates_) {
        switch (listenAt(path)) {
            case Outcome::listening:
                socketPath_ = path;
                return true;
            case Outcome::taken:
                return false;
            case Outcome::unusable:
                break;
        }
    }
    Log::error(kLogTag, "Running without the instance channel");
    return false;
}

void SingleInstance::acceptConnections() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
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
