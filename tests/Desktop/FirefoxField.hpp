#pragma once
// A Firefox window (firefox-esr) on the test's X server, for tests of what arrives in a browser: its
// page is one text area filling the view (or an editable block of text, as a web mail's or a chat's),
// and keeps the document's title equal to the field's text as a JSON string, so the window's title
// (_NET_WM_NAME) tells the text without asking the browser anything. A fresh profile of its own keeps
// it quiet and offline: no first-run pages, updates, reports, remote instances or sessions to restore.
// Gone with the object. Include after Qt (it includes Xlib).
//
// On an accessibility bus, as its users run it once the setup has switched accessibility on, it may
// hold long pages in other tabs, each of `rowsPerLongPage` rows of text with a link and a button: what
// a check or a read of the field costs must not grow with them. It is ready once every page is loaded
// and on the bus.

#include <X11/Xatom.h>
#include <atspi/atspi-constants.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AccessibilityBus.hpp"
#include "Desktop/X11Connection.hpp"
#include "TypingTargets.hpp"

namespace sorvano::test {

class FirefoxField {
public:
    struct Options {
        /// What the field holds at first.
        std::string text;
        /// An editable block of text (contenteditable) in place of a text area.
        bool editableBlock = false;
        /// The accessibility bus it is on; none: accessibility off, nothing reads it.
        const AccessibilityBus* bus = nullptr;
        /// Tabs behind the field's, each with a long page.
        int longTabs = 0;
        /// Ready once loaded and idle, asked nothing over the bus but its tabs' names, as it is where it
        /// has run a while with nobody listening to it: what it holds is not built for the bus yet.
        bool unasked = false;
        /// A drop-down list of these choices below the field, the first chosen; none: no list.
        std::vector<std::string> choices;
    };
    /// Where on the page a click of the user's goes.
    enum class Spot {
        /// The list of choices, with the first button: it opens, and takes the focus.
        choices,
        /// The field, with the third button: its context menu opens.
        field,
    };
    static constexpr int rowsPerLongPage = 30000;

