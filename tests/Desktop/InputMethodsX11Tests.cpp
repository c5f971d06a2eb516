// Dictated words through the input methods users run: ibus (Pinyin converting or switched to direct
// input, Anthy in Hiragana, a keyboard-layout engine) and fcitx5 (Pinyin active, or inactive), each
// into a GTK field that types through it, inserted by the command-line tool as a user runs it; and
// the probe that tells them apart, against X clients and servers that answer or never do.

#include <QTest>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Desktop/InputMethods/InputMethods.hpp"
#include "DesktopTestEnvironment.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include <X11/Xatom.h>
#include <X11/keysym.h>

#include "InputMethodFrameworks.hpp"
#include "TypingTargets.hpp"
#include "UserKeyboard.hpp"

namespace sorvano {
namespace {

using test::EnvironmentOverrides;
using test::pumpUntil;

/// One insertion by the tool and what it says of it.
struct ToolInsertion {
    std::vector<std::string> arguments;
    const char* says;
};

/// A user's field behind an input method, and what the tool puts there.
struct InputMethodRow {
    const char* label;
    /// Until the input method has the field's input context (and, for some rows, has switched it on).
    std::function<bool()> windowReady;
    /// The user's own keys in the field: a switch of the input method, then a few letters of theirs.
    std::vector<KeySym> userKeys;
    /// Whether the field shows what the input method made of the user's letters.
    std::function<bool(const std::string&)> userTextDone;
    std::vector<ToolInsertion> runs;
    /// What the runs leave after the user's text.
    std::string expected;
};

/// Whether the text holds nothing but characters outside ASCII: what a converting input method
/// committed of Latin letters and a space.
bool convertedText(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x80) return false;
    return true;
}

/// Puts the row's field on the display, lets the user type into it, runs the tool and compares what
/// arrived, character for character, with what was asked.
void typeThroughInputMethod(const std::string& display, const test::InputMethodFramework& framework,
                            const InputMethodRow& row, const EnvironmentOverrides& toolEnvironment) {
    SCOPED_TRACE(row.label);
    test::GtkField field(display, {}, framework.windowEnvironment());
    ASSERT_TRUE(field.ready()) << field.log();
    ASSERT_TRUE(pumpUntil(row.windowReady, 60000)) << "the input method never had the field: " << framework.log();
    test::UserKeyboard user(display);
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    for (const KeySym key : row.userKeys) user.tap(key);
    std::string theirs;
    ASSERT_TRUE(pumpUntil([&] { return row.userTextDone(theirs = field.text()); }, 60000))
        << "what the user's keys made: " << theirs;
    for (const auto& run : row.runs) {
        std::vector<std::string> argv{test::toolPath("sorvano-desktop").string()};
        argv.insert(argv.end(), run.arguments.begin(), run.arguments.end());
        const auto said = test::runServing(argv, toolEnvironment, std::chrono::minutes(1));
        EXPECT_NE(said.output.find(run.says), std::string::npos) << said.output;
        EXPECT_EQ(said.status, 0) << said.output;
    }
    const std::string asked = theirs + row.expected;
    EXPECT_TRUE(field.waitForText(asked)) << "arrived: " << field.text() << "\nasked:   " << asked;
}

/// One ibus-daemon for the suite's display: its start takes seconds.
class TypingThroughIbus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        desktop_ = new test::TestDesktop;
        if (desktop_->available() && !test::IbusDaemon::missing()) ibus_ = new test::IbusDaemon(desktop_->display());
    }
    static void TearDownTestSuite() {
        delete ibus_;
        ibus_ = nullptr;
        delete desktop_;
        desktop_ = nullptr;
    }
    void SetUp() override {
        SORVANO_REQUIRE_DESKTOP(*desktop_);
        if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
        SORVANO_REQUIRE_PARTS(test::IbusDaemon::missing());
        ASSERT_TRUE(ibus_->available()) << ibus_->unavailableReason();
    }
    /// Until the field started after this call has its own input context focused in the daemon.
    std::function<bool()> nextWindowFocused() const {
        return [before = ibus_->focusedContext()] {
            const std::string now = ibus_->focusedContext();
            return !now.empty() && now != before;
        };
    }
    void typeThrough(const std::string& engine, InputMethodRow row) {
        ASSERT_TRUE(ibus_->useEngine(engine)) << ibus_->log();
        row.windowReady = nextWindowFocused();
        typeThroughInputMethod(desktop_->display(), *ibus_, row, ibus_->environment());
    }

    static test::TestDesktop* desktop_;
    static test::IbusDaemon* ibus_;
};

