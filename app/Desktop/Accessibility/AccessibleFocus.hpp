#pragma once
// Where each application on the accessibility bus has its keyboard focus, followed as the
// applications announce it, the way a screen reader follows them: one connection of the process's own
// to the bus, on which every application announces each element that gains or loses the focus
// (object:state-changed:focused, which the registry asks them to announce once we listen for it).
// Questions ask only the element already known: whether it still has the focus (its answer comes
// after every announcement the application made before it, so nothing announced is missed), what it
// is, and what lies above it. Nothing walks an application: what a check costs does not grow with
// what the application holds (a browser's long pages in other tabs, a long document).
//
// Where an application has announced nothing since the following began (it had the focus before),
// its focus is found once, by asking its active window for its first focused element: through the
// documents the window embeds first (a browser's shown tab, not the hidden ones), and where the
// application offers no search of its own, by a bounded walk of the window. From then on its
// announcements keep it.
//
// An application builds what it shows on the bus once the registry tells it of a first listener, for
// all it holds at once, its hidden tabs too (a browser with long pages: a minute, answering nobody and
// taking no key meanwhile), whoever listens and for whatever. So we listen only where that costs
// nobody anything: from the start where no application is on the bus yet, or where another listener
// had them build already, and with a registry that comes later (it comes with the first application,
// which builds as it starts, with little to show). Beside applications that nobody listens to, we do
// not: every question asks whether the focus found in their active window still holds there, and
// finds it anew where it moved; nothing has them build. A browser also takes each kind of thing asked
// of an element (its text, its relations) in only once it is first asked, answering that first
// question as if there were nothing. So every application is introduced to, in the background, as
// soon as it is known: those on the bus as the following begins, each that joins it later, and the
// element each announces first (or that is found focused, kept) is asked once what a dictation will
// ask of it. By the time a dictation comes, it has all to hand.
//
// The applications' questions are answered on the caller's thread, by deadlines; the announcements are
// taken in on GIO's thread as they come. (No GIO header here: Qt's keywords clash with them.)

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace sorvano {

class BoundedBus;

/// An element on the accessibility bus: its application's bus name and its object path.
struct AccessibleRef {
    std::string name;
    std::string path;
    bool operator==(const AccessibleRef&) const = default;
};

class AccessibleFocus {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    /// How long a question may take that asks the application whether the element it announced still
    /// has the focus, the bus's connection included where it is not followed yet. A healthy bus
    /// answers within milliseconds, a busy machine's application (a build, a video call beside it)
    /// within a second or two.
    static constexpr std::chrono::milliseconds answerLimit{5000};

    /// The follower of the accessibility bus of `displayName`'s desktop (empty: $DISPLAY), shared by
    /// every part of the process that asks; made, and following from then on, on first use.
    static std::shared_ptr<AccessibleFocus> shared(const std::string& displayName = {});

    /// Starts following on a thread of its own; questions wait for it by their deadlines.
    explicit AccessibleFocus(std::string displayName = {});
    ~AccessibleFocus();
    AccessibleFocus(const AccessibleFocus&) = delete;
    AccessibleFocus& operator=(const AccessibleFocus&) = delete;

    /// The element with the keyboard focus in process `pid`'s application.
    struct Focus {
        std::optional<AccessibleRef> element;
        /// Nobody can tell: no accessibility bus, or the application is not on it.
        bool untold = false;
        /// The bus or the application did not answer by the deadline: it may have a focus all the same.
        bool unanswered = false;
        /// The element that holds the focus's text and caret: `element` where it has a text, else the
        /// focused field inside it (a browser announces now the frame its page is in, which has no
        /// text, now the field inside the page); none where neither has a text.
        std::optional<AccessibleRef> text;
    };
    /// As the application announced it, confirmed by asking the element (an element that no longer
    /// has the focus, or never was announced, is looked for anew), with the element of its text.
    Focus focusOf(pid_t pid, Deadline deadline);

    /// Whether the keyboard focus of process `pid`'s application is in a menu or a popup (a GTK 3
    /// popover): keys that reach the application would go there. False when nobody can tell (no bus,
    /// or the application is not on it). None when the bus or the application did not answer by the
    /// deadline: a late answer may be the one that shows the menu. `confirm`: the application is asked
    /// first whether its announced focus still holds, which brings whatever it announced before;
    /// without it, what it has announced so far answers, and only an element it newly announced is
    /// asked what it is.
    std::optional<bool> focusInMenu(pid_t pid, bool confirm, Deadline deadline);

    /// As focusInMenu, confirmed, and whether an element that gained the focus in between and no longer
    /// has it was in a menu: a menu or popover opened and closed again (its item run) between two
    /// looks. `since`: the change of the application's focus the last call saw (none: from now on);
    /// set to the one this call saw.
    std::optional<bool> menuFocusedSince(pid_t pid, std::optional<uint64_t>& since, Deadline deadline);

    /// Where text typed into the focused element of process `pid`'s application lands, and how that
    /// application counts it: none where the focus is in no editable text, or it did not say by the
    /// deadline.
    struct Caret {
        AccessibleRef element;
        /// The caret, or the start of the selection typed text replaces.
        int32_t offset = 0;
        /// Its offsets count UTF-16 units, an emoji two, not characters (code points): Qt's do, and
        /// Firefox's count a mark of its own after each emoji (accessible::countsAstralAsTwo).
        bool utf16 = false;
    };
    std::optional<Caret> caretOf(pid_t pid, Deadline deadline);
    /// Where the element's caret is now: one question to it, whatever its application holds. None
    /// where it did not say by the deadline, or shows no caret: a field the focus has left (a click
    /// on a list beside it) has none, and Firefox then says -1, which is no place in its text.
    std::optional<int32_t> caretOffset(const AccessibleRef& element, Deadline deadline);

    /// Whether a bus is followed now (connecting by the deadline where it is not); none when the bus
    /// did not let us in by then.
    std::optional<bool> following(Deadline deadline);
    /// The connection followed now; none while none is.
    std::shared_ptr<BoundedBus> connection();

    /// The element of process `pid`'s application; none when it is not on the bus, and `unanswered`
    /// set when the bus did not say by the deadline.
    std::optional<AccessibleRef> applicationOf(pid_t pid, Deadline deadline, bool& unanswered);

private:
    /// What the applications announced, taken in on GIO's thread (which may still run a moment after
    /// the follower has gone, so it holds what it writes to).
    struct Announcements;

    /// Connects to the bus of the display's desktop and starts listening, unless it does already.
    std::optional<bool> connect(Deadline deadline);
    /// The element that has the application's focus as it answers now; none found and
    /// `unanswered` set where it did not answer.
    std::optional<std::string> findFocus(BoundedBus& bus, const std::string& name, Deadline deadline,
                                         bool& unanswered);
    /// The application's focus, confirmed or found, and the announcement it holds for.
    Focus confirmedFocus(BoundedBus& bus, const std::string& name, Deadline deadline, uint64_t& change);

    /// Introduces the applications put in line, one at a time, until the follower goes.
    void introduce();
    /// Has the registry ask the applications on the bus to announce their focus to us; only where that
    /// has none of them build what it holds, unless `whateverItCosts`.
    void listenForFocus(BoundedBus& bus, Deadline deadline, bool whateverItCosts);
    /// Asks the application `name` once what the questions of a dictation will ask of it.
    void introduceApplication(BoundedBus& bus, const std::string& name);

    std::string displayName_;
    std::shared_ptr<Announcements> announced_;
    /// Held while a connection is set up: one at a time.
    std::mutex connecting_;
    /// Guards everything below.
    std::mutex mutex_;
    std::shared_ptr<BoundedBus> bus_;
    /// The applications announce their focus to the connection followed: the focus they announced stands
    /// until they announce another. Without, it is asked anew at every question.
    bool listening_ = false;
    /// Applications' bus names and their processes, as learnt.
    std::map<std::string, pid_t> processes_;
    /// The process asked of last, and its application: the questions during an insertion ask the
    /// same one.
    std::optional<std::pair<pid_t, AccessibleRef>> lastAsked_;
    std::thread starting_;
    std::thread introducing_;
};

}  // namespace sorvano
