#include "Desktop/Insertion/X11Clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "Desktop/RawInput.hpp"
#include "Desktop/Insertion/SelectionKeeper.hpp"
#include "Desktop/ServerTime.hpp"
#include "Desktop/Insertion/SyntheticInputSpan.hpp"
#include "Desktop/Insertion/ToolkitSelections.hpp"
#include "Desktop/X11Connection.hpp"
#include "Desktop/Insertion/WindowPing.hpp"
#include "Desktop/X11Properties.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

using Clock = std::chrono::steady_clock;

/// Larger data goes out in increments of this many bytes (well under any server's request limit).
constexpr size_t incrementBytes = 64 * 1024;

/// A target that asks clipboard managers to keep a text out of their history, and the value that
/// does. Each manager honours its own: KDE's Klipper the first, CopyQ the second. Of those Debian 12
/// ships, parcellite, xfce4-clipman, GPaste, Diodon and ClipIt honour none.
struct TransientMark {
    const char* target;
    const char* value;
};
constexpr TransientMark transientMarks[] = {
    {"x-kde-passwordManagerHint", "secret"},
    {"application/x-copyq-hidden", "1"},
};

/// Targets that describe the selection instead of holding its data.
bool isBookkeeping(const std::string& target) {
    return target == "TARGETS" || target == "MULTIPLE" || target == "TIMESTAMP" || target == "SAVE_TARGETS" ||
           target == "DELETE" || target == "INSERT_SELECTION" || target == "INSERT_PROPERTY" || target.empty();
}

/// Bytes per item of a property as Xlib holds it in memory (32-bit items are longs).
size_t itemBytes(int format) { return format == 32 ? sizeof(long) : static_cast<size_t>(format / 8); }

}  // namespace

// Data sent to a requestor in increments.
struct X11Clipboard::Transfer {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    int format = 8;
    std::string bytes;
    size_t offset = 0;
    /// The write whose contents it carries.
    uint64_t write = 0;
    /// When the requestor last took an increment (or asked).
    Clock::time_point taken;
};

X11Clipboard::X11Clipboard(std::string displayName, std::chrono::milliseconds readLimit, const std::string& selection,
                           GiveBack giveBack)
    : readLimit_(readLimit), selectionName_(selection), giveBack_(giveBack) {
    display_ = x11::openDisplay(displayName);
    if (!display_ || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        x11::closeDisplay(display_);
        display_ = nullptr;
        return;
    }
    resourceMask_ = xcb_get_setup(XGetXCBConnection(display_))->resource_id_mask;
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &attributes);
    selection_ = XInternAtom(display_, selection.c_str(), False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    timestamp_ = XInternAtom(display_, "TIMESTAMP", False);
    multiple_ = XInternAtom(display_, "MULTIPLE", False);
    incr_ = XInternAtom(display_, "INCR", False);
    property_ = XInternAtom(display_, "_SORVANO_CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    atomPair_ = XInternAtom(display_, "ATOM_PAIR", False);
    saveTargets_ = XInternAtom(display_, "SAVE_TARGETS", False);
    givenUp_.emplace(display_, selection_);
    watchHand();
    XFlush(display_);
    thread_ = std::thread([this] { run(); });
}

X11Clipboard::~X11Clipboard() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        [[maybe_unused]] const auto written = ::write(wake_[1], "x", 1);
        thread_.join();
    }
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
    // A paste of ours may still hold the selection: once it has gone with the window, the keeper gives
    // back what it saved.
    kept_.reset();
    if (display_) {
        XDestroyWindow(display_, window_);
        x11::closeDisplay(display_);
    }
}

bool X11Clipboard::call(const std::function<void()>& job) {
    if (!display_) return false;
    std::packaged_task<void()> task(job);
    auto finished = task.get_future();
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        jobs_.push_back(std::move(task));
    }
    [[maybe_unused]] const auto written = ::write(wake_[1], "x", 1);
    try {
        finished.get();
        return true;
    } catch (const std::future_error&) {
        return false;  // dropped unrun: the connection went first
    }
}

void X11Clipboard::run() {
    for (;;) {
        std::deque<std::packaged_task<void()>> jobs;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) job();
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            handle(event);
        }
        const auto followUpDue = sendFollowUps();
        // Flushing reads what the server has sent into Xlib's queue, where poll() cannot see it.
        XFlush(display_);
        if (XEventsQueued(display_, QueuedAlready) > 0) continue;
        if (x11::connectionLost(display_)) break;
        pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Woken as the first transfer under way stalls, to drop it, and as the next follow-up falls due.
        auto wake = transfersStallAt();
        if (followUpDue && (!wake || *followUpDue < *wake)) wake = followUpDue;
        const int timeout =
            wake ? static_cast<int>(std::max<long long>(
                       0, std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count()))
                 : -1;
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        dropStalledTransfers();
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) break;
    }
    // The connection has gone (the server ended, as at logout): nothing held is served any more, and
    // nobody may wait for this thread again. What was asked of it and not done fails now, whatever
    // is asked later at once.
    setOwned(std::nullopt);
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
    changed_.notify_all();
}

std::optional<XEvent> X11Clipboard::waitFor(const std::function<bool(const XEvent&)>& matches,
                                            Clock::time_point deadline) {
    for (;;) {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (matches(event)) return event;
            handle(event);
        }
        // Rounded up: a wait that ends ends at its deadline, not a moment before (the hand-over tells
        // a wait cut short by a lost connection from one that timed out by the time).
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || x11::connectionLost(display_)) return std::nullopt;
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready > 0 && (fd.revents & (POLLERR | POLLHUP))) return std::nullopt;
        dropStalledTransfers();
    }
}

