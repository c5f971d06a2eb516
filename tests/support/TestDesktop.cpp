/*
 * Runs sorvano-test-window on an X display and follows it through a socket pair that the child
 * gets as descriptor 3. A reader thread parses its newline-separated JSON reports into state
 * guarded by mutex_. Waits check that state while the window's report count, its processor time
 * and the desktop's progress show it is getting on. Commands go out as lines and count as done
 * once a later text report confirms them. TestDesktop uses the Qt test main's server when it has
 * one and the window-manager flag is set, otherwise it starts its own server with a window
 * manager.
 */
#include "TestDesktop.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Spawn.hpp"

namespace sorvano::test {

// Defined by the Qt test main when the program has one; programs with GoogleTest's own main start
// their own server.
[[gnu::weak]] XTestServer* qtTestServer();

namespace {

// How long a window may show nothing before a wait on it gives up.
constexpr auto stallLimit = std::chrono::seconds(15);

// Only the exact value "1" counts; unset, "true" or "yes" are all false.
bool flag(const char* name) {
    const char* value = std::getenv(name);
    return value && std::strcmp(value, "1") == 0;
}

}  // namespace

TestWindow::TestWindow(const std::string& display, const Options& options, const fs::path& logDir, Progress desktop)
    : desktop_(std::move(desktop)) {
    // Together with the pid, this gives each window in every test process a log of its own, e.g.
    // test-window-4242-1.log, then test-window-4242-2.log.
    static int counter = 0;
    log_ = logDir / ("test-window-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".log");
    int fds[2];
    // SOCK_CLOEXEC keeps both ends from other children; spawnProcess duplicates fds[1] onto
    // descriptor 3 for this child only. On failure nothing is spawned.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    std::vector<std::string> argv{toolPath("sorvano-test-window").string(), "--channel-fd", "3", "--title",
                                  options.title};
    if (!options.wmClass.empty()) argv.insert(argv.end(), {"--wm-class", options.wmClass});
    if (options.noWmClass) argv.push_back("--no-wm-class");
    if (!options.appId.empty()) argv.insert(argv.end(), {"--app-id", options.appId});
    if (!options.text.empty()) argv.insert(argv.end(), {"--text", options.text});
    // A selection is passed only when both ends are non-negative.
    if (options.anchor >= 0 && options.caret >= 0)
        argv.insert(argv.end(), {"--select", std::to_string(options.anchor), std::to_string(options.caret)});
    // QT_QPA_PLATFORM=xcb makes the window open on the X display given by DISPLAY.
    EnvironmentOverrides environment{{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}};
    for (const auto& entry : options.environment) environment.push_back(entry);
    pid_ = spawnProcess(argv, environment, log_, fds[1]);
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        return;
    }
    channel_ = fds[0];
    reader_ = std::thread([this] { readLoop(); });
}

TestWindow::~TestWindow() {
    // Stopping the child first, then shutting the socket down, wakes a read blocked in readLoop so
    // that join cannot hang; the descriptor is closed only after the join, so the thread never
    // reads a closed descriptor.
    stopProcess(pid_);
    if (channel_ >= 0) ::shutdown(channel_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (channel_ >= 0) ::close(channel_);
}

void TestWindow::readLoop() {
    std::string pending;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(channel_, buffer, sizeof buffer);
        // End-of-file (the child ended, or shutdown) and read errors both end the loop.
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        // A partial line stays in pending until the rest arrives.
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // With exceptions off, a malformed line yields a value that is not an object and is
            // skipped.
            const auto json = nlohmann::json::parse(line, nullptr, false);
            if (!json.is_object()) continue;
            const std::string event = json.value("event", "");
            std::lock_guard lock(mutex_);
            // Every report counts, whatever its kind, so progress() sees any report as getting on.
            ++events_;
            if (event == "ready") {
                ready_ = true;
                window_ = json.value("window", 0UL);
            } else if (event == "text") {
                texts_.push_back({json.value("text", ""), json.value("caret", 0), json.value("anchor", 0)});
                ++textEvents_;
            } else if (event == "key") {
                keys_.push_back({json.value("type", ""), json.value("keysym", ""), json.value("repeat", false)});
            }
            changed_.notify_all();
        }
    }
    // Waits wake on closed_ and stop waiting for a window that has gone.
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

bool TestWindow::waitUntil(const std::function<bool()>& condition, const Progress& alongside) {
    // Being closed also ends the wait, so a dead window does not hold a test for the whole stall
    // limit.
    const auto holds = [&] {
        std::lock_guard lock(mutex_);
        return condition() || closed_;
    };
    // A report that comes between a look and the pause after it is seen a slice later.
    const auto pause = [this](std::chrono::milliseconds slice) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, slice);
    };
    // Gives up after stallLimit (15 s) in which neither the window nor the desktop shows any sign
    // of getting on.
    waitWhileProgressing(holds, progress().with(alongside), {.stall = stallLimit}, pause);
    std::lock_guard lock(mutex_);
    // Checked again under the lock: a window that closed before the condition held yields false.
    return condition();
}

