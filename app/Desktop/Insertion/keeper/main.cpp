// sorvano-clipboard-keeper --display NAME --selection NAME: keeps what the user had in a selection
// once a paste of ours has taken it, for as long as nobody else takes it, whatever becomes of the
// program that pasted (see Desktop/SelectionKeeper.hpp). Started by that program with a socket on its
// standard input, over which it gets the saved contents, the time as of which the paste takes the
// selection (told before it does), then "take" or "drop", or nothing more: the program ended before
// giving them back.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "Desktop/Insertion/SelectionKeeper.hpp"
#include "Desktop/Insertion/X11Clipboard.hpp"
#include "Desktop/X11Connection.hpp"

namespace {

using namespace sorvano;

/// How long the clipboard manager may go without fetching anything it is handed.
constexpr std::chrono::seconds managerLimit{5};
/// How long an ended keeper may still hand the clipboard over and finish its transfers: as long as
/// each of them may stand still.
constexpr auto endingLimit = managerLimit + X11Clipboard::transferStall;

std::optional<std::string> readMessage(int fd) {
    std::string message;
    char buffer[65536];
    uint64_t length = 0;
    for (;;) {
        if (message.size() >= sizeof length) {
            std::memcpy(&length, message.data(), sizeof length);
            if (message.size() - sizeof length >= length) return message;
        }
        const size_t wanted = message.size() >= sizeof length
                                  ? std::min<uint64_t>(sizeof buffer, length + sizeof length - message.size())
                                  : sizeof length - message.size();
        const ssize_t got = ::read(fd, buffer, wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        message.append(buffer, static_cast<size_t>(got));
    }
}

/// `size` bytes; none when the program went before sending them all.
std::optional<std::string> readExactly(int fd, size_t size) {
    std::string bytes(size, '\0');
    for (size_t done = 0; done < size;) {
        const ssize_t got = ::read(fd, bytes.data() + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        done += static_cast<size_t>(got);
    }
    return bytes;
}

/// The program's next word; none when it has gone.
std::optional<char> readCommand(int fd) {
    const auto command = readExactly(fd, 1);
    if (!command) return std::nullopt;
    return command->front();
}

/// The server time a take names; none when the program went before sending it.
std::optional<Time> readTime(int fd) {
    const auto bytes = readExactly(fd, sizeof(uint64_t));
    if (!bytes) return std::nullopt;
    uint64_t time = 0;
    std::memcpy(&time, bytes->data(), sizeof time);
    return static_cast<Time>(time);
}

/// The program that pasted has gone without giving back: whether the selection is free for what it
/// saved. Its paste still held there goes with the window that held it; someone else's copy since
/// is newer than what was saved, and stays.
bool freedByThePaste(const std::string& displayName, const std::string& selection, Window holder) {
    Display* display = x11::openDisplay(displayName);
    if (!display) return false;
    const Atom atom = XInternAtom(display, selection.c_str(), False);
    // Told when the holder goes; a holder already gone is an error recorded, not an end.
    XSelectInput(display, holder, StructureNotifyMask);
    bool free = false;
    for (;;) {
        const Window owner = XGetSelectionOwner(display, atom);
        if (owner != holder) {
            free = owner == None;
            break;
        }
        // The holder's window goes as its object does, a moment after the program's word stops; an
        // object that lives on and is taken from is seen at the next look.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        if (::poll(&fd, 1, 1000) > 0 && (fd.revents & (POLLERR | POLLHUP))) break;
    }
    x11::closeDisplay(display);
    return free;
}

int usage() {
    static const char text[] = "usage: sorvano-clipboard-keeper --display NAME --selection NAME\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text, sizeof text - 1);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string displayName, selection;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--display") == 0) displayName = argv[i + 1];
        else if (std::strcmp(argv[i], "--selection") == 0) selection = argv[i + 1];
        else return usage();
    }
    if (argc % 2 == 0 || selection.empty()) return usage();
    // Answers go to a program that may have gone.
    ::signal(SIGPIPE, SIG_IGN);
    // The program that started this process reaps it at once; the keeper goes on in its child.
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child > 0) ::_exit(0);

    const auto message = readMessage(STDIN_FILENO);
    const auto kept = message ? decodeKeptSelection(*message) : std::nullopt;
    if (!kept) return 1;

    // Ending signals are taken by a thread of their own (below), never by the clipboard's thread.
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, signal);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    X11Clipboard clipboard(displayName, std::chrono::milliseconds(2000), selection, X11Clipboard::GiveBack::itself);
    // The time as of which the paste took the selection, told before it did; none while it has not.
    std::optional<Time> pasted;
    auto command = readCommand(STDIN_FILENO);
    for (; command == keeper::pasted; command = readCommand(STDIN_FILENO)) {
        const auto time = readTime(STDIN_FILENO);
        // Gone while telling: that paste never took the selection.
        if (!time) {
            command.reset();
            break;
        }
        pasted = time;
    }
    if (command == keeper::drop) return 0;
    if (command && command != keeper::take) return 1;
    // Gone without giving back: a paste that never took the selection took nothing from the user.
    if (!command && (!pasted || !freedByThePaste(displayName, selection, kept->holder))) return 0;
    bool taken = false;
    if (command) {
        // Told to take: as of the time the program named, which the server refuses once another
        // client has taken the selection after it. A program that gave up waiting for this answer
        // serves the copy itself as of a moment before: this take ends that, whichever of the two
        // reaches the server first.
        const auto time = readTime(STDIN_FILENO);
        if (!time) return 1;
        taken = clipboard.writeAsOf(kept->contents, *time);
        const char answer = taken ? keeper::taken : keeper::refused;
        [[maybe_unused]] const auto written = ::write(STDIN_FILENO, &answer, 1);
    } else {
        // Gone: as of the paste's own time, which the server refuses once anyone has taken the
        // selection since the paste, however soon after the paste's window went.
        taken = clipboard.writeInPlaceOfPaste(kept->contents, *pasted);
    }
    ::close(STDIN_FILENO);
    if (!taken) return 1;

    // Where a clipboard manager runs, it keeps the clipboard from now on: handed over once no
    // application may still ask late for a paste given up on, which the manager would serve, or as
    // this keeper is ended. A handover the manager did not see through leaves the clipboard here. The
    // keeper ends once someone else holds the clipboard and what went out in increments has arrived.
    const bool managed = selection == "CLIPBOARD";
    std::thread([&clipboard, &ending, managed] {
        int signal = 0;
        sigwait(&ending, &signal);
        // Ended within a bound whatever it still waits for (a manager that keeps fetching, a reader
        // that stalls): the end of the session waits for this process.
        std::thread([] {
            std::this_thread::sleep_for(endingLimit);
            ::_exit(0);
        }).detach();
        if (managed) clipboard.handOverToManager(managerLimit);
        clipboard.finishTransfers();
        ::_exit(0);
    }).detach();
    if (managed && clipboard.waitForLateRequests()) clipboard.handOverToManager(managerLimit);
    clipboard.waitUntilTaken();
    clipboard.finishTransfers();
    ::_exit(0);
}