test::TestDesktop* TypingThroughIbus::desktop_ = nullptr;
test::IbusDaemon* TypingThroughIbus::ibus_ = nullptr;

const std::string pangram = "The Quick Brown Fox, naïve café.";
const std::vector<KeySym> pinyinNi{XK_n, XK_i, XK_space};
const auto justX = [](const std::string& text) { return text == "x"; };

// Converting, Pinyin makes Chinese of typed keys; switched to direct input with Shift, it lets
// capitals and characters on spare keys through after the plain ones typed after them. Either way
// the words are pasted past it, a replacement's new words too. A keyboard-layout engine hands keys on
// as they are: the words are typed.
TEST_F(TypingThroughIbus, EveryEngineGetsTheWordsAsTheyAre) {
    SORVANO_REQUIRE_PARTS(test::missingPart({{"/usr/share/ibus/component/pinyin.xml", "ibus-pinyin"}}));
    const std::vector<std::pair<std::string, InputMethodRow>> rows{
        {"pinyin",
         {"Pinyin converting", {}, pinyinNi, convertedText,
          {{{"type", "Dont say hello at ten."}, "inserted (pasted)"}}, "Dont say hello at ten."}},
        {"pinyin",
         {"Pinyin converting, a replacement", {}, pinyinNi, convertedText,
          {{{"paste", "say hello"}, "inserted (pasted)"}, {{"replace", "5", "Hello."}, "inserted (pasted)"}},
          "say Hello."}},
        {"xkb:us::eng",
         {"the English (US) layout engine", {}, {XK_x}, justX, {{{"type", pangram}, "inserted (typed)"}}, pangram}},
        // Last: direct input stays switched on in the engine.
        {"pinyin",
         {"Pinyin switched to direct input", {}, {XK_Shift_L, XK_x}, justX, {{{"type", pangram}, "inserted (pasted)"}},
          pangram}},
    };
    for (const auto& [engine, row] : rows) typeThrough(engine, row);
}

// Anthy in Hiragana holds typed letters as its input, and commits little of it.
TEST_F(TypingThroughIbus, AnthyInHiraganaGetsTheWordsAsTheyAre) {
    SORVANO_REQUIRE_PARTS(test::missingPart({{"/usr/share/ibus/component/anthy.xml", "ibus-anthy"}}));
    typeThrough("anthy", {"Anthy in Hiragana", {}, {XK_a, XK_Return},
                          [](const std::string& text) { return text == "あ"; },
                          {{{"type", "Dont say hello at ten."}, "inserted (pasted)"}}, "Dont say hello at ten."});
}