void X11Clipboard::handle(XEvent& event) {
    switch (event.type) {
    case SelectionRequest:
        serve(event.xselectionrequest);
        break;
    case SelectionClear:
        if (event.xselectionclear.selection == selection_ && event.xselectionclear.window == window_) {
            takenAs_ = event.xselectionclear.time;
            setOwned(std::nullopt);
        }
        break;
    case PropertyNotify:
        if (event.xproperty.state == PropertyDelete) continueTransfer(event.xproperty);
        if (event.xproperty.window == DefaultRootWindow(display_) && event.xproperty.atom == synthetic_)
            posting_ = event.xproperty.state == PropertyNewValue;
        if (event.xproperty.window == DefaultRootWindow(display_) && event.xproperty.atom == givenUp_->atom()) {
            recordStands_ = event.xproperty.state == PropertyNewValue;
            // A press seen before the give-up it came after was written down.
            noteHand();
            if (watchingRecord_) recordChanged();
        }
        break;
    case DestroyNotify:
        // A requestor gone with its window takes no more increments.
        if (std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == event.xdestroywindow.window; }))
            transfersChanged();
        if (watchingRecord_) recordChanged();
        break;
    case ClientMessage:
        pingAnswered(event.xclient);
        break;
    case GenericEvent:
        rawInput(event.xcookie);
        break;
    default:
        break;
    }
}

std::string X11Clipboard::name(Atom atom) {
    if (atom == None) return {};
    char* text = XGetAtomName(display_, atom);
    std::string result = text ? text : "";
    if (text) XFree(text);
    return result;
}

