#pragma once
// An X11 selection (the clipboard, CLIPBOARD, unless told otherwise) on a connection and a thread of
// its own: it reads the owner's every format within a time limit, takes the selection with a fresh
// server timestamp and checks that it got it, and serves what it holds (large data in increments) for
// as long as it owns the selection, whatever the caller's thread is doing. Callers wait for answers; nobody runs an
// event loop for it. A selection this process's own toolkit holds is read from the toolkit in place (see
// ToolkitSelections): its answers over the server wait on the GUI thread, which may be the caller.
//
// It knows which program fetched what it holds: every window of a client shares the bits of its id
// outside the server's resource-id mask. A selection put back empty stays held, with nothing in it:
// clipboard managers fill a selection nobody owns with the last text they fetched, which would be the
// paste's.
//
// A paste given up on (reported as not inserted) must land nothing when its target's application
// reaches the paste keys late, whatever the selection holds by then (the user's own contents, given
// back, or the next paste's text) and whoever of ours serves it then (this object, another service,
// another process: the record is kept on the display, see GivenUpPastes); and it must leave nothing
// behind: every request the application makes afterwards, the user's own paste or the next
// dictation's, is served as ever. So only the late request itself is shown the selection empty, told
// apart as follows.
// - A request stamped before the paste was given up on was made by the keys sent before: late.
// - Toolkits that stamp a request with a later time (the newest they have read) or none: the
//   application's first request after the give-up is the late one, while the application may still
//   reach the keys. Each paste of the application is pinged (_NET_WM_PING) as its keys go out, and
//   again by whichever of ours takes the selection while their request may still come: an answer
//   comes once the keys have been read. An application that did not answer has not read them,
//   however long it stands still. Having read them, it may still be about to handle them (toolkits
//   answer pings as they read their events and handle keys after them, or hand them to another
//   process): the one of ours that hears the answer pings it again a moment later
//   (`lateRequestGrace`), and once that is answered too, the request the keys made has come or never
//   will. An application held in between (a busy machine) answers late, and its request still counts
//   as late until it does. One that answers the ping sent as the selection was taken, with no answer
//   heard since to the ping sent before it, had read the keys before the selection was taken: their
//   request went to whoever held it then (another program, where none of ours counted it), and none
//   is left to come. The ping after a paste's keys is stamped apart from that one, which went out
//   before them.
// - Toolkits that stamp a request with the time of the keys that made it: once a late request has
//   shown it, stamped before the give-up, a request stamped after the give-up is a new one.
// - A late request covers the targets it asks for with its one time (a request with no time: each
//   target once).
// - The user's copy, given back, is another matter: a ping's answer shows the keys read only where
//   one thread reads them and asks for the paste (a browser's main process answers while its page's
//   process still holds them, and asks for the paste once the page has handled them, however late).
//   A request comes from our keys or from the user's hand, and the user's keys and buttons are seen
//   on the server's devices (raw input events of a device not of XTest, or of XTest's outside the
//   keys we post; see SyntheticInputSpan): until the hand has pressed something since the give-up,
//   every request of the application's is refused the copy; after that, one paste more is (its list
//   of targets and the formats it falls back to) for each paste given up on in whose place none has
//   been refused (nothing tells the user's paste from a late one, and a busy page makes one for each
//   paste it catches up with), so the user's own next pastes there are refused at most once for
//   each paste given up on there. Every server of ours watches the hand and notes it in the record.
// Toolkits keep the list of targets they were shown until the selection changes hands: after showing
// a late request the empty list, the selection is taken again, so that they ask anew next time. The
// record of a window ends with the window. A program not of ours that holds the selection when the
// late request comes serves it.
//
// What is given back (`write`) outlives this object and its program: a keeper process of ours, started
// as a paste saves it (`keepUntilGivenBack`), takes the selection with it at the give-back and holds it
// from then on (see SelectionKeeper). The keeper itself serves with an object of this kind that gives
// back in-process.
//
// Data over 64 KiB goes out in increments. A transfer under way runs to its end after the selection has
// been taken, as the convention asks of an owner: a clipboard manager takes the selection as soon as it
// has asked for everything, before the increments have come. A requestor that takes no increment for
// `transferStall`, or whose window goes, has given the transfer up: it is dropped then, and with it
// the copy of the data it held.

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Desktop/Insertion/ClipboardAccessing.hpp"
#include "Desktop/Insertion/GivenUpPastes.hpp"

