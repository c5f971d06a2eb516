#pragma once
// Input-method frameworks on a test's X server, each with a session bus and a home of its own (where
// it writes its address file and settings): ibus-daemon with its XIM server, and fcitx5. Windows and
// programs given the framework's environment() meet it as a user's would; only the processes started
// here are stopped, always, when the object goes. Include after Qt (TypingTargets.hpp includes Xlib).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "SessionBus.hpp"
#include "Spawn.hpp"
#include "TestSupport.hpp"
#include "TypingTargets.hpp"
#include "XTestServer.hpp"

namespace sorvano::test {

/// Why a part a framework needs is missing, naming its Debian package; none when every file is there.
/// A GTK input-method module ("im-ibus.so") is looked for in each architecture's library folder.
inline std::optional<std::string> missingPart(const std::vector<std::pair<std::string, std::string>>& files) {
    const auto present = [](const std::string& file) {
        if (file.find('/') != std::string::npos) return fs::exists(file);
        std::error_code error;
        for (const auto& folder : fs::directory_iterator("/usr/lib", error))
            if (fs::exists(folder.path() / "gtk-3.0" / "3.0.0" / "immodules" / file)) return true;
        return false;
    };
    for (const auto& [file, package] : files)
        if (!present(file)) return file + " is needed (Debian package " + package + ")";
    return std::nullopt;
}

/// Skips with the reason when a part is missing, or fails under CI=true, where the tests' packages
/// are installed.
#define SORVANO_REQUIRE_PARTS(missing)                                                 \
    do {                                                                               \
        if (const auto reason = (missing)) {                                           \
            if (::sorvano::test::XTestServer::required()) FAIL() << *reason;           \
            GTEST_SKIP() << *reason;                                                   \
        }                                                                              \
    } while (0)

class InputMethodFramework {
public:
    virtual ~InputMethodFramework() { stopProcess(pid_); }
    InputMethodFramework(const InputMethodFramework&) = delete;
    InputMethodFramework& operator=(const InputMethodFramework&) = delete;

