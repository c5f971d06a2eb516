#pragma once
// Pastes given up on, as every inserter on the display sees them. The window a paste was given up on
// may reach its paste keys whenever it gets round to them: long after the program that made the paste
// has ended or handed the selection on to another of ours (the same program's next paste, another
// process's). So the record lives with the display, as a property of the root window for each
// selection, and ends with its server; whichever of our programs serves the selection when the late
// request comes finds it there. What is known of the window itself (its mark, whether its application
// stamps its requests with its keys' time) is kept on the window, for the records of every selection.
// It is changed with the server grabbed, so that two inserters never write over each other's changes.

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace sorvano {

/// What an application whose pastes were given up on is refused.
struct GivenUpPaste {
    /// The window the paste keys went to, and the mark it was given: the record ends with the window
    /// (a window that comes later with the same id, as ids are used again, has no mark).
    Window window = None;
    std::string mark;
    /// The server time of the last give-up: requests stamped earlier are late.
    Time givenUpAt = CurrentTime;
    /// Pastes given up on whose late request, stamped later or not at all, has not come yet.
    int latePastes = 0;
    /// The late requests taken so far, by time, with the targets each asked for.
    std::map<Time, std::set<Atom>> lateRequests;
    /// The application stamps its requests with the time of the keys that made them, as a late one of
    /// them showed (stamped before the give-up it came after), not with a later time or none: its
    /// requests stamped after the give-up are new ones. Kept on the window, for the records of every
    /// selection: a paste given up on in both selections is asked for late in one of them.
    bool stampsRequests = false;
    /// The targets refused since the refused paste began, until a request served ends it. A toolkit
    /// whose request was refused falls back to its next format, with whatever time it has at hand: a
    /// request for a format not among them goes on with the refused paste; one for a target among them,
    /// or for the list of targets, starts a new paste, and a new paste refused starts them anew (each
    /// paste refused in turn is told from its fallbacks, and counted once). A new paste served its
    /// list of targets ends the refused one (the toolkit asks one thing at a time); one served a
    /// format refused before does not: a toolkit that makes requests at once (GTK) may still ask for
    /// the refused paste's next format after it, stamped with the new paste's time (the user's paste,
    /// made as the application catches up).
    std::set<Atom> refusedTargets;
    /// The time of the last request served for a target among them (CurrentTime: none since they were
    /// last cleared): the refused paste's next format may still come stamped with it, while keys
    /// pressed later made a new paste, which ends the refused one. Only where the application stamps
    /// its requests with its keys' time.
    Time servedAt = CurrentTime;
    /// When the selection was taken for the paste during whose wait the application asked with a time
    /// that paste's own request may have.
    Time askedDuring = CurrentTime;
    /// The top-level window pinged after the paste keys (None when it answers no pings), the ping's
    /// stamp, and when the answer came: the application had read the keys by then. Steady-clock
    /// nanoseconds, a clock every process on the machine shares.
    Window pinged = None;
    Time pingStamp = CurrentTime;
    std::optional<int64_t> answeredAt;
    /// It has since answered a ping sent `lateRequestGrace` or more after that answer came: it has
    /// handled the keys too, and the request they made has come or never will. Only where one thread
    /// reads the keys and makes the request: a browser's main process answers while its page's
    /// process still holds them. So it counts for the pastes of ours that follow, never for the
    /// user's copy (see `unclaimedPastes`).
    bool caughtUp = false;
    /// Pastes given up on that no paste of the application's has been refused in place of yet: each
    /// one's keys may still make their request, whatever the pings showed (a browser's page makes one
    /// for each paste it catches up with). The user's copy is not served to it while any is left.
    int unclaimedPastes = 0;
    /// The server time of the newest key or button press of the user's own hand seen since the give-up
    /// (CurrentTime: none): a device of the server's not of XTest, or XTest's outside the keys we post.
    /// Until one comes, every request of the application's was made by our keys.
    Time handAt = CurrentTime;
    /// Nothing late is left to come: the requests the keys made have come, or went elsewhere, or
    /// never will.
    void settle() {
        latePastes = 0;
        lateRequests.clear();
    }
    /// Counts the request for `target` stamped `time` (`bookkeeping`: for the list of targets and the
    /// like) as refused or served, and says which.
    bool answered(Atom target, Time time, bool refused, bool bookkeeping) {
        if (refused) {
            refusedTargets.insert(target);
        } else if (bookkeeping || !refusedTargets.count(target)) {
            refusedTargets.clear();
            servedAt = CurrentTime;
        } else {
            servedAt = time;
        }
        return refused;
    }
    bool operator==(const GivenUpPaste&) const = default;
};

/// By client: every window of a client shares the bits of its id outside the resource-id mask.
using GivenUpPasteRecords = std::map<XID, GivenUpPaste>;

std::string encodeGivenUpPastes(const GivenUpPasteRecords& records);
/// What cannot be read (another version's, a client's scribble) counts as nothing given up on.
GivenUpPasteRecords decodeGivenUpPastes(std::string_view text);

/// How long after an application has read the paste keys (answered the ping after them) it is pinged
/// again, its answer showing that it has handled them. An application may answer pings as it reads
/// its events and handle its keys after them, and answer further pings before it asks for the paste:
/// Qt reads and answers a batch of events before it handles their keys (and a busy machine may hold it
/// in between for seconds, which the answer's wait covers), Firefox hands the keys to its page's
/// process and asks once that process has handled them, tens of milliseconds later, or as late as a
/// busy page gets to them: the user's copy is never served on the pings' word (see `unclaimedPastes`).
inline constexpr std::chrono::seconds lateRequestGrace{1};

/// Whether the requests the record's given-up paste keys made have come, or never will: its
/// application read the keys and then caught up with them.
bool keysHandled(const GivenUpPaste& paste);

/// Whether the user's own hand has pressed a key or a button since the record's last give-up.
bool handSinceGiveUp(const GivenUpPaste& paste);

/// A request for the selection from the application of a record, as the owner that serves it sees it.
struct SelectionRequestSeen {
    Time time = CurrentTime;
    Atom target = None;
    /// When the owner took the selection.
    Time ownedSince = CurrentTime;
    /// For the selection's list of targets, its time and the like, which a paste asks for first and
    /// never falls back to.
    bool bookkeeping = false;
    /// The owner serves the user's copy (given back), not the text of a paste of ours.
    bool servesCopy = false;
};

/// Whether the request is a late one of the pastes given up on in `paste`; it is counted there as such.
/// A request for the user's copy is refused as well until the user's hand has been seen since the
/// give-up (only our keys can have made it), and after that while `unclaimedPastes` are left, one
/// paste (its list of targets and the formats it falls back to) for each: nothing tells the user's
/// paste from a late one then.
bool takeLateRequest(GivenUpPaste& paste, const SelectionRequestSeen& request);

class GivenUpPastes {
public:
    /// The record of `selection` on the display; used on the thread that uses the connection.
    GivenUpPastes(Display* display, Atom selection);

    GivenUpPasteRecords read() const;
    /// The mark of `window`, given it by the first record of it (of any selection); it ends with the
    /// window.
    std::string mark(Window window);
    /// Whether the window of the record is still there (a window that came later with the same id
    /// has no mark, or another).
    bool stands(const GivenUpPaste& paste);
    /// The root window's property the record is kept in.
    Atom atom() const { return property_; }
    /// Reads the record, lets `edit` change it and writes back what changed, with no other client's
    /// request in between. Records of windows that are gone are dropped first.
    void change(const std::function<void(GivenUpPasteRecords&)>& edit);

    /// Records kept at most, the newest give-ups: far more windows than a user leaves behind busy.
    static constexpr size_t limit = 64;

private:
    Display* display_;
    Atom property_;
    Atom mark_;
    Atom stamped_;
    Atom type_;
};

}  // namespace sorvano