namespace sorvano {

class SelectionKeeper;

class X11Clipboard final : public ClipboardAccessing {
public:
    /// Who holds what `write` gives back.
    enum class GiveBack {
        /// A keeper process, which outlives this object and its program.
        throughKeeper,
        /// This object, for as long as it lives (the keeper's own).
        itself,
    };
    /// `displayName` empty: $DISPLAY. `readLimit` bounds one whole read of the owner's formats.
    explicit X11Clipboard(std::string displayName = {},
                          std::chrono::milliseconds readLimit = std::chrono::milliseconds(2000),
                          const std::string& selection = "CLIPBOARD", GiveBack giveBack = GiveBack::throughKeeper);
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    std::optional<ClipboardContents> read() override;
    bool writeText(const std::string& text) override;
    void keepUntilGivenBack(const ClipboardContents& contents) override;
    /// Held by a keeper once it returns true (this object holds it only where no keeper took it in
    /// time): `holdsLastWrite` is false then. Nothing is given back once someone has taken the
    /// selection since the paste.
    bool write(const ClipboardContents& contents) override;
    /// As `write` in a keeper: held by this object as of `time` (a server time), which the server
    /// refuses once another client has taken the selection after it.
    bool writeAsOf(const ClipboardContents& contents, Time time);
    /// As `writeAsOf`, in place of a paste whose program went without giving back: as of the paste's
    /// time (`pasted`), which the server refuses once anyone has taken the selection since. What was
    /// asked before this takes it was asked of the paste (its keys' request, late), and gets nothing.
    bool writeInPlaceOfPaste(const ClipboardContents& contents, Time pasted);
    bool waitUntilFetched(WindowId target, std::chrono::milliseconds limit) override;
    void abandonPaste(WindowId target) override;
    bool holdsLastWrite() override;
    /// Blocks until another client owns the selection (at once when we own nothing).
    void waitUntilTaken();
    /// Asks the clipboard manager, where one runs (the owner of CLIPBOARD_MANAGER), to save what this
    /// object holds, by the clipboard-manager convention (SAVE_TARGETS); it takes the selection over
    /// once it has fetched everything. True when it said it saved it; given up once it has fetched
    /// nothing for `limit`. A manager that took the selection without saying so holds less than what
    /// it was handed: the selection is taken back from it, and served here again.
    bool handOverToManager(std::chrono::milliseconds limit);
    /// Blocks while an application whose paste was given up on may still ask for it late (a server
    /// not of ours would hand it what the selection holds) and this object holds the selection. True
    /// once none may, false once the selection was taken.
    bool waitForLateRequests();
    /// Blocks while data goes out in increments (after the selection was taken too), until each
    /// transfer has ended or none has had an increment taken for `transferStall`.
    void finishTransfers();
    /// How many transfers are under way as the server stands now. A transfer ends with its last
    /// increment, as its requestor's window goes, or once it has taken none for `transferStall`.
    size_t transfersUnderWay();