    bool available() const { return ready_; }
    const std::string& unavailableReason() const { return reason_; }
    /// Where a program of the user's session finds the framework: its home, its configuration folder
    /// and its session bus.
    EnvironmentOverrides environment() const {
        return {{"HOME", home_.path().string()},
                {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
    }
    /// What a GTK window of the session adds to it to type through the framework.
    EnvironmentOverrides windowEnvironment() const {
        auto environment = this->environment();
        environment.insert(environment.end(), {{"GTK_IM_MODULE", module_}, {"XMODIFIERS", "@im=" + module_}});
        return environment;
    }
    std::string log() const { return fileTail(home_ / "framework.log"); }
    /// Its signs of getting on: its processor time and its log.
    Progress progress() const { return Progress().process(pid_).file(home_ / "framework.log"); }

protected:
    /// `busSocket`: where its session bus listens (see SessionBus).
    InputMethodFramework(std::string display, std::string module, const fs::path& busSocket = {})
        : bus_(busSocket), display_(std::move(display)), module_(std::move(module)) {
        fs::create_directories(home_ / ".config");
        if (!bus_.available()) reason_ = bus_.unavailableReason();
    }
    /// Runs a command line of the framework's own tools to its end.
    ServedRun run(const std::vector<std::string>& argv) const {
        return runServing(argv, withDisplay(environment()));
    }
    /// Starts the framework and waits until it `answers`: it serves the display.
    void start(const std::vector<std::string>& argv, const EnvironmentOverrides& extra,
               const std::function<bool()>& answers) {
        if (!bus_.available()) return;
        EnvironmentOverrides environment = withDisplay(this->environment());
        environment.insert(environment.end(), extra.begin(), extra.end());
        pid_ = spawnProcess(argv, environment, home_ / "framework.log");
        ready_ = pid_ > 0 && pumpUntil(answers, 60000);
        if (!ready_) reason_ = argv.front() + " did not come up: " + log();
    }
    /// Whether its log says `words`, anywhere in it.
    bool logSays(const std::string& words) const {
        return fileTail(home_ / "framework.log", 1 << 20).find(words) != std::string::npos;
    }
    EnvironmentOverrides withDisplay(EnvironmentOverrides environment) const {
        environment.emplace_back("DISPLAY", display_);
        return environment;
    }

    TempDir home_;
    SessionBus bus_;
    std::string display_;

private:
    std::string module_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string reason_;
};

/// ibus-daemon with its XIM server (no engine is chosen until a test chooses one); without a panel,
/// or with the GTK panel a desktop without one of its own runs, which shows the candidates of what the
/// user composes in a window of its own, and, where the user has it shown always (ibus-setup's
/// "Always"), its panel of the engine's properties as well, in another such window.
class IbusDaemon final : public InputMethodFramework {
public:
    enum class Panel { none, gtk, gtkWithProperties };
    /// Anthy starts in Hiragana and Hangul in Hangul, as users who write Japanese and Korean keep them.
    /// An engine chosen leaves the display's keyboard layout as it is (Hangul's would be Korean).
    explicit IbusDaemon(const std::string& display, Panel panel = Panel::none) : InputMethodFramework(display, "ibus") {
        const fs::path settings = home_ / ".config" / "glib-2.0" / "settings";
        fs::create_directories(settings);
        std::ofstream(settings / "keyfile") << "[org/freedesktop/ibus/engine/anthy/common]\ninput-mode=0\n"
                                            << "[org/freedesktop/ibus/engine/hangul]\ninitial-input-mode='hangul'\n"
                                            << "[desktop/ibus/general]\nuse-system-keyboard-layout=true\n"
                                            << "[desktop/ibus/panel]\nshow="
                                            << (panel == Panel::gtkWithProperties ? 2 : 0) << "\n";
        // Engines written in Python run the system's interpreter, which has their modules; settings
        // are read from the home's file (no settings service runs on a private bus).
        const char* path = std::getenv("PATH");
        start({"ibus-daemon", "--xim", panel == Panel::none ? "--panel=disable" : "--panel=/usr/libexec/ibus-ui-gtk3",
               "--emoji-extension=disable"},
              {{"PATH", std::string("/usr/bin:/bin:") + (path ? path : "")}, {"GSETTINGS_BACKEND", "keyfile"}},
              [&] { return useEngine("xkb:us::eng") && (panel == Panel::none || panelConnected()); });
    }
    /// Makes `engine` ("pinyin", "anthy", "hangul", "xkb:us::eng") the engine of every window.
    bool useEngine(const std::string& engine) const {
        // The command's status says whether it could also set the system's layout, which does not
        // matter here: the daemon is asked which engine it has.
        run({"ibus", "engine", engine});
        std::istringstream said(run({"ibus", "engine"}).output);
        for (std::string line; std::getline(said, line);)
            if (line == engine) return true;
        return false;
    }
    /// The file where it tells its clients its address and its process; empty before it wrote one.
    fs::path addressFile() const {
        std::error_code error;
        for (const auto& file : fs::directory_iterator(home_ / ".config" / "ibus" / "bus", error)) return file.path();
        return {};
    }
    /// Where its clients reach it, as its address file says.
    std::string address() const {
        std::string address;
        std::ifstream in(addressFile());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("IBUS_ADDRESS=", 0) == 0) address = line.substr(13);
        return address;
    }
    /// The input context that has the focus ("/org/freedesktop/IBus/InputContext_3"); a window's keys
    /// reach the engine once its own context has it. Empty when the daemon did not say.
    std::string focusedContext() const {
        const std::string said =
            run({"dbus-send", "--bus=" + address(), "--print-reply", "--dest=org.freedesktop.IBus",
                 "/org/freedesktop/IBus", "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.IBus",
                 "string:CurrentInputContext"})
                .output;
        const size_t path = said.find("\"/org/freedesktop/IBus/");
        return path == std::string::npos ? std::string() : said.substr(path + 1, said.find('"', path + 1) - path - 1);
    }

    /// Whether the GTK panel has taken its name on the daemon's bus. Until then the daemon has no one
    /// to show the candidates of a composition to, and a composition begun before it does not show
    /// them when the panel comes (a busy machine can take seconds to start it).
    bool panelConnected() const {
        return run({"dbus-send", "--bus=" + address(), "--print-reply", "--dest=org.freedesktop.DBus",
                    "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                    "string:org.freedesktop.IBus.Panel"})
                   .output.find("boolean true") != std::string::npos;
    }
    /// Whether a window of the GTK panel shows on the display: where nothing is composed, its panel of
    /// properties.
    bool panelWindowShown() const {
        return topLevelWindowWhere(display_, [](const XWindowAttributes& attributes, const XClassHint& names) {
            return attributes.map_state == IsViewable && attributes.override_redirect && names.res_name &&
                   std::string(names.res_name) == "ibus-ui-gtk3";
        });
    }

    static std::optional<std::string> missing() {
        return missingPart({{"/usr/bin/ibus-daemon", "ibus"}, {"/usr/libexec/ibus-ui-gtk3", "ibus"},
                            {"im-ibus.so", "ibus-gtk3"}, {"/usr/bin/dbus-send", "dbus-bin"}});
    }
};

/// fcitx5 with the plain US layout while inactive, Pinyin once activated, and Hangul. Its
/// classic interface shows Pinyin's candidates in a window of its own; without it, as under a desktop
/// that draws them itself, no window shows. With predictions, a word just committed brings up a
/// window of the words that may follow it, while nothing is composed. Ctrl+Alt+P switches the window
/// that has the focus between showing the composition itself and leaving it to fcitx5's window.
class Fcitx5 final : public InputMethodFramework {
public:
    struct Options {
        bool ownWindows = true;
        bool predictions = false;
        /// Where its session bus listens; a place of the bus's own when empty.
        fs::path busSocket;
    };
    explicit Fcitx5(const std::string& display) : Fcitx5(display, Options()) {}
    Fcitx5(const std::string& display, const Options& options)
        : InputMethodFramework(display, "fcitx", options.busSocket) {
        fs::create_directories(home_ / ".config" / "fcitx5" / "conf");
        std::ofstream(home_ / ".config" / "fcitx5" / "profile")
            << "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=pinyin\n\n"
               "[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n"
               "[Groups/0/Items/1]\nName=pinyin\nLayout=\n\n"
               "[Groups/0/Items/2]\nName=keyboard-gb\nLayout=\n\n"
               "[Groups/0/Items/3]\nName=hangul\nLayout=\n\n"
               "[GroupOrder]\n0=Default\n";
        std::ofstream(home_ / ".config" / "fcitx5" / "conf" / "pinyin.conf")
            << "Prediction=" << (options.predictions ? "True" : "False") << "\n";
        // It answers on the bus before it has loaded Pinyin, its last addon, whose loading then holds
        // its loop for a while (seconds, on a busy machine): it is up once it has said so too.
        start({"fcitx5", std::string("--disable=wayland,waylandim") + (options.ownWindows ? "" : ",classicui")}, {},
              [&] { return state() >= 0 && logSays("Loaded addon pinyin"); });
    }
    /// Activates the input method of the window that has the focus.
    bool activate() const { return run(controller("Activate")).status == 0; }
    /// Makes `name` the input method of the window that has the focus (pinyin, hangul, keyboard-gb...).
    bool use(const std::string& name) const {
        auto argv = controller("SetCurrentIM");
        argv.push_back("string:" + name);
        return run(argv).status == 0;
    }
    /// The state of the input context that has the focus: 0 none has it, 1 inactive, 2 active.
    int state() const {
        const std::string said = run(controller("State")).output;
        const size_t value = said.find("int32 ");
        return value == std::string::npos ? -1 : std::atoi(said.c_str() + value + 6);
    }

    /// Whether a window of its classic interface shows on the display: its candidates, or with
    /// nothing composed, its predictions or the name of an input method switched to.
    bool windowShown() const {
        return topLevelWindowWhere(display_, [](const XWindowAttributes& attributes, const XClassHint& names) {
            return attributes.map_state == IsViewable && attributes.override_redirect && names.res_name &&
                   std::string(names.res_name) == "fcitx";
        });
    }

    static std::optional<std::string> missing() {
        return missingPart({{"/usr/bin/fcitx5", "fcitx5"},
                            {"/usr/share/fcitx5/addon/pinyin.conf", "fcitx5-chinese-addons"},
                            {"im-fcitx5.so", "fcitx5-frontend-gtk3"},
                            {"/usr/bin/dbus-send", "dbus-bin"}});
    }

private:
    static std::vector<std::string> controller(const std::string& method) {
        return {"dbus-send", "--session", "--print-reply", "--dest=org.fcitx.Fcitx5", "/controller",
                "org.fcitx.Fcitx.Controller1." + method};
    }
};

}  // namespace sorvano::test
