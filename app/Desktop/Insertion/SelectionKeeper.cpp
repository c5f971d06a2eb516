#include "Desktop/Insertion/SelectionKeeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace sorvano {
namespace {

void putNumber(std::string& out, uint64_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); }

/// A command that names a server time.
std::string timed(char command, Time time) {
    std::string out(1, command);
    putNumber(out, time);
    return out;
}

void putText(std::string& out, const std::string& text) {
    putNumber(out, text.size());
    out += text;
}

/// Reads what `encodeKeptSelection` wrote, refusing anything past the end.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    std::optional<uint64_t> number() {
        if (bytes_.size() < sizeof(uint64_t)) return std::nullopt;
        uint64_t value = 0;
        std::memcpy(&value, bytes_.data(), sizeof value);
        bytes_.remove_prefix(sizeof value);
        return value;
    }
    std::optional<std::string> text() {
        const auto size = number();
        if (!size || *size > bytes_.size()) return std::nullopt;
        std::string value(bytes_.substr(0, *size));
        bytes_.remove_prefix(*size);
        return value;
    }
    bool atEnd() const { return bytes_.empty(); }

private:
    std::string_view bytes_;
};

/// Where the keeper is: beside the program that runs, in the build as where it is installed.
std::filesystem::path keeperPath() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return self.parent_path() / keeper::program;
}

bool sendAll(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a keeper that has gone is a failed send, not a SIGPIPE.
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

}  // namespace

std::string encodeKeptSelection(const KeptSelection& kept) {
    std::string body;
    putNumber(body, kept.holder);
    putNumber(body, kept.contents.formats.size());
    for (const auto& format : kept.contents.formats) {
        putText(body, format.target);
        putText(body, format.type);
        putNumber(body, static_cast<uint64_t>(format.format));
        putText(body, format.bytes);
    }
    std::string message;
    putNumber(message, body.size());
    return message + body;
}

std::optional<KeptSelection> decodeKeptSelection(std::string_view bytes) {
    Reader message(bytes);
    const auto length = message.number();
    if (!length || *length != bytes.size() - sizeof(uint64_t)) return std::nullopt;
    KeptSelection kept;
    const auto holder = message.number();
    const auto count = message.number();
    if (!holder || !count) return std::nullopt;
    kept.holder = static_cast<Window>(*holder);
    for (uint64_t i = 0; i < *count; ++i) {
        auto target = message.text();
        auto type = message.text();
        const auto format = message.number();
        auto data = message.text();
        if (!target || !type || !format || !data || (*format != 8 && *format != 16 && *format != 32))
            return std::nullopt;
        kept.contents.formats.push_back({std::move(*target), std::move(*type), static_cast<int>(*format), std::move(*data)});
    }
    if (!message.atEnd()) return std::nullopt;
    return kept;
}

SelectionKeeper::SelectionKeeper(int socket, ClipboardContents contents)
    : socket_(socket), contents_(std::move(contents)) {}

std::unique_ptr<SelectionKeeper> SelectionKeeper::start(const std::string& display, const std::string& selection,
                                                        const KeptSelection& kept) {
    const auto program = keeperPath();
    if (program.empty()) return nullptr;
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    // Nothing of this program's: a keeper that outlives it must hold no pipe a reader waits on to end.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // Nor the folder this program runs in, which would stay busy for as long as the keeper lives.
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: the terminal's Ctrl-C or hang-up that ends this program leaves it be.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string path = program.string();
    std::vector<std::string> arguments{path, "--display", display, "--selection", selection};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (failed != 0) {
        ::close(ends[0]);
        return nullptr;
    }
    // It forks the keeper and ends at once: reaped now, it is never left a zombie of this program.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::unique_ptr<SelectionKeeper> keeper(new SelectionKeeper(ends[0], kept.contents));
    if (!sendAll(keeper->socket_, encodeKeptSelection(kept))) return nullptr;
    return keeper;
}

SelectionKeeper::~SelectionKeeper() { ::close(socket_); }

bool SelectionKeeper::send(std::string_view command) { return sendAll(socket_, command); }

void SelectionKeeper::pasted(Time time) { send(timed(keeper::pasted, time)); }

std::optional<bool> SelectionKeeper::take(Time time, std::chrono::steady_clock::time_point deadline) {
    if (!send(timed(keeper::take, time))) return std::nullopt;
    return answer(deadline);
}

std::optional<bool> SelectionKeeper::answer(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // An answer that came by the deadline counts, however late this thread looks.
        const auto left = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        pollfd fd{socket_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char answer = 0;
        const ssize_t got = ::recv(socket_, &answer, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) return std::nullopt;
        return answer == keeper::taken;
    }
}

void SelectionKeeper::drop() { send(std::string_view(&keeper::drop, 1)); }

}  // namespace sorvano