    static constexpr std::chrono::seconds lateRequestGrace = sorvano::lateRequestGrace;
    /// How long a requestor may take no increment before its transfer is given up.
    static constexpr std::chrono::seconds transferStall{5};

private:
    struct Transfer;
    /// A ping that went out after an application's paste keys, or as the selection was taken while
    /// the request of keys given up on might still come.
    struct Ping {
        Window window = None;
        Time stamp = CurrentTime;
        uint64_t write = 0;
        /// When the application answered: it had read the keys.
        std::optional<std::chrono::steady_clock::time_point> answered;
        /// Sent as the selection was taken: the stamp of the ping sent before, after the keys, and
        /// whether its answer came since (the application was still behind the keys then).
        Time before = CurrentTime;
        bool beforeAnswered = false;
        std::chrono::steady_clock::time_point sentAt;
        /// After a paste's keys: it has answered a follow-up since (see FollowUp).
        bool caughtUp = false;
    };
    /// A ping sent to a window `lateRequestGrace` after its application answered one that showed keys
    /// read: its answer shows that the application has handled every key it had read by `sentAt` less
    /// that grace. Sent once `due`; `stamp` CurrentTime until then.
    struct FollowUp {
        std::chrono::steady_clock::time_point due;
        Time stamp = CurrentTime;
        std::chrono::steady_clock::time_point sentAt;
    };
    void run();
    /// Runs `job` on the clipboard's thread and waits for it; false when there is no connection, or
    /// it went before the job ran.
    bool call(const std::function<void()>& job);
    void handle(XEvent& event);
    void serve(const XSelectionRequestEvent& request);
    /// Puts the data of `target` (of `contents`, or the list of targets, or the time held since) into
    /// `property` of `requestor`; false when there is none. `handedOver` is set when it went whole.
    bool convertInto(Window requestor, Atom target, Atom property, const ClipboardContents& contents,
                     bool& handedOver);
    /// `requestor` asked for something, or took an increment.
    void fetching(Window requestor);
    /// The client of `requestor` has been handed the whole of write number `write`.
    void fetchedWhole(Window requestor, uint64_t write);
    /// Whether the request is a late one of a paste given up on (counted as such).
    bool refusesLate(const XSelectionRequestEvent& request);
    /// Pings the application of `target` after the keys of the paste of what is held now.
    void ping(WindowId target);
    /// Sends a ping to `window`; false when it is gone.
    bool sendPing(Window window, Time stamp);
    /// Whether some application's given-up paste keys are not known to be read; if so, answers to the
    /// pings sent after them are heard from now on.
    bool listenForUnreadKeys();
    /// Pings anew each application whose given-up paste keys may still make a request, so that its
    /// answer reaches this object while it serves the selection.
    void pingUnreadKeys();
    void pingAnswered(const XClientMessageEvent& event);
    /// Has `window` pinged again once the application has had `lateRequestGrace` since it read keys at
    /// `readAt`, unless a follow-up is under way for it already.
    void followUp(Window window, std::chrono::steady_clock::time_point readAt);
    /// Sends the follow-ups that are due, outside the handling of events (a stamp takes a wait for the
    /// server, which handles events); returns when the next one falls due, if any.
    std::optional<std::chrono::steady_clock::time_point> sendFollowUps();
    /// Whether answers to pings of ours are still awaited, or follow-ups still to go out.
    bool pingsAwaited() const;
    void continueTransfer(const XPropertyEvent& event);
    /// Drops the transfers `given` picks, and with them their copies of the data.
    void dropTransfers(const std::function<bool(const Transfer&)>& given);
    /// Drops the transfers whose requestor has taken no increment for `transferStall`.
    void dropStalledTransfers();
    /// When the first of the transfers under way stalls, if any is.
    std::optional<std::chrono::steady_clock::time_point> transfersStallAt() const;
    /// Stops hearing of `requestor` once none of its transfers is under way.
    void forget(Window requestor);
    /// Tells the callers how the transfers stand.
    void transfersChanged();
    /// Whether an application whose paste was given up on may still ask for it late.
    bool lateRequestsPending();
    /// The root window's events this object hears: answers to pings while `pings`, and while it
    /// watches the record of pastes given up on, the record's changes and windows gone.
    void listenToRoot(bool pings);
    void recordChanged();
    /// Starts watching the user's hand: raw presses of keys and buttons, and the marks around the keys
    /// we post.
    void watchHand();
    /// A raw event: a press of the user's hand is noted in the record.
    void rawInput(XGenericEventCookie& cookie);
    /// Notes the newest press of the user's hand in the records given up on before it.
    void noteHand();
    /// Events until one matches, handling the others; none at the deadline or on a lost connection.
    std::optional<XEvent> waitFor(const std::function<bool(const XEvent&)>& matches,
                                  std::chrono::steady_clock::time_point deadline);
    /// A change of a property of our window (any change when `state` is none).
    std::optional<XEvent> waitForProperty(Atom atom, std::optional<int> state,
                                          std::chrono::steady_clock::time_point deadline);
    std::optional<Time> serverTime(std::chrono::steady_clock::time_point deadline);
    std::optional<Time> serverTimeAfter(Time time, std::chrono::steady_clock::time_point deadline);
    std::optional<ClipboardContents> readOwner(std::chrono::steady_clock::time_point deadline);
    /// The target's data: none on timeout; a format with an empty target when the owner refused it.
    std::optional<ClipboardFormat> convert(Atom target, Time time, std::chrono::steady_clock::time_point deadline);
    /// Takes the selection with the contents of write number `write`, as of `time` (now when none),
    /// for requests made from `servedFrom` on (from `time` when none).
    bool own(ClipboardContents contents, uint64_t write, std::optional<Time> time = std::nullopt,
             std::optional<Time> servedFrom = std::nullopt);
    /// Has a keeper take the selection with the contents (this object itself where none can).
    bool giveBack(const ClipboardContents& contents, uint64_t write);
    /// A write, numbered, made by `take` on the clipboard's thread.
    bool numberedWrite(const std::function<bool(uint64_t)>& take);
    std::unique_ptr<SelectionKeeper> startKeeper(const ClipboardContents& contents);
    void setOwned(std::optional<ClipboardContents> contents);
    std::string name(Atom atom);
    /// What every window of the client that made `window` has in common.
    XID clientOf(XID window) const { return window & ~resourceMask_; }