void X11Clipboard::serve(const XSelectionRequestEvent& request) {
    fetching(request.requestor);
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Clients from before the convention name no property: the target is the property.
    const Atom property = request.property == None ? request.target : request.property;
    const bool late = refusesLate(request);
    // A late request is shown an empty selection whatever its time: some toolkits crash on a paste
    // whose list of targets was refused.
    const bool ours = owned_ && request.selection == selection_ && request.owner == window_ &&
                      (late || request.time == CurrentTime || !x11::earlier(request.time, ownedSince_));
    static const ClipboardContents nothing;
    const ClipboardContents& contents = late || !owned_ ? nothing : *owned_;
    bool handedOver = false;
    if (ours && request.target == multiple_ && request.property != None) {
        // A list of targets, each with the property it goes into (a clipboard manager fetching all it
        // saves at once); a target without data has its property named None in the list given back.
        auto pairs = x11::cardinalListProperty(display_, request.requestor, property, atomPair_);
        for (size_t i = 0; i + 1 < pairs.size(); i += 2)
            if (!convertInto(request.requestor, pairs[i], pairs[i + 1], contents, handedOver)) pairs[i + 1] = None;
        if (!pairs.empty()) {
            std::vector<long> items(pairs.begin(), pairs.end());
            XChangeProperty(display_, request.requestor, property, atomPair_, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
            reply.property = property;
        }
    } else if (ours && convertInto(request.requestor, request.target, property, contents, handedOver)) {
        reply.property = property;
    }
    if (late && owned_) {
        // Toolkits keep the targets a request was shown until the selection changes hands. Taken
        // again before the answer goes out, the change reaches the application ahead of it, and its
        // next paste asks anew. Taken at the time it was taken: an owner since keeps the selection.
        XSetSelectionOwner(display_, selection_, window_, ownedSince_);
    }
    XEvent event{};
    event.xselection = reply;
    XSendEvent(display_, request.requestor, False, NoEventMask, &event);
    XFlush(display_);
    if (handedOver) fetchedWhole(request.requestor, ownedWrite_);
}

bool X11Clipboard::convertInto(Window requestor, Atom target, Atom property, const ClipboardContents& contents,
                               bool& handedOver) {
    if (target == targets_) {
        // As Qt and GTK owners list them.
        std::vector<long> atoms{static_cast<long>(targets_), static_cast<long>(timestamp_),
                                static_cast<long>(multiple_), static_cast<long>(saveTargets_)};
        for (const auto& format : contents.formats)
            atoms.push_back(static_cast<long>(XInternAtom(display_, format.target.c_str(), False)));
        XChangeProperty(display_, requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        return true;
    }
    if (target == timestamp_) {
        const long time = static_cast<long>(ownedSince_);
        XChangeProperty(display_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&time), 1);
        return true;
    }
    if (target == saveTargets_) {
        // Asked of the owner it says nothing: the clipboard manager is the one that saves. An empty
        // answer of type NULL, as the convention has it.
        XChangeProperty(display_, requestor, property, XInternAtom(display_, "NULL", False), 32, PropModeReplace,
                        nullptr, 0);
        return true;
    }
    const std::string wanted = name(target);
    const auto format = std::find_if(contents.formats.begin(), contents.formats.end(),
                                     [&](const ClipboardFormat& f) { return f.target == wanted; });
    if (format == contents.formats.end() || property == None) return false;
    const Atom type = XInternAtom(display_, format->type.c_str(), False);
    if (format->bytes.size() > incrementBytes) {
        const long size = static_cast<long>(format->bytes.size());
        // Told as the requestor takes each increment, and as its window goes.
        XSelectInput(display_, requestor, PropertyChangeMask | StructureNotifyMask);
        XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        // A new request into the property replaces one the requestor gave up on.
        std::erase_if(transfers_, [&](const Transfer& transfer) {
            return transfer.requestor == requestor && transfer.property == property;
        });
        transfers_.push_back({requestor, property, type, format->format, format->bytes, 0, ownedWrite_, Clock::now()});
        transfersChanged();
    } else {
        XChangeProperty(display_, requestor, property, type, format->format, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(format->bytes.data()),
                        static_cast<int>(format->bytes.size() / itemBytes(format->format)));
        handedOver = true;
    }
    return true;
}

void X11Clipboard::fetching(Window requestor) {
    if (managerClient_ != None && clientOf(requestor) == managerClient_) managerFetchedAt_ = Clock::now();
}

void X11Clipboard::fetchedWhole(Window requestor, uint64_t write) {
    // Whoever waits for the fetch sends keys next: the server has the answer before them, and so the
    // application reads the pasted text before those keys.
    XSync(display_, False);
    std::lock_guard lock(mutex_);
    // A transfer of an earlier write, ended after the selection changed hands, tells nothing of the
    // fetches of a later one.
    if (write < fetchedWrite_) return;
    if (fetchedWrite_ != write) fetchedBy_.clear();
    fetchedWrite_ = write;
    fetchedBy_.insert(clientOf(requestor));
    changed_.notify_all();
}

namespace {

int64_t onGivenUpPasteClock(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace

bool X11Clipboard::refusesLate(const XSelectionRequestEvent& request) {
    if (request.selection != selection_ || !givenUp_) return false;
    const XID client = clientOf(request.requestor);
    // Most requests come from applications with nothing given up: no grab for them.
    if (!givenUp_->read().count(client)) return false;
    bool late = false;
    std::string refused;
    givenUp_->change([&](GivenUpPasteRecords& records) {
        const auto found = records.find(client);
        if (found == records.end()) return;
        // A request made while the selection was ours may be read only once it has gone (to the keeper,
        // while we waited for it to take it over): it gets nothing from here whatever it is, and one
        // that is late counts in the record as it would have then, so that the record holds every
        // format the application was refused. Any other leaves the record to the selection's owner.
        GivenUpPaste paste = found->second;
        late = takeLateRequest(paste, {request.time, request.target, ownedSince_, isBookkeeping(name(request.target)),
                                       owned_ && !holdsPaste_});
        if (late || owned_) found->second = paste;
        // A paste that seems not taken may have been refused here: the log tells which.
        if (late)
            refused = "Refused a request for " + name(request.target) +
                      " as the late request of a paste given up on (" + std::to_string(paste.latePastes) +
                      " more to come; its keys " +
                      (paste.caughtUp     ? "read and caught up with"
                       : paste.answeredAt ? "read"
                                          : "not known to be read") +
                      ")";
    });
    if (late) Log::info("Clipboard", refused);
    return late;
}

void X11Clipboard::ping(WindowId target) {
    if (!owned_ || target == None) return;
    const XID client = clientOf(target);
    if (const auto sent = pings_.find(client); sent != pings_.end() && sent->second.write == ownedWrite_) return;
    // Answered pings of earlier pastes have served their turn.
    std::erase_if(pings_, [&](const auto& entry) { return entry.second.answered.has_value(); });
    pings_.erase(client);
    const auto named = x11::pingedWindowOf(display_, target);
    if (!named) return;
    // Stamped apart from the ping sent as the selection was taken, which went out before these keys.
    const auto stamp = serverTimeAfter(ownedSince_, Clock::now() + readLimit_);
    if (stamp && sendPing(*named, *stamp)) {
        Ping sent{*named, *stamp, ownedWrite_};
        sent.sentAt = Clock::now();
        pings_[client] = sent;
    }
}

bool X11Clipboard::sendPing(Window window, Time stamp) {
    // The answer goes to the root window.
    listenToRoot(true);
    return x11::sendPing(display_, window, stamp);
}

void X11Clipboard::listenToRoot(bool pings) {
    hearingPings_ = pings;
    // The marks around the keys we post, and the record's coming and going, always.
    long mask = PropertyChangeMask | (pings ? StructureNotifyMask | SubstructureNotifyMask : NoEventMask);
    // A window given up on that goes ends its record: its going shows among the root's children (its
    // frame's, where a window manager framed it).
    if (watchingRecord_) mask |= PropertyChangeMask | SubstructureNotifyMask;
    XSelectInput(display_, DefaultRootWindow(display_), mask);
}

void X11Clipboard::watchHand() {
    synthetic_ = XInternAtom(display_, syntheticInputProperty, False);
    // Without raw events nothing tells the user's hand: every request of an application given up on
    // is refused the copy, as where the hand has not moved.
    if (const auto opcode = x11::rawInputOpcode(display_)) {
        inputOpcode_ = *opcode;
        xtestDevices_ = x11::xtestDevices(display_);
        x11::selectRawEvents(display_, {XI_RawKeyPress, XI_RawButtonPress});
    }
    listenToRoot(false);
    // As they stand before the first change heard.
    const auto present = [&](Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool found = XGetWindowProperty(display_, DefaultRootWindow(display_), property, 0, 0, False,
                                              AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
                           type != None;
        if (data) XFree(data);
        return found;
    };
    posting_ = present(synthetic_);
    recordStands_ = present(givenUp_->atom());
}

void X11Clipboard::rawInput(XGenericEventCookie& cookie) {
    if (inputOpcode_ < 0 || cookie.extension != inputOpcode_ ||
        (cookie.evtype != XI_RawKeyPress && cookie.evtype != XI_RawButtonPress) || !XGetEventData(display_, &cookie))
        return;
    const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
    // Our keys go out through XTest between the marks; a program that plays the user's keys through
    // XTest (a remote desktop's server, an on-screen keyboard) plays them outside.
    const bool ours = posting_ && xtestDevices_.count(raw->sourceid) > 0;
    const Time time = raw->time;
    XFreeEventData(display_, &cookie);
    if (ours) return;
    handAt_ = time;
    noteHand();
}

void X11Clipboard::noteHand() {
    if (!recordStands_ || handAt_ == CurrentTime || !givenUp_) return;
    const auto unnoted = [&](const GivenUpPaste& paste) {
        return x11::earlier(paste.givenUpAt, handAt_) && !handSinceGiveUp(paste);
    };
    // Most presses find every record noted already: no grab for them.
    const auto records = givenUp_->read();
    if (std::none_of(records.begin(), records.end(), [&](const auto& entry) { return unnoted(entry.second); }))
        return;
    givenUp_->change([&](GivenUpPasteRecords& current) {
        for (auto& [client, paste] : current)
            if (unnoted(paste)) paste.handAt = handAt_;
    });
}

void X11Clipboard::recordChanged() {
    std::lock_guard lock(mutex_);
    ++recordChanges_;
    changed_.notify_all();
}

namespace {

/// Whether a request of the record's given-up paste keys may still come, from an application that
/// answers pings.
bool awaited(const GivenUpPaste& paste) { return paste.latePastes > 0 && paste.pinged != None && !keysHandled(paste); }

}  // namespace

bool X11Clipboard::listenForUnreadKeys() {
    if (!givenUp_) return false;
    const auto records = givenUp_->read();
    if (std::none_of(records.begin(), records.end(), [](const auto& entry) { return awaited(entry.second); }))
        return false;
    listenToRoot(true);
    return true;
}

void X11Clipboard::pingUnreadKeys() {
    std::erase_if(repings_, [&](const auto& entry) { return entry.second.answered.has_value(); });
    givenUp_->change([&](GivenUpPasteRecords& current) {
        for (auto& [client, paste] : current) {
            if (!awaited(paste) || !sendPing(paste.pinged, ownedSince_)) continue;
            Ping reping{paste.pinged, ownedSince_, ownedWrite_, std::nullopt, paste.pingStamp};
            reping.sentAt = Clock::now();
            repings_[client] = reping;
            paste.pingStamp = ownedSince_;
        }
    });
}

void X11Clipboard::pingAnswered(const XClientMessageEvent& event) {
    const auto answer = x11::pingAnswer(display_, event);
    if (!answer) return;
    const Window window = answer->window;
    const Time stamp = answer->stamp;
    const auto now = Clock::now();
    bool ours = false;
    // Every key the application had read by then has been handled: the answer to a follow-up, or to
    // a ping sent as the selection was taken a grace or more after the keys were read.
    std::optional<Clock::time_point> handledUpTo;
    const auto handled = [&](Clock::time_point sentAt) {
        handledUpTo = std::max(handledUpTo.value_or(sentAt - lateRequestGrace), sentAt - lateRequestGrace);
    };
    if (const auto sent = followUps_.find(window);
        sent != followUps_.end() && sent->second.stamp != CurrentTime && sent->second.stamp == stamp) {
        handled(sent->second.sentAt);
        followUps_.erase(sent);
        ours = true;
    }
    for (auto& [client, ping] : pings_) {
        if (ping.answered || ping.window != window || ping.stamp != stamp) continue;
        ping.answered = now;
        ours = true;
    }
    // The clients that had read their keys given up on before the selection was taken, and those
    // whose record names a ping sent then in place of the one after their keys, answered now: they
    // read the keys by now, not only by when the ping sent then is answered.
    std::set<XID> readBefore, readNow;
    for (auto& [client, ping] : repings_) {
        if (ping.answered || ping.window != window) continue;
        if (stamp == ping.before) {
            ping.beforeAnswered = true;
            readNow.insert(client);
            ours = true;
        }
        if (stamp != ping.stamp) continue;
        ping.answered = now;
        ours = true;
        if (!ping.beforeAnswered) readBefore.insert(client);
        handled(ping.sentAt);
    }
    if (ours) {
        // The keys read and not yet seen handled, by when they were read.
        std::vector<Clock::time_point> unhandled;
        for (auto& [client, ping] : pings_) {
            if (ping.window != window || !ping.answered || ping.caughtUp) continue;
            ping.caughtUp = handledUpTo && *ping.answered <= *handledUpTo;
            if (!ping.caughtUp) unhandled.push_back(*ping.answered);
        }
        if (givenUp_) {
            givenUp_->change([&](GivenUpPasteRecords& records) {
                for (auto& [client, paste] : records) {
                    if (paste.latePastes == 0 || paste.pinged != window) continue;
                    if (readNow.count(client) && repings_.at(client).stamp == paste.pingStamp && !paste.answeredAt)
                        paste.answeredAt = onGivenUpPasteClock(now);
                    if (paste.pingStamp == stamp) {
                        // Their requests went to whoever held the selection then.
                        if (readBefore.count(client)) {
                            paste.settle();
                            continue;
                        }
                        if (!paste.answeredAt) paste.answeredAt = onGivenUpPasteClock(now);
                    }
                    if (!paste.answeredAt || paste.caughtUp) continue;
                    paste.caughtUp = handledUpTo && *paste.answeredAt <= onGivenUpPasteClock(*handledUpTo);
                    if (!paste.caughtUp)
                        unhandled.push_back(Clock::time_point(std::chrono::nanoseconds(*paste.answeredAt)));
                }
            });
        }
        for (const auto readAt : unhandled) followUp(window, readAt);
    }
    // Nothing else of the root window's is of interest.
    if (!pingsAwaited()) listenToRoot(false);
}

void X11Clipboard::followUp(Window window, Clock::time_point readAt) {
    // One under way answers for keys read a grace before it went out; later ones are followed up once
    // it has been answered.
    followUps_.try_emplace(window, FollowUp{readAt + lateRequestGrace});
}

std::optional<Clock::time_point> X11Clipboard::sendFollowUps() {
    std::optional<Clock::time_point> next;
    for (auto it = followUps_.begin(); it != followUps_.end();) {
        FollowUp& followUp = it->second;
        if (followUp.stamp != CurrentTime) {
            ++it;
            continue;
        }
        if (Clock::now() < followUp.due) {
            next = next ? std::min(*next, followUp.due) : followUp.due;
            ++it;
            continue;
        }
        // Stamped apart from the pings before it. Getting the stamp handles the events that come
        // meanwhile, answers among them: the list is looked at anew.
        const Window window = it->first;
        const auto stamp = serverTime(Clock::now() + readLimit_);
        const auto sent = followUps_.find(window);
        if (sent == followUps_.end() || sent->second.stamp != CurrentTime) {
            it = followUps_.begin();
            continue;
        }
        if (!stamp || !sendPing(window, *stamp)) {
            followUps_.erase(sent);
        } else {
            sent->second.stamp = *stamp;
            sent->second.sentAt = Clock::now();
        }
        it = followUps_.begin();
    }
    return next;
}

bool X11Clipboard::pingsAwaited() const {
    const auto unanswered = [](const auto& entry) { return !entry.second.answered; };
    return !followUps_.empty() || std::any_of(pings_.begin(), pings_.end(), unanswered) ||
           std::any_of(repings_.begin(), repings_.end(), unanswered);
}

void X11Clipboard::continueTransfer(const XPropertyEvent& event) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& transfer) {
        return transfer.requestor == event.window && transfer.property == event.atom;
    });
    if (it == transfers_.end()) return;
    const size_t unit = itemBytes(it->format);
    const size_t size = std::min(incrementBytes / unit * unit, it->bytes.size() - it->offset);
    // The last, empty, increment ends the transfer.
    XChangeProperty(display_, it->requestor, it->property, it->type, it->format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->bytes.data() + it->offset), static_cast<int>(size / unit));
    XFlush(display_);
    fetching(it->requestor);
    if (size == 0) {
        const Window requestor = it->requestor;
        const uint64_t write = it->write;
        transfers_.erase(it);
        forget(requestor);
        fetchedWhole(requestor, write);
    } else {
        it->offset += size;
        it->taken = Clock::now();
    }
    transfersChanged();
}