Progress TestWindow::progress() const {
    return Progress()
        .of([this] {
            std::lock_guard lock(mutex_);
            return events_;
        })
        .process(pid_)
        .with(desktop_);
}

bool TestWindow::waitReady() {
    if (pid_ < 0) return false;
    return waitUntil([this] { return ready_; });
}

unsigned long TestWindow::windowId() const {
    std::lock_guard lock(mutex_);
    return window_;
}

std::string TestWindow::failure() const {
    if (pid_ < 0) return "could not start sorvano-test-window";
    return "sorvano-test-window: " + fileTail(log_);
}

TestWindow::TextState TestWindow::text() const {
    std::lock_guard lock(mutex_);
    return texts_.empty() ? TextState{} : texts_.back();
}

std::vector<TestWindow::TextState> TestWindow::textHistory() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

bool TestWindow::waitForText(const std::string& expected, const Progress& alongside) {
    return waitForState([&](const TextState& state) { return state.text == expected; }, alongside);
}

bool TestWindow::waitForState(const std::function<bool(const TextState&)>& predicate, const Progress& alongside) {
    // The predicate runs with mutex_ held, so it must not call members that lock mutex_, such as
    // text().
    return waitUntil([&] { return !texts_.empty() && predicate(texts_.back()); }, alongside);
}

void TestWindow::send(const std::string& line) {
    const std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(channel_, data.data() + done, data.size() - done);
        // A failed write drops the rest of the line; the wait that follows then ends on a closed
        // window or on the stall limit.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

bool TestWindow::setText(const std::string& text) {
    // JSON-encoding the text keeps quotes and newlines inside one line. texts_.back() is read only
    // after textEvents_ has grown, so texts_ cannot be empty there.
    return command("set " + nlohmann::json(text).dump(), [&] { return texts_.back().text == text; });
}

bool TestWindow::setReadOnly(bool readOnly) {
    return command(std::string("read-only ") + (readOnly ? "1" : "0"), [] { return true; });
}

bool TestWindow::stallNextKey(std::chrono::milliseconds stall) {
    return command("stall-next-key " + std::to_string(stall.count()), [] { return true; });
}

bool TestWindow::command(const std::string& line, const std::function<bool()>& confirmed) {
    // The count is taken before sending, so only a text report that comes after this command can
    // confirm it.
    uint64_t before;
    {
        std::lock_guard lock(mutex_);
        before = textEvents_;
    }
    send(line);
    return waitUntil([&] { return textEvents_ > before && confirmed(); });
}

std::vector<TestWindow::Key> TestWindow::keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
}

// Searches every key recorded since the last clearKeys(), so clear them first to wait for a fresh
// key.
bool TestWindow::waitForKey(const std::string& type, const std::string& keysym) {
    return waitUntil([&] {
        for (const auto& key : keys_)
            if (key.type == type && key.keysym == keysym) return true;
        return false;
    });
}

void TestWindow::clearKeys() {
    std::lock_guard lock(mutex_);
    keys_.clear();
}

TestDesktop::TestDesktop() {
    // The Qt main's server is used only when the weak function exists, returns a server and the
    // flag is set; in every other case a server of its own, with a window manager, is started.
    if (qtTestServer && qtTestServer() && flag("SORVANO_TEST_WINDOW_MANAGER")) {
        server_ = qtTestServer();
        return;
    }
    XTestServer::Options options;
    options.windowManager = true;
    own_ = std::make_unique<XTestServer>(options);
    server_ = own_.get();
}

bool TestDesktop::available() const { return server_ && server_->available() && toolBuilt("sorvano-test-window"); }

std::string TestDesktop::unavailableReason() const {
    if (!toolBuilt("sorvano-test-window")) return "sorvano-test-window is not built";
    return server_ ? server_->unavailableReason() : "no X server";
}

// server_ is set on both paths through the constructor.
const std::string& TestDesktop::display() const { return server_->display(); }

void TestDesktop::useForThisProcess() const { server_->useForThisProcess(); }

fs::path TestDesktop::logDir() const { return server_->folder(); }

pid_t TestDesktop::windowManager() const { return server_->windowManager(); }

Progress TestDesktop::progress() const { return server_->progress(); }

std::unique_ptr<TestWindow> TestDesktop::openWindow(const TestWindow::Options& options) {
    // Each window is handed the desktop's progress, so its waits also count what the X server and
    // window manager get done.
    return std::make_unique<TestWindow>(display(), options, logDir(), progress());
}

}  // namespace sorvano::test