// fcitx5 runs its active input method over every key, while an inactive one hands them on. The tool
// finds it on the session bus, or at ibus's address, which fcitx5 serves for windows that use ibus.
// Active with a keyboard layout of its own, it takes the keys too: the paste's among them.
TEST(TypingThroughFcitx5, ActiveOrNotItGetsTheWordsAsTheyAre) {
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    SORVANO_REQUIRE_PARTS(test::Fcitx5::missing());
    test::Fcitx5 fcitx(desktop.display());
    ASSERT_TRUE(fcitx.available()) << fcitx.unavailableReason();
    const test::TempDir elsewhere;
    const auto except = [&](const std::string& key, const std::string& value) {
        auto environment = fcitx.environment();
        for (auto& entry : environment)
            if (entry.first == key) entry.second = value;
        return environment;
    };
    const auto onTheSessionBusOnly = except("XDG_CONFIG_HOME", elsewhere.path().string());
    const auto atIbussAddressOnly = except("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (elsewhere / "no-bus").string());
    const auto active = [&] { return fcitx.use("pinyin") && fcitx.activate() && fcitx.state() == 2; };
    const auto anotherLayout = [&] { return fcitx.use("keyboard-gb") && fcitx.activate() && fcitx.state() == 2; };
    const auto inactive = [&] { return fcitx.state() == 1; };
    const std::vector<std::pair<EnvironmentOverrides, InputMethodRow>> rows{
        {onTheSessionBusOnly,
         {"Pinyin active, found on the session bus", active, pinyinNi, convertedText,
          {{{"type", "Dont say hello at ten."}, "inserted (pasted)"}}, "Dont say hello at ten."}},
        {atIbussAddressOnly,
         {"Pinyin active, found at ibus's address", active, pinyinNi, convertedText,
          {{{"type", "Dont say hello at ten."}, "inserted (pasted)"}}, "Dont say hello at ten."}},
        // Its keyboard layouts take keys too, and the paste keys with them.
        {fcitx.environment(),
         {"another layout active", anotherLayout, {XK_x}, justX, {{{"type", pangram}, "inserted (pasted)"}}, pangram}},
        {fcitx.environment(),
         {"inactive", inactive, {XK_x}, justX, {{{"type", pangram}, "inserted (typed)"}}, pangram}},
    };
    for (const auto& [environment, row] : rows) typeThroughInputMethod(desktop.display(), fcitx, row, environment);
}

/// The user composes "nihao" in a GTK field through `framework` once `pinyinOn` holds for it, which
/// shows `composed` in the field and its candidates in a window of its own (`candidatesShown`): the
/// tool's paste would land in front of that or end it, and is refused, saying why. The composition is
/// still the user's, which Return commits as typed; the next paste goes in after it.
void pasteBesideAComposition(const std::string& display, const test::InputMethodFramework& framework,
                             const std::function<bool()>& pinyinOn, const std::string& composed,
                             const std::function<bool()>& candidatesShown) {
    test::GtkField field(display, {}, framework.windowEnvironment());
    ASSERT_TRUE(field.ready()) << field.log();
    ASSERT_TRUE(pumpUntil(pinyinOn, 60000)) << framework.log();
    test::UserKeyboard user(display);
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    for (const KeySym key : {XK_n, XK_i, XK_h, XK_a, XK_o}) user.tap(key);
    // The tool starts after the composition began, which nothing tells it of: it sees the window of
    // candidates, which the framework shows a moment after the field shows the composition.
    ASSERT_TRUE(pumpUntil([&] { return field.composition() == composed && candidatesShown(); }, 60000))
        << field.log();
    const auto paste = [&](const std::string& text) {
        return test::runServing({test::toolPath("sorvano-desktop").string(), "paste", text}, framework.environment(),
                                std::chrono::minutes(1));
    };
    const auto refused = paste("Dont say hello.");
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find(
                  "not inserted: an input method shows an unfinished composition in the window the text was meant for"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(field.composition(), composed) << field.log();
    user.tap(XK_Return);
    EXPECT_TRUE(field.waitForText("nihao")) << field.log();
    const auto pasted = paste(" Dont say hello.");
    EXPECT_NE(pasted.output.find("inserted (pasted)"), std::string::npos) << pasted.output;
    EXPECT_TRUE(field.waitForText("nihao Dont say hello.")) << field.log();
}

// fcitx5's classic interface and ibus's GTK panel each show the candidates of a Pinyin composition.
TEST(ComposingInAnInputMethod, KeepsTheUsersCompositionFromThePaste) {
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    SORVANO_REQUIRE_PARTS(test::Fcitx5::missing());
    SORVANO_REQUIRE_PARTS(test::IbusDaemon::missing());
    SORVANO_REQUIRE_PARTS(test::missingPart({{"/usr/share/ibus/component/pinyin.xml", "ibus-pinyin"}}));
    {
        SCOPED_TRACE("fcitx5");
        test::Fcitx5 fcitx(desktop.display());
        ASSERT_TRUE(fcitx.available()) << fcitx.unavailableReason();
        pasteBesideAComposition(
            desktop.display(), fcitx, [&] { return fcitx.use("pinyin") && fcitx.activate() && fcitx.state() == 2; },
            "ni hao", [&] { return fcitx.windowShown(); });
    }
    SCOPED_TRACE("ibus with its panel");
    test::IbusDaemon ibus(desktop.display(), test::IbusDaemon::Panel::gtk);
    ASSERT_TRUE(ibus.available()) << ibus.unavailableReason();
    // Pinyin converts as it goes: the field shows the first candidate.
    pasteBesideAComposition(
        desktop.display(), ibus, [&] { return !ibus.focusedContext().empty() && ibus.useEngine("pinyin"); },
        "你好", [&] { return ibus.panelWindowShown(); });
}

/// The keyboard states the server announces, in its order, up to the first press of `key`: what a
/// client that follows the state events may hold when it takes that key.
class AnnouncedStates {
public:
    AnnouncedStates(const std::string& display, KeySym key) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) return;
        int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        int xiMajor = 2, xiMinor = 0;
        if (!XkbQueryExtension(display_, &opcode, &xkbEvent_, &error, &major, &minor) ||
            !XQueryExtension(display_, "XInputExtension", &xiOpcode_, &event, &error) ||
            XIQueryVersion(display_, &xiMajor, &xiMinor) != Success)
            return;
        key_ = XKeysymToKeycode(display_, key);
        XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                              XkbAllStateComponentsMask);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
        XSync(display_, False);
        while (XPending(display_) > 0) {
            XEvent ignored;
            XNextEvent(display_, &ignored);
        }
        keymap_ = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    }
    ~AnnouncedStates() {
        if (keymap_) XkbFreeKeyboard(keymap_, 0, True);
        if (display_) XCloseDisplay(display_);
    }
    AnnouncedStates(const AnnouncedStates&) = delete;
    AnnouncedStates& operator=(const AnnouncedStates&) = delete;

    bool available() const { return keymap_ && key_ != 0; }

    /// The key's symbol in each state announced before its press (modifiers and group as the state
    /// event has them); empty until the key went out.
    std::vector<std::string> symbolsBeforeTheKey() {
        std::vector<std::string> symbols;
        XSync(display_, False);
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == xkbEvent_ && reinterpret_cast<XkbEvent*>(&event)->any.xkb_type == XkbStateNotify) {
                const auto& state = reinterpret_cast<XkbEvent*>(&event)->state;
                unsigned int consumed = 0;
                KeySym sym = NoSymbol;
                XkbTranslateKeyCode(keymap_, key_, XkbBuildCoreState(state.mods, state.group), &consumed, &sym);
                const char* name = XKeysymToString(sym);
                symbols.emplace_back(name ? name : "none");
            } else if (event.type == GenericEvent && event.xcookie.extension == xiOpcode_ &&
                       XGetEventData(display_, &event.xcookie)) {
                const auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
                const bool ours = event.xcookie.evtype == XI_RawKeyPress && raw->detail == key_;
                XFreeEventData(display_, &event.xcookie);
                if (ours) return symbols;
            }
        }
        return {};
    }