void X11Clipboard::dropTransfers(const std::function<bool(const Transfer&)>& given) {
    std::vector<Window> requestors;
    for (const auto& transfer : transfers_)
        if (given(transfer)) requestors.push_back(transfer.requestor);
    if (requestors.empty()) return;
    std::erase_if(transfers_, given);
    for (const Window requestor : requestors) forget(requestor);
    transfersChanged();
}

void X11Clipboard::dropStalledTransfers() {
    const auto now = Clock::now();
    dropTransfers([&](const Transfer& transfer) { return transfer.taken + transferStall <= now; });
}

std::optional<Clock::time_point> X11Clipboard::transfersStallAt() const {
    std::optional<Clock::time_point> soonest;
    for (const auto& transfer : transfers_)
        if (!soonest || transfer.taken + transferStall < *soonest) soonest = transfer.taken + transferStall;
    return soonest;
}

void X11Clipboard::forget(Window requestor) {
    // Its events are of no more use once none of its transfers is under way.
    if (std::none_of(transfers_.begin(), transfers_.end(),
                     [&](const Transfer& transfer) { return transfer.requestor == requestor; }))
        XSelectInput(display_, requestor, NoEventMask);
}

size_t X11Clipboard::transfersUnderWay() {
    size_t count = 0;
    call([&] {
        // What the server has done so far (a requestor's window gone) is heard first.
        XSync(display_, False);
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            handle(event);
        }
        count = transfers_.size();
    });
    return count;
}