    FirefoxField(const std::string& display, const std::string& text) : FirefoxField(display, Options{.text = text}) {}
    FirefoxField(const std::string& display, const Options& options) : displayName_(display) {
        fs::create_directories(dir_ / "home");
        std::ofstream(dir_ / "page.html") << page(options.text, options.editableBlock, options.choices);
        for (int tab = 0; tab < options.longTabs; ++tab)
            std::ofstream(dir_ / ("long" + std::to_string(tab) + ".html")) << longPage(tab);
        // Errors recorded, not fatal: a menu's window may go while it is looked at.
        display_ = x11::openDisplay(display);
        // On a busy machine the browser may abort as it starts (its crash helper's handshake gives up,
        // crash reports off or not): that is the machine's, not what a test looks at, and it is started
        // again, on a profile of its own.
        for (int start = 0; start < 3 && display_ && !ready_ && !started_; ++start) {
            if (start > 0) {
                stopProcessGroup(pid_);
                window_ = None;
            }
            ready_ = launch(options, dir_ / ("profile" + std::to_string(start)));
        }
    }
    ~FirefoxField() {
        x11::closeDisplay(display_);
        // Its content processes, in the process group it was started in, end with it.
        stopProcessGroup(pid_);
    }
    FirefoxField(const FirefoxField&) = delete;
    FirefoxField& operator=(const FirefoxField&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    std::string failure() const { return fileTail(log(), 4000); }

    /// The text area's text, as the window's title shows it; empty when the title shows none.
    std::string text() const { return fieldTextIn(windowTitle()); }
    /// The list's choice, and how many keys it got, as the title shows them; none without a list.
    struct Choice {
        std::string value;
        int keys = 0;
        bool operator==(const Choice&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Choice& choice) {
            return out << choice.value << " (" << choice.keys << " keys)";
        }
    };
    std::optional<Choice> choice() const {
        const std::string title = windowTitle();
        size_t at = 0;
        if (!jsonStringAt(title, at)) return std::nullopt;
        ++at;
        const auto value = jsonStringAt(title, at);
        if (!value || at >= title.size() || title[at] != ' ') return std::nullopt;
        return Choice{*value, std::atoi(title.c_str() + at + 1)};
    }
    bool waitForText(const std::string& text) {
        return pumpUntil([&] { return this->text() == text; }, progress(), std::chrono::seconds(60));
    }

    /// Asks the window manager to make its window the active one again, and waits until it has the
    /// keyboard focus.
    bool activate() {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window_;
        event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // as a pager asks, on the user's behalf
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XFlush(display_);
        return pumpUntil([&] { return focusIsIn(displayName_, pid_); }, progress());
    }
    /// Whether its log (where the toolkit's warnings go) holds `text`.
    bool logged(const std::string& text) const {
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    /// Opens a window of the browser's own with the page's field empty, as the user would (the page opens
    /// it for F2), and follows it from then on: text() is its field's. True once it is shown with the
    /// keyboard focus; the browser may still be settling in it, as the user's would.
    bool openWindowWithEmptyField() {
        const Window first = window_;
        const KeyCode f2 = XKeysymToKeycode(display_, XK_F2);
        XTestFakeKeyEvent(display_, f2, True, CurrentTime);
        XTestFakeKeyEvent(display_, f2, False, CurrentTime);
        XSync(display_, False);
        return pumpUntil([&] {
            if (const Window shown = findWindow(first); shown != None) window_ = shown;
            return window_ != first && this->text().empty() && focusedHere();
        }, progress(), std::chrono::seconds(60));
    }

    /// Right-clicks the page, where the text area lies: the text area's context menu opens.
    void openContextMenu() {
        if (const auto at = pointOf(display_, window_, Spot::field)) click(display_, *at, Spot::field);
    }

    /// A click of the user's on `spot`, made once the field shows at least `characters` characters
    /// (code points), watched from its making on a connection of its own: the window's title changes
    /// with the field. Gone with the object, clicked or not.
    class Click {
    public:
        Click(const std::string& display, Window window, size_t characters, Spot spot)
            : thread_([this, display, window, characters, spot](std::stop_token stop) {
                  watch(stop, display, window, characters, spot);
              }) {}
        /// Whether it has been made, and what the field showed as it was.
        bool made() const { return made_; }
        std::string fieldAsMade() const {
            std::lock_guard lock(mutex_);
            return fieldAsMade_;
        }

    private:
        void watch(const std::stop_token& stop, const std::string& name, Window window, size_t characters,
                   Spot spot) {
            Display* display = x11::openDisplay(name);
            if (!display) return;
            XSelectInput(display, window, PropertyChangeMask);
            const auto at = pointOf(display, window, spot);
            while (at && !stop.stop_requested()) {
                const std::string field = fieldTextIn(titleOf(display, window));
                if (codePoints(field) >= characters) {
                    click(display, *at, spot);
                    {
                        std::lock_guard lock(mutex_);
                        fieldAsMade_ = field;
                    }
                    made_ = true;
                    break;
                }
                // Until the title changes (or a moment passes, to hear a stop).
                pollfd ready{ConnectionNumber(display), POLLIN, 0};
                if (XPending(display) == 0) ::poll(&ready, 1, 50);
                while (XPending(display) > 0) {
                    XEvent event;
                    XNextEvent(display, &event);
                }
            }
            x11::closeDisplay(display);
        }
        static size_t codePoints(const std::string& text) {
            return static_cast<size_t>(
                std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
        }

        mutable std::mutex mutex_;
        std::string fieldAsMade_;
        std::atomic<bool> made_ = false;
        std::jthread thread_;
    };
    std::unique_ptr<Click> clickOnceFieldShows(size_t characters, Spot spot) const {
        return std::make_unique<Click>(displayName_, window_, characters, spot);
    }

    /// Whether one of its menus is shown: a mapped window of its process of a popup menu's type.
    bool menuShown() const {
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return false;
        const Atom popupMenu = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
        bool shown = false;
        for (unsigned int i = 0; i < count && !shown; ++i) {
            XWindowAttributes attributes{};
            shown = XGetWindowAttributes(display_, children[i], &attributes) &&
                    attributes.map_state == IsViewable && property(children[i], "_NET_WM_PID", XA_CARDINAL) == pid_ &&
                    property(children[i], "_NET_WM_WINDOW_TYPE", XA_ATOM) == popupMenu;
        }
        if (children) XFree(children);
        return shown;
    }
    bool waitForMenu(bool shown) {
        return pumpUntil([&] { return menuShown() == shown; }, progress());
    }

    /// What it shows of its progress: its processor time (not its log, where the toolkit's warnings
    /// go on coming while it idles).
    Progress progress() const { return Progress().process(pid_); }

private:
    static constexpr const char* preferences = R"(user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.page", 0);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("browser.tabs.warnOnClose", false);
user_pref("browser.newtabpage.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("toolkit.startup.max_resumed_crashes", -1);
user_pref("app.update.disabledForTesting", true);
user_pref("app.normandy.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("layout.spellcheckDefault", 0);
)";

    /// The height of the list of choices, at the page's bottom left.
    static constexpr int choicesHeight = 40;

    static std::string page(const std::string& text, bool editableBlock, const std::vector<std::string>& choices) {
        const std::string field = editableBlock ? R"(<div id="field" contenteditable="true"></div>)"
                                                : R"(<textarea id="field"></textarea>)";
        // The block's text is its text nodes' (innerText would add a line feed for its end).
        const std::string value = editableBlock ? "field.textContent" : "field.value";
        std::string list;
        if (!choices.empty()) {
            list = R"(<select id="choice">)";
            for (const auto& choice : choices) {
                const std::string quoted = nlohmann::json(choice).dump();
                list += "<option value=" + quoted + ">" + choice + "</option>";
            }
            list += "</select>";
        }
        const std::string below = std::to_string(choices.empty() ? 0 : choicesHeight) + "px";
        return R"(<!doctype html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; }
#field { position: fixed; top: 0; left: 0; width: 100%; height: calc(100% - )" + below + R"();
         box-sizing: border-box; white-space: pre-wrap; }
#choice { position: fixed; left: 0; bottom: 0; width: 50%; height: )" + below + R"(; }
</style></head><body>)" + field + list + R"(<script>
const field = document.getElementById("field");
// The list's choice and the keys it got follow the field's text.
const choice = document.getElementById("choice");
let keysToChoice = 0;
const show = () => {
  document.title = JSON.stringify()" + value + R"() + (choice ? " " + JSON.stringify(choice.value) + " " + keysToChoice : "");
};
if (choice) {
  choice.addEventListener("keydown", () => { ++keysToChoice; show(); });
  choice.addEventListener("input", show);
}
)" + value + " = " + nlohmann::json(text).dump() + R"(;
// F2 opens a window of the page's own with its field empty, as the user opens a new window to write in.
if (location.hash === "#empty") )" + value + R"( = "";
addEventListener("keydown", (e) => { if (e.key === "F2") window.open(location.pathname + "#empty", "_blank", "popup"); });
field.addEventListener("input", show);
field.focus();
if (field.setSelectionRange) {
  field.setSelectionRange(field.value.length, field.value.length);
} else {
  const range = document.createRange();
  range.selectNodeContents(field);
  range.collapse(false);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
}
show();
</script></body></html>)";
    }

    /// Until the accessibility bus shows every tab's page whole, and the field focused with its text,
    /// and the browser has done building what it shows there (for long pages, a minute or two after
    /// it was first asked, answering nobody meanwhile), as it has where it has run a while. Unasked:
    /// until every page is loaded and the browser idle.
    bool waitUntilOnTheBus(const AccessibilityBus& bus, const Options& options) {
        const size_t tabs = 1 + static_cast<size_t>(options.longTabs);
        // The tab strip comes before the pages: a search that stops at its tabs walks no page.
        const auto loaded = [&] {
            const auto found = bus.find(pid_, {ATSPI_ROLE_PAGE_TAB}, {}, static_cast<int>(tabs));
            return found.size() == tabs && std::all_of(found.begin() + 1, found.end(), [](const auto& tab) {
                       return tab.name.ends_with(", loaded");
                   });
        };
        // A search of the pages walks every tab's: it is made a second apart, so as not to keep the
        // browser from building them.
        std::vector<AccessibilityBus::Found> documents;
        const auto listed = [&] {
            documents = bus.find(pid_, {ATSPI_ROLE_DOCUMENT_WEB}, {});
            return documents.size() == tabs;
        };
        const auto second = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::seconds(1)); };
        // Each long page shows every row.
        const auto built = [&] {
            return std::all_of(documents.begin(), documents.end(), [&](const auto& document) {
                return !document.name.starts_with("Long page") ||
                       bus.childCount(pid_, document.path) == rowsPerLongPage;
            });
        };
        const auto focused = [&] {
            const auto found = bus.find(pid_, {}, {ATSPI_STATE_FOCUSED}, 1);
            return found.size() == 1 && found.front().text == options.text;
        };
        if (options.unasked)
            return waitWhileProgressing(loaded, progress()) && waitUntilQuiet(progress(), std::chrono::seconds(3));
        return waitWhileProgressing(loaded, progress()) && waitWhileProgressing(listed, progress(), {}, second) &&
               waitWhileProgressing(built, progress()) && waitWhileProgressing(focused, progress()) &&
               waitUntilQuiet(progress(), std::chrono::seconds(3));
    }