private:
    Display* display_;
    XkbDescPtr keymap_ = nullptr;
    int xkbEvent_ = 0;
    int xiOpcode_ = 0;
    KeyCode key_ = 0;
};

// An input method that reads the keyboard's state from the server's events, while it gets the keys
// from the window by another path (fcitx5 with a layout of its own), may take any state announced
// before a key for the key's own: each one leaves the paste's v a v, whatever the user has locked,
// so that no such input method commits a letter in place of the paste.
TEST(KeyboardStateReadApartFromTheKeys, EveryStateAPasteAnnouncesLeavesItsKeyAsItIs) {
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    for (const bool capsLock : {false, true}) {
        SCOPED_TRACE(capsLock ? "Caps Lock on" : "Caps Lock off");
        test::GtkField field(desktop.display());
        ASSERT_TRUE(field.ready()) << field.log();
        if (user.capsLocked() != capsLock) user.tap(XK_Caps_Lock);
        AnnouncedStates states(desktop.display(), XK_v);
        ASSERT_TRUE(states.available());
        const auto said = test::runServing({test::toolPath("sorvano-desktop").string(), "paste", "Pasted, as said."}, {},
                                           std::chrono::minutes(1));
        EXPECT_NE(said.output.find("inserted (pasted)"), std::string::npos) << said.output;
        const auto symbols = states.symbolsBeforeTheKey();
        ASSERT_FALSE(symbols.empty()) << "no state announced before the paste's key";
        for (const auto& symbol : symbols) EXPECT_EQ(symbol, "v");
        EXPECT_TRUE(field.waitForText("Pasted, as said.")) << field.text();
        EXPECT_EQ(user.capsLocked(), capsLock);
    }
    if (user.capsLocked()) user.tap(XK_Caps_Lock);
}

