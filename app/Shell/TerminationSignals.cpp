/*
 * Turns SIGTERM and SIGINT into reads on the GUI thread through a socket pair. The handler writes
 * the signal number as one byte into one end, and a socket notifier on the other end wakes the
 * event loop. readSignal then drains every byte and emits one signal for each. The write end is
 * kept in a file-scope variable because a signal handler can reach nothing else.
 */
#include "app/Shell/TerminationSignals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

int writeEnd = -1;

void forwardSignal(int number) {
    // write() may change errno, and the code the signal interrupted may be about to read it, so it
    // is restored afterwards.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds an undelivered request: nothing is lost by dropping this one.
    [[maybe_unused]] ssize_t written = ::write(writeEnd, &byte, 1);
    errno = savedErrno;
}

void setHandler(int number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(number, &action, nullptr);
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    // Both ends are non-blocking: the handler's write never stalls on a full buffer, and
    // readSignal's loop stops as soon as the buffer is empty.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) {
        Log::error("Shell", "Cannot create the signal channel; SIGTERM ends the process at once");
        return;
    }
    writeEnd = fds_[0];
    notifier_ = std::make_unique<QSocketNotifier>(fds_[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &TerminationSignals::readSignal);
    setHandler(SIGTERM, forwardSignal);
    setHandler(SIGINT, forwardSignal);
}

TerminationSignals::~TerminationSignals() {
    if (fds_[0] < 0) return;
    // The default dispositions come back before writeEnd is cleared and the ends are closed, so a
    // late signal never writes into a closed descriptor.
    setHandler(SIGTERM, SIG_DFL);
    setHandler(SIGINT, SIG_DFL);
    notifier_.reset();
    writeEnd = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void TerminationSignals::readSignal() {
    unsigned char byte = 0;
    while (::read(fds_[1], &byte, 1) == 1) emit terminationRequested(byte);
}

}  // namespace sorvano
