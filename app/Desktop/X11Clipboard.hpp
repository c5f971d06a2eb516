#pragma once
// An X11 selection (the clipboard, CLIPBOARD, unless told otherwise) on a connection and a thread of
// its own: it reads the owner's every format within a time limit, takes the selection with a fresh
// server timestamp and checks that it got it, and serves what it holds (large data in increments) for
// as long as it owns the selection, whatever the caller's thread is doing. Callers wait for answers; nobody runs an
// event loop for it.
//
// It knows which program fetched what it holds: every window of a client shares the bits of its id
// outside the server's resource-id mask. A selection put back empty stays held, with nothing in it:
// clipboard managers fill a selection nobody owns with the last text they fetched, which would be the
// paste's.
//
// A paste given up on (reported as not inserted) leaves its target's application refused: the window
// may reach the paste keys long after the wait for them ended, and whatever the selection holds by
// then (the user's own contents, given back) must not land there. To such a late request the
// selection shows itself empty. Each paste given up on covers one late request of the application,
// told apart from its next one by the request's time (a paste asks for several targets, all with the
// time of the event that made it); the refusal ends with the application's next request, after
// `lateRequestLimit`, or when another program takes the selection. A client that stamps its requests
// with no time cannot be told apart: it is refused until the limit.

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Desktop/ClipboardAccessing.hpp"

namespace sorvano {

class X11Clipboard final : public ClipboardAccessing {
public:
    /// `displayName` empty: $DISPLAY. `readLimit` bounds one whole read of the owner's formats.
    explicit X11Clipboard(std::string displayName = {},
                          std::chrono::milliseconds readLimit = std::chrono::milliseconds(2000),
                          const std::string& selection = "CLIPBOARD");
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    std::optional<ClipboardContents> read() override;
    bool writeText(const std::string& text) override;
    bool write(const ClipboardContents& contents) override;
    bool waitUntilFetched(WindowId target, std::chrono::milliseconds limit) override;
    void abandonPaste(WindowId target) override;
    bool holdsLastWrite() override;
    /// Blocks until another client owns the selection (at once when we own nothing).
    void waitUntilTaken();

    /// How long an application whose paste was given up on stays refused while it has not asked:
    /// far beyond the time a window busy with a long text, or stalled, takes to reach the paste keys.
    static constexpr std::chrono::seconds lateRequestLimit{60};

private:
    struct Transfer;
    /// What an application whose pastes were given up on is refused.
    struct Refusal {
        /// Pastes given up on whose late request has not come yet.
        int latePastes = 0;
        /// The times of the late requests refused: a paste's every target carries its time.
        std::set<Time> requestTimes;
        /// The write during which the application asked with a time the paste of that write may have.
        uint64_t askedDuring = 0;
        std::chrono::steady_clock::time_point until;
    };
    void run();
    /// Runs `job` on the clipboard's thread and waits for it; false when there is no connection.
    bool call(const std::function<void()>& job);
    void handle(XEvent& event);
    void serve(const XSelectionRequestEvent& request);
    /// Whether the request is a late one of a paste given up on (counted as such).
    bool refusesLate(const XSelectionRequestEvent& request);
    void continueTransfer(const XPropertyEvent& event);
    /// Events until one matches, handling the others; none at the deadline or on a lost connection.
    std::optional<XEvent> waitFor(const std::function<bool(const XEvent&)>& matches,
                                  std::chrono::steady_clock::time_point deadline);
    /// A change of a property of our window (any change when `state` is none).
    std::optional<XEvent> waitForProperty(Atom atom, std::optional<int> state,
                                          std::chrono::steady_clock::time_point deadline);
    std::optional<Time> serverTime(std::chrono::steady_clock::time_point deadline);
    std::optional<ClipboardContents> readOwner(std::chrono::steady_clock::time_point deadline);
    /// The target's data: none on timeout; a format with an empty target when the owner refused it.
    std::optional<ClipboardFormat> convert(Atom target, Time time, std::chrono::steady_clock::time_point deadline);
    /// Takes the selection with the contents of write number `write`.
    bool own(ClipboardContents contents, uint64_t write);
    void setOwned(std::optional<ClipboardContents> contents);
    std::string name(Atom atom);
    /// What every window of the client that made `window` has in common.
    XID clientOf(XID window) const { return window & ~resourceMask_; }

    const std::chrono::milliseconds readLimit_;
    Display* display_ = nullptr;
    Window window_ = None;
    Atom selection_ = None, targets_ = None, timestamp_ = None, multiple_ = None, incr_ = None, property_ = None,
         utf8_ = None;
    XID resourceMask_ = 0;
    int wake_[2] = {-1, -1};
    std::thread thread_;

    // Shared with callers.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    uint64_t writes_ = 0;
    /// The clients that fetched write number `fetchedWrite_`.
    uint64_t fetchedWrite_ = 0;
    std::set<XID> fetchedBy_;
    bool owning_ = false;

    // The thread's own.
    std::optional<ClipboardContents> owned_;
    uint64_t ownedWrite_ = 0;
    Time ownedSince_ = CurrentTime;
    std::vector<Transfer> transfers_;
    /// By client (see `clientOf`).
    std::map<XID, Refusal> refusals_;
};

}  // namespace sorvano
