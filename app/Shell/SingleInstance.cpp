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
    if (runtime && !runtime->empty() && runtime->front() == '/') {
        socketPath_ = QDir(QString::fromStdString(*runtime)).filePath(QStringLiteral("sorvano.socket"));
    } else {
        socketPath_ = QDir(QDir::tempPath()).filePath(QStringLiteral("sorvano-%1.socket").arg(::getuid()));
    }
    // Plain options: with access options Qt binds elsewhere and renames over the path, which would
    // silently take the place of a running instance instead of failing with "address in use".
    server_.setSocketOptions(QLocalServer::NoOptions);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
}

bool SingleInstance::sendToRunning(const QString& request, int timeoutMs) const {
    if (!ownedSocket(socketPath_)) return false;
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(request.toUtf8() + '\n');
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    // The instance closes the connection once it has read the request.
    socket.waitForDisconnected(timeoutMs);
    return true;
}

bool SingleInstance::listen() {
    const mode_t previous = ::umask(0077);  // only this user may connect
    const bool listening = server_.listen(socketPath_);
    ::umask(previous);
    if (listening) return true;
    if (server_.serverError() != QAbstractSocket::AddressInUseError) {
        Log::error(kLogTag, "Cannot listen on " + socketPath_.toStdString() + ": " + server_.errorString().toStdString());
        return false;
    }
    if (!ownedSocket(socketPath_)) {
        Log::error(kLogTag, socketPath_.toStdString() + " belongs to someone else; running without the instance channel");
        return false;
    }
    QLocalSocket probe;
    probe.connectToServer(socketPath_);
    if (probe.waitForConnected(1000)) return false;  // a live instance
    QLocalServer::removeServer(socketPath_);
    const mode_t again = ::umask(0077);
    const bool replaced = server_.listen(socketPath_);
    ::umask(again);
    if (replaced) return true;
    Log::error(kLogTag, "Cannot listen on " + socketPath_.toStdString() + ": " + server_.errorString().toStdString());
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