void X11Clipboard::transfersChanged() {
    std::lock_guard lock(mutex_);
    transfersUnderWay_ = transfers_.size();
    for (const auto& transfer : transfers_) transferTaken_ = std::max(transferTaken_, transfer.taken);
    changed_.notify_all();
}

void X11Clipboard::finishTransfers() {
    std::unique_lock lock(mutex_);
    while (transfersUnderWay_ > 0 && !stopping_) {
        const auto taken = transferTaken_;
        if (!changed_.wait_until(lock, taken + transferStall,
                                 [&] { return transfersUnderWay_ == 0 || stopping_ || transferTaken_ != taken; }))
            return;
    }
}

std::optional<Time> X11Clipboard::serverTime(Clock::time_point deadline) {
    // A zero-length append changes nothing but reports the server's time.
    const Atom marker = timestamp_;
    XChangeProperty(display_, window_, marker, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XFlush(display_);
    const auto event = waitForProperty(marker, std::nullopt, deadline);
    if (!event) return std::nullopt;
    return event->xproperty.time;
}

std::optional<Time> X11Clipboard::serverTimeAfter(Time time, Clock::time_point deadline) {
    for (;;) {
        const auto now = serverTime(deadline);
        if (!now || x11::earlier(time, *now)) return now;
    }
}

std::optional<XEvent> X11Clipboard::waitForProperty(Atom atom, std::optional<int> state, Clock::time_point deadline) {
    return waitFor(
        [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == atom &&
                   (!state || e.xproperty.state == *state);
        },
        deadline);
}

std::optional<ClipboardFormat> X11Clipboard::convert(Atom target, Time time, Clock::time_point deadline) {
    XDeleteProperty(display_, window_, property_);
    XConvertSelection(display_, selection_, target, property_, window_, time);
    XFlush(display_);
    const auto notified = waitFor(
        [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.target == target;
        },
        deadline);
    if (!notified) return std::nullopt;
    if (notified->xselection.property == None) return ClipboardFormat{};
    const auto readProperty = [&](bool remove, Atom& type, int& format, std::string& bytes) {
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window_, property_, 0, 0x1fffffff, remove ? True : False, AnyPropertyType,
                               &type, &format, &count, &after, &data) != Success)
            return false;
        if (data) {
            bytes.append(reinterpret_cast<const char*>(data), count * itemBytes(format));
            XFree(data);
        }
        return true;
    };
    ClipboardFormat result;
    result.target = name(target);
    Atom type = None;
    std::string bytes;
    if (!readProperty(true, type, result.format, bytes)) return ClipboardFormat{};
    if (type != incr_) {
        result.type = name(type);
        result.bytes = std::move(bytes);
        return result;
    }
    // Increments: each is announced by a new value, taken by deleting it; an empty one ends.
    for (;;) {
        const auto more = waitForProperty(property_, PropertyNewValue, deadline);
        if (!more) return std::nullopt;
        std::string chunk;
        if (!readProperty(true, type, result.format, chunk)) return std::nullopt;
        if (chunk.empty()) break;
        result.type = name(type);
        result.bytes += chunk;
    }
    return result;
}