    const std::chrono::milliseconds readLimit_;
    const std::string selectionName_;
    const GiveBack giveBack_;
    Display* display_ = nullptr;
    Window window_ = None;
    Atom selection_ = None, targets_ = None, timestamp_ = None, multiple_ = None, incr_ = None, property_ = None,
         utf8_ = None, atomPair_ = None, saveTargets_ = None;
    XID resourceMask_ = 0;
    int wake_[2] = {-1, -1};
    std::thread thread_;

    // Shared with callers.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::packaged_task<void()>> jobs_;
    /// Set as this object goes, or as the thread ends with its connection.
    bool stopping_ = false;
    uint64_t writes_ = 0;
    /// The clients that fetched write number `fetchedWrite_`.
    uint64_t fetchedWrite_ = 0;
    std::set<XID> fetchedBy_;
    bool owning_ = false;
    /// Transfers under way, and when the last increment of one was taken.
    size_t transfersUnderWay_ = 0;
    std::chrono::steady_clock::time_point transferTaken_;
    /// Changes of the record of pastes given up on (and windows gone) seen while watching it.
    uint64_t recordChanges_ = 0;

    // The thread's own.
    std::optional<ClipboardContents> owned_;
    uint64_t ownedWrite_ = 0;
    Time ownedSince_ = CurrentTime;
    /// As of when someone last took the selection from this object.
    Time takenAs_ = CurrentTime;
    std::vector<Transfer> transfers_;
    std::optional<GivenUpPastes> givenUp_;
    /// The keeper of what a paste saved, waiting for the give-back; dropped when someone else takes
    /// the selection first (the give-back will not come), told to give back itself should this object
    /// go first.
    std::unique_ptr<SelectionKeeper> kept_;
    /// By client (see `clientOf`): the pings after the keys of our pastes, and those sent as the
    /// selection was taken.
    std::map<XID, Ping> pings_, repings_;
    /// By window.
    std::map<Window, FollowUp> followUps_;
    bool hearingPings_ = false, watchingRecord_ = false;
    /// What holds the selection: the text of a paste of ours, or the user's copy (given back).
    bool holdsPaste_ = false;
    /// The user's hand (see watchHand): the input extension's opcode (-1: none), XTest's devices, the
    /// mark of our keys and whether they are going out, the newest press seen, and whether the record
    /// may have a give-up it has not been noted in.
    int inputOpcode_ = -1;
    std::set<int> xtestDevices_;
    Atom synthetic_ = None;
    bool posting_ = false;
    Time handAt_ = CurrentTime;
    bool recordStands_ = false;
    /// While the clipboard is handed to a manager: its client, and when it last asked for something or
    /// took an increment.
    XID managerClient_ = None;
    std::chrono::steady_clock::time_point managerFetchedAt_;
};

}  // namespace sorvano