/// Another client's XIM server on the display (registered in XIM_SERVERS as input-method servers
/// are) until the object goes; the list keeps its name afterwards, as it does for servers that ended.
class XimServer {
public:
    XimServer(const std::string& display, const std::string& name) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) return;
        const Window root = DefaultRootWindow(display_);
        const Atom server = XInternAtom(display_, name.c_str(), False);
        window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, server, window_, CurrentTime);
        XChangeProperty(display_, root, XInternAtom(display_, "XIM_SERVERS", False), XA_ATOM, 32, PropModeAppend,
                        reinterpret_cast<const unsigned char*>(&server), 1);
        XSync(display_, False);
    }
    ~XimServer() {
        if (display_) XCloseDisplay(display_);
    }
    XimServer(const XimServer&) = delete;
    XimServer& operator=(const XimServer&) = delete;

private:
    Display* display_ = nullptr;
    Window window_ = None;
};

/// A socket that takes connections and never says a word: a server that stopped.
class SilentServer {
public:
    explicit SilentServer(const test::fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.string().copy(address.sun_path, sizeof address.sun_path - 1);
        listening_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 8) == 0;
    }
    bool listening() const { return listening_; }
    ~SilentServer() { ::close(fd_); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

private:
    int fd_ = -1;
    bool listening_ = false;
};

// What the probe makes of servers that are, or were, on the display: each live server of an unknown
// kind may take the keys, one that is gone takes nothing, and one that never answers may be converting.
TEST(InputMethodProbe, NamesWhatMayTakeTheKeys) {
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    const test::TempDir dir;
    const std::string nowhere = "unix:path=" + (dir / "nobody-listens").string();
    // A daemon that ended: a child of ours, reaped.
    const pid_t ended = test::spawnProcess({"true"}, {}, dir / "true.log");
    ASSERT_EQ(test::waitForExit(ended), 0);
    std::ofstream(dir / "stale-address") << "IBUS_ADDRESS=" << nowhere << "\nIBUS_DAEMON_PID=" << ended << "\n";
    SilentServer silent(dir / "silent");
    ASSERT_TRUE(silent.listening());
    const std::string silentAddress = "unix:path=" + (dir / "silent").string();
    // A number past the process ids, which the C library would take for -1: every process.
    std::ofstream(dir / "garbled-address") << "IBUS_ADDRESS=" << silentAddress << "\nIBUS_DAEMON_PID=4294967295\n";
    const EnvironmentMap quiet{{"DISPLAY", desktop.display()},
                               {"XDG_CONFIG_HOME", (dir / "config").string()},
                               {"DBUS_SESSION_BUS_ADDRESS", nowhere}};
    const auto with = [&](const std::string& key, const std::string& value) {
        EnvironmentMap environment = quiet;
        environment[key] = value;
        return environment;
    };
    struct Case {
        const char* label;
        EnvironmentMap environment;
        std::optional<std::string> ximServer;
        std::optional<std::string> taker;
    };
    const std::vector<Case> cases{
        {"nothing runs", quiet, std::nullopt, std::nullopt},
        {"another kind of XIM server", quiet, "@server=kinput2", "the XIM server @server=kinput2"},
        {"the XIM server of an ibus that cannot be asked", quiet, "@server=ibus", "the XIM server @server=ibus"},
        {"an ibus address file left by a daemon that ended",
         with("IBUS_ADDRESS_FILE", (dir / "stale-address").string()), std::nullopt, std::nullopt},
        {"an ibus address where nobody listens", with("IBUS_ADDRESS", nowhere), std::nullopt, std::nullopt},
        {"an ibus address file whose daemon id is no process's",
         with("IBUS_ADDRESS_FILE", (dir / "garbled-address").string()), std::nullopt, std::nullopt},
        {"an ibus that never answers", with("IBUS_ADDRESS", silentAddress), std::nullopt, "ibus, which did not answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<XimServer> server;
        if (c.ximServer) server.emplace(desktop.display(), *c.ximServer);
        InputMethods probe(desktop.display(), c.environment);
        EXPECT_EQ(probe.keyTaker(), c.taker);
        if (!server) continue;
        server.reset();
        // Its name stays in the list; its selection went with it.
        EXPECT_EQ(probe.keyTaker(), std::nullopt) << "a server that ended";
    }
}

}  // namespace
}  // namespace sorvano