std::optional<ClipboardContents> X11Clipboard::readOwner(Clock::time_point deadline) {
    const Window owner = XGetSelectionOwner(display_, selection_);
    if (owner == None) return ClipboardContents{};
    if (owner == window_ && owned_) return owned_;
    const auto time = serverTime(deadline);
    if (!time) return std::nullopt;
    const auto listed = convert(targets_, *time, deadline);
    if (!listed) return std::nullopt;
    std::vector<Atom> targets;
    if (!listed->target.empty() && listed->format == 32) {
        const auto* atoms = reinterpret_cast<const long*>(listed->bytes.data());
        for (size_t i = 0; i < listed->bytes.size() / sizeof(long); ++i) targets.push_back(static_cast<Atom>(atoms[i]));
    } else {
        targets.push_back(utf8_);  // an owner that lists nothing may still give text
    }
    ClipboardContents contents;
    for (const Atom target : targets) {
        const std::string targetName = name(target);
        if (isBookkeeping(targetName) || targetName == "INCR") continue;
        if (std::any_of(contents.formats.begin(), contents.formats.end(),
                        [&](const ClipboardFormat& f) { return f.target == targetName; }))
            continue;
        auto format = convert(target, *time, deadline);
        if (!format) return std::nullopt;
        if (!format->target.empty()) contents.formats.push_back(std::move(*format));
    }
    return contents;
}

std::optional<ClipboardContents> X11Clipboard::read() {
    // A copy made in this process's own window is read where its toolkit keeps it: asked over the
    // server, the toolkit would answer only once the caller, its GUI thread, was done waiting.
    if (!display_) return std::nullopt;
    if (auto own = readToolkitSelection(DisplayString(display_), selectionName_)) return own;
    std::optional<ClipboardContents> contents;
    if (!call([&] { contents = readOwner(Clock::now() + readLimit_); })) return std::nullopt;
    return contents;
}

void X11Clipboard::setOwned(std::optional<ClipboardContents> contents) {
    owned_ = std::move(contents);
    // Taken from the paste by someone else (or never had): what they hold is newer than what was saved,
    // and nothing will be given back.
    if (!owned_ && kept_) {
        kept_->drop();
        kept_.reset();
    }
    std::lock_guard lock(mutex_);
    owning_ = owned_.has_value();
    changed_.notify_all();
}

bool X11Clipboard::own(ClipboardContents contents, uint64_t write, std::optional<Time> at,
                       std::optional<Time> servedFrom) {
    const auto time = at ? at : serverTime(Clock::now() + readLimit_);
    if (!time) return false;
    // Answers to the pings sent before are heard from before the selection is taken: one that comes
    // shows keys given up on still unread then.
    const bool unreadKeys = listenForUnreadKeys();
    XSetSelectionOwner(display_, selection_, window_, *time);
    // The server refuses quietly; only asking tells.
    if (XGetSelectionOwner(display_, selection_) != window_) {
        setOwned(std::nullopt);
        return false;
    }
    ownedSince_ = servedFrom ? *servedFrom : *time;
    ownedWrite_ = write;
    holdsPaste_ = false;
    setOwned(std::move(contents));
    if (unreadKeys) pingUnreadKeys();
    return true;
}