    /// Starts the browser on `profile` and waits until it is ready; false where it was not, `started_`
    /// telling whether it came as far as its window (else it ended before that).
    bool launch(const Options& options, const fs::path& profile) {
        fs::create_directories(profile);
        std::ofstream(profile / "user.js") << preferences;
        std::vector<std::string> argv{"firefox-esr", "--no-remote", "--new-instance", "--profile", profile.string(),
                                      "file://" + (dir_ / "page.html").string()};
        for (int tab = 0; tab < options.longTabs; ++tab)
            argv.push_back("file://" + (dir_ / ("long" + std::to_string(tab) + ".html")).string());
        EnvironmentOverrides environment{{"DISPLAY", displayName_},
                                         {"HOME", (dir_ / "home").string()},
                                         {"XDG_CACHE_HOME", (dir_ / "home" / "cache").string()},
                                         {"GDK_BACKEND", "x11"},
                                         {"MOZ_ENABLE_WAYLAND", "0"},
                                         {"MOZ_CRASHREPORTER_DISABLE", "1"},
                                         // A container may refuse the namespaces a content process sandboxes itself in.
                                         {"MOZ_DISABLE_CONTENT_SANDBOX", "1"}};
        if (options.bus) {
            for (const auto& entry : options.bus->environment()) environment.push_back(entry);
        } else {
            // Nothing reads the browser over the accessibility bus.
            environment.insert(environment.end(), {{"GNOME_ACCESSIBILITY", "0"}, {"NO_AT_BRIDGE", "1"}});
        }
        pid_ = spawnProcess(argv, environment, log());
        if (pid_ <= 0) return started_ = true, false;
        // Shown, with the page loaded and the focus in the window.
        bool ended = false;
        const bool shown = pumpUntil([&] {
            if (window_ == None) window_ = findWindow();
            if (window_ != None) started_ = true;
            if (!started_ && endedWith(pid_)) return ended = true;
            return window_ != None && this->text() == options.text && focusIsIn(displayName_, pid_);
        }, progress(), std::chrono::seconds(120));
        if (ended) return false;
        started_ = true;
        return shown && (!options.bus || waitUntilOnTheBus(*options.bus, options));
    }