bool X11Clipboard::writeText(const std::string& text) {
    ClipboardContents contents;
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT"})
        contents.formats.push_back({target, "UTF8_STRING", 8, text});
    // Latin-1 for clients that ask for STRING, when the text has nothing beyond it.
    std::string latin1;
    bool representable = true;
    for (size_t i = 0; i < text.size() && representable; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            latin1 += static_cast<char>(byte);
        } else if ((byte == 0xc2 || byte == 0xc3) && i + 1 < text.size()) {
            latin1 += static_cast<char>(((byte & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3f));
        } else {
            representable = false;
        }
    }
    if (representable) contents.formats.push_back({"STRING", "STRING", 8, latin1});
    for (const auto& mark : transientMarks) contents.formats.push_back({mark.target, mark.target, 8, mark.value});
    // Held here: the paste's fetch is waited for, and what was given up on recorded, by this object.
    return numberedWrite([&](uint64_t number) {
        const auto time = serverTime(Clock::now() + readLimit_);
        if (!time) return false;
        // Its keeper learns the paste's time before the paste takes the selection: should this program
        // end without giving back, it gives back as of that time, and only if the paste took it.
        if (kept_) kept_->pasted(*time);
        if (!own(contents, number, *time)) return false;
        holdsPaste_ = true;
        return true;
    });
}

std::unique_ptr<SelectionKeeper> X11Clipboard::startKeeper(const ClipboardContents& contents) {
    return SelectionKeeper::start(DisplayString(display_), selectionName_, {window_, contents});
}

void X11Clipboard::keepUntilGivenBack(const ClipboardContents& contents) {
    if (giveBack_ != GiveBack::throughKeeper) return;
    call([&] {
        if (kept_) kept_->drop();
        kept_ = startKeeper(contents);
    });
}

bool X11Clipboard::giveBack(const ClipboardContents& contents, uint64_t write) {
    if (giveBack_ == GiveBack::itself) return own(contents, write);
    // Someone took the selection since the paste: theirs is newer than what was saved.
    if (!owned_) return false;
    auto keeper = std::move(kept_);
    if (keeper && keeper->contents() != contents) {
        keeper->drop();
        keeper.reset();
    }
    if (!keeper) keeper = startKeeper(contents);
    // The keeper takes the selection as of a time after every one this object stamped anything with
    // while it held the paste; this object, where the keeper does not answer in time, as of the moment
    // before. Should both take it, the server keeps the keeper's take whichever comes first, and the
    // copy outlives this program; a copy someone makes later stays whatever the keeper does.
    Time newest = ownedSince_;
    for (const auto& [client, ping] : pings_)
        if (x11::earlier(newest, ping.stamp)) newest = ping.stamp;
    const auto deadline = Clock::now() + readLimit_;
    const auto after = serverTimeAfter(newest + 1, deadline);
    if (!after) return false;
    auto taken = keeper ? keeper->take(*after, deadline) : std::nullopt;
    if (taken == true) {
        // The keeper's take reaches this object as a SelectionClear, after the answer.
        setOwned(std::nullopt);
        return true;
    }
    // No keeper to be had, or none that took it in time: served from here, for as long as this object
    // lives or until the keeper takes it over.
    if (own(contents, write, *after - 1)) return true;
    // Taken since the paste's time: by the keeper, as of the time only it was given, or by someone's
    // new copy. The server names that time as it takes the selection from this object, which it tells
    // before it answers the look at the owner.
    XEvent cleared;
    while (XCheckTypedWindowEvent(display_, window_, SelectionClear, &cleared)) handle(cleared);
    return keeper && takenAs_ == *after;
}

bool X11Clipboard::write(const ClipboardContents& contents) {
    return numberedWrite([&](uint64_t number) { return giveBack(contents, number); });
}

bool X11Clipboard::writeAsOf(const ClipboardContents& contents, Time time) {
    return numberedWrite([&](uint64_t number) { return own(contents, number, time); });
}

bool X11Clipboard::writeInPlaceOfPaste(const ClipboardContents& contents, Time pasted) {
    return numberedWrite([&](uint64_t number) {
        const auto deadline = Clock::now() + readLimit_;
        // Served from after the moment this learnt that the paste's program had gone: its keys, sent
        // before that, may carry the very time of it.
        const auto now = serverTime(deadline);
        const auto after = now ? serverTimeAfter(*now, deadline) : std::nullopt;
        return after && own(contents, number, pasted, *after);
    });
}

bool X11Clipboard::numberedWrite(const std::function<bool(uint64_t)>& take) {
    uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        number = ++writes_;
    }
    bool owned = false;
    return call([&] { owned = take(number); }) && owned;
}

bool X11Clipboard::waitUntilFetched(WindowId target, std::chrono::milliseconds limit) {
    // The keys went out: from the answer to a ping after them, the application has read them.
    call([&] { ping(target); });
    std::unique_lock lock(mutex_);
    const uint64_t write = writes_;
    const auto fetched = [&] { return fetchedWrite_ == write && fetchedBy_.count(clientOf(target)) > 0; };
    changed_.wait_for(lock, limit, [&] { return fetched() || !owning_ || writes_ != write; });
    return fetched();
}

void X11Clipboard::abandonPaste(WindowId target) {
    if (target == None) return;
    call([&] {
        if (!givenUp_) return;
        // Requests stamped before now were made by keys sent before: this paste's, or older ones.
        const auto now = serverTime(Clock::now() + readLimit_);
        const XID client = clientOf(target);
        const auto sent = pings_.find(client);
        const Ping* ping = sent != pings_.end() && sent->second.write == ownedWrite_ ? &sent->second : nullptr;
        // This paste's keys, as the answers to its pings tell of them.
        GivenUpPaste keys;
        if (ping) {
            keys.pinged = ping->window;
            keys.pingStamp = ping->stamp;
            if (ping->answered) keys.answeredAt = onGivenUpPasteClock(*ping->answered);
            keys.caughtUp = ping->caughtUp;
        }
        givenUp_->change([&](GivenUpPasteRecords& records) {
            GivenUpPaste& paste = records[client];
            paste.window = target;
            paste.mark = givenUp_->mark(target);
            if (now) paste.givenUpAt = *now;
            // The application handled the keys of its earlier pastes (as the selection was taken for
            // this one, say): this paste's keys are all that is left.
            if (keysHandled(paste)) paste.settle();
            // A request refused while this paste waited may have been its own; an application that
            // handled the keys did not take them: no late request comes in either case.
            if (paste.askedDuring != ownedSince_ && !keysHandled(keys)) ++paste.latePastes;
            // Whatever the pings showed, the keys may still make their request.
            if (paste.askedDuring != ownedSince_) ++paste.unclaimedPastes;
            // This paste's pings came after every earlier key: their answers tell of them all.
            paste.pinged = keys.pinged;
            paste.pingStamp = keys.pingStamp;
            paste.answeredAt = keys.answeredAt;
            paste.caughtUp = keys.caughtUp;
        });
    });
}

bool X11Clipboard::holdsLastWrite() {
    std::lock_guard lock(mutex_);
    return owning_;
}

void X11Clipboard::waitUntilTaken() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !owning_ || stopping_; });
}

bool X11Clipboard::handOverToManager(std::chrono::milliseconds limit) {
    bool saved = false;
    call([&] {
        const Atom manager = XInternAtom(display_, "CLIPBOARD_MANAGER", False);
        const Window managerWindow = XGetSelectionOwner(display_, manager);
        if (!owned_ || managerWindow == None) return;
        const ClipboardContents handed = *owned_;
        const uint64_t write = ownedWrite_;
        const auto time = serverTime(Clock::now() + limit);
        if (!time) return;
        // No list of targets named: the manager asks for TARGETS, and then for each of them. Its
        // requests are served while its answer is waited for, for as long as it keeps fetching: a
        // large format goes out in many increments.
        XDeleteProperty(display_, window_, property_);
        XConvertSelection(display_, manager, saveTargets_, property_, window_, *time);
        XFlush(display_);
        // Only the manager's own fetching keeps the wait going: other programs reading the clipboard
        // meanwhile say nothing of it.
        managerClient_ = clientOf(managerWindow);
        managerFetchedAt_ = Clock::now();
        std::optional<XEvent> notified;
        for (;;) {
            const auto deadline = managerFetchedAt_ + limit;
            notified = waitFor(
                [&](const XEvent& e) {
                    return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                           e.xselection.selection == manager;
                },
                deadline);
            // Answered, the connection gone (before the deadline), or nothing fetched since.
            if (notified || Clock::now() < deadline || managerFetchedAt_ + limit <= Clock::now()) break;
        }
        managerClient_ = None;
        saved = notified && notified->xselection.property != None;
        if (saved) return;
        // A manager takes the selection once it has asked for every format, before their increments
        // have come, and answers once they have: one that took it and did not answer success holds
        // less than the copy (xfsettingsd forgets what it took once its giver has gone). Taken back,
        // the copy is served here again. Anyone else's since is newer, and stays.
        const Window owner = XGetSelectionOwner(display_, selection_);
        if (owner != None && owner != window_ && clientOf(owner) == clientOf(managerWindow)) own(handed, write);
    });
    return saved;
}

bool X11Clipboard::lateRequestsPending() {
    if (!givenUp_) return false;
    const auto records = givenUp_->read();
    // A window that has gone makes no request.
    return std::any_of(records.begin(), records.end(), [&](const auto& entry) {
        const GivenUpPaste& paste = entry.second;
        return ((paste.latePastes > 0 && !keysHandled(paste)) || paste.unclaimedPastes > 0) && givenUp_->stands(paste);
    });
}

bool X11Clipboard::waitForLateRequests() {
    // Told of each change from before the first look.
    if (!call([&] {
            watchingRecord_ = true;
            listenToRoot(hearingPings_);
        }))
        return false;
    std::unique_lock lock(mutex_);
    bool none = false;
    while (owning_ && !stopping_) {
        const uint64_t seen = recordChanges_;
        lock.unlock();
        bool pending = true;
        const bool looked = call([&] { pending = lateRequestsPending(); });
        lock.lock();
        if (!looked) break;
        if (!pending) {
            none = owning_;
            break;
        }
        // The answers that end it change the record.
        changed_.wait(lock, [&] { return recordChanges_ != seen || !owning_ || stopping_; });
    }
    lock.unlock();
    call([&] {
        watchingRecord_ = false;
        listenToRoot(hearingPings_);
    });
    return none;
}

}  // namespace sorvano