    static std::string longPage(int tab) {
        std::string rows;
        rows.reserve(static_cast<size_t>(rowsPerLongPage) * 100);
        for (int row = 0; row < rowsPerLongPage; ++row) {
            const std::string n = std::to_string(row);
            rows += "<p>Row " + n + " of a long page, with some text to read <a href=\"#r" + n + "\">link " + n +
                    "</a> <button>button " + n + "</button></p>\n";
        }
        const std::string title = "Long page " + std::to_string(tab);
        return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body>" + rows +
               "<script>addEventListener(\"load\", () => { document.title = \"" + title +
               ", loaded\"; });</script></body></html>";
    }

    fs::path log() const { return dir_ / "firefox.log"; }

    std::string windowTitle() const { return window_ == None ? std::string() : titleOf(display_, window_); }

    static std::string titleOf(Display* display, Window window) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string title;
        if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 65536, False,
                               XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &after,
                               &data) == Success &&
            data && format == 8)
            title.assign(reinterpret_cast<const char*>(data), count);
        if (data) XFree(data);
        return title;
    }

    /// The JSON string that starts at `at` in `title`, to its first unescaped quote; `at` is then past
    /// it. None where none starts there.
    static std::optional<std::string> jsonStringAt(const std::string& title, size_t& at) {
        if (at >= title.size() || title[at] != '"') return std::nullopt;
        for (size_t end = at + 1; end < title.size(); ++end) {
            if (title[end] == '\\') {
                ++end;
            } else if (title[end] == '"') {
                const auto value = nlohmann::json::parse(title.substr(at, end + 1 - at), nullptr, false);
                if (!value.is_string()) return std::nullopt;
                at = end + 1;
                return value.get<std::string>();
            }
        }
        return std::nullopt;
    }
    /// The field's text in a window's title: the page's title comes first, and starts with it.
    static std::string fieldTextIn(const std::string& title) {
        size_t at = 0;
        return jsonStringAt(title, at).value_or("");
    }

    /// Clicks at `at` on the screen, with the button `spot` takes, through the X server's test extension.
    static void click(Display* display, std::pair<int, int> at, Spot spot) {
        const unsigned int button = spot == Spot::choices ? 1 : 3;
        XTestFakeMotionEvent(display, -1, at.first, at.second, CurrentTime);
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XTestFakeButtonEvent(display, button, False, CurrentTime);
        XSync(display, False);
    }

    /// The screen's point of `spot` in `window`: the list of choices at the page's bottom left (the
    /// page reaches the window's bottom), the field below the toolbars in the middle of the page.
    static std::optional<std::pair<int, int>> pointOf(Display* display, Window window, Spot spot) {
        XWindowAttributes attributes{};
        int x = 0, y = 0;
        Window child = None;
        if (!XGetWindowAttributes(display, window, &attributes) ||
            !XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child))
            return std::nullopt;
        if (spot == Spot::choices) return std::pair(x + 40, y + attributes.height - choicesHeight / 2);
        return std::pair(x + attributes.width / 2, y + attributes.height * 3 / 4);
    }

    std::optional<unsigned long> property(Window window, const char* name, Atom type) const {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<unsigned long> value;
        if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1, False, type, &actual,
                               &format, &count, &after, &data) == Success &&
            data && format == 32 && count == 1)
            value = *reinterpret_cast<unsigned long*>(data);
        if (data) XFree(data);
        return value;
    }

    /// Whether the keyboard focus is in its window.
    bool focusedHere() const {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        while (focus != None && focus != PointerRoot && focus != window_) {
            Window root = None, parent = None;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display_, focus, &root, &parent, &children, &count)) return false;
            if (children) XFree(children);
            focus = parent == root ? None : parent;
        }
        return focus != None && focus == window_;
    }

    /// Its browser window other than `other`: a shown client window (WM_STATE) of its process, below a
    /// frame.
    Window findWindow(Window other = None) const {
        Window found = None;
        Window root = None, parent = None;
        Window* frames = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &frames, &count)) return None;
        for (unsigned int i = 0; i < count && found == None; ++i) {
            Window* clients = nullptr;
            unsigned int number = 0;
            if (!XQueryTree(display_, frames[i], &root, &parent, &clients, &number)) continue;
            for (unsigned int j = 0; j < number && found == None; ++j) {
                XWindowAttributes attributes{};
                if (clients[j] != other && property(clients[j], "_NET_WM_PID", XA_CARDINAL) == pid_ &&
                    XGetWindowAttributes(display_, clients[j], &attributes) && attributes.map_state == IsViewable)
                    found = clients[j];
            }
            if (clients) XFree(clients);
        }
        if (frames) XFree(frames);
        return found;
    }

    TempDir dir_;
    std::string displayName_;
    Display* display_ = nullptr;
    pid_t pid_ = -1;
    Window window_ = None;
    bool ready_ = false;
    /// The browser came as far as its window, or could not be started at all: it is not started again.
    bool started_ = false;
};

}  // namespace sorvano::test
