#pragma once
// What the user had in a selection, kept by a small process of ours apart from the program that
// pastes. A selection's contents live only as long as the client that owns it: once a paste has taken
// the clipboard from the program the user copied in, the copy given back must outlive this program
// however it ends (Quit, a signal, a crash, SIGKILL).
//
// A keeper (sorvano-clipboard-keeper) is started with the contents when a paste saves them, before the
// paste takes the selection, and waits. Told to take the selection (the give-back), it takes it and
// serves it, honouring the pastes given up on as every server of ours does, until another program
// takes it; where a clipboard manager runs it hands the clipboard over to it. Should this program end
// first, in order or not, the keeper sees its connection close: once the paste's text has gone with
// this program's window, it gives the contents back itself, as of the paste's own time (told before
// the paste takes the selection), which the server refuses once anyone has taken the selection since:
// a copy made as the paste goes stays. A program that ended before its paste took the selection took
// nothing from the user, and its keeper gives nothing back.
//
// The keeper is started with posix_spawn (never a fork of a threaded program), in a session of its own
// and in the root folder (a keeper that lives for hours holds no folder busy that the user may want to
// unmount), and detaches at once: the process started forks the keeper and ends, and is reaped as the
// start returns; the keeper goes on as its child.
//
// A give-back names the time as of which the keeper takes the selection, a server time after the
// paste's, so that the server settles who holds the copy: a keeper that answers too late for this
// program, which then serves the copy itself as of the paste's own time, still takes it over whenever
// it gets there, and a copy made since that time stays.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Desktop/Insertion/ClipboardAccessing.hpp"

namespace sorvano {

/// What a keeper is handed: the window of ours about to hold a paste in the selection, and what the
/// selection held before it.
struct KeptSelection {
    Window holder = None;
    ClipboardContents contents;
    bool operator==(const KeptSelection&) const = default;
};

/// One message of a known length, so that a keeper whose program ended while sending it tells the
/// part it got from the whole.
std::string encodeKeptSelection(const KeptSelection& kept);
/// None when the bytes are not a whole message.
std::optional<KeptSelection> decodeKeptSelection(std::string_view bytes);

/// What the program tells its keeper, and the keeper's answer to a take.
namespace keeper {
/// Followed by the server time to take the selection as of, 8 bytes in this machine's order.
inline constexpr char take = 'T';
/// Followed by the server time as of which the paste is about to take the selection.
inline constexpr char pasted = 'P';
inline constexpr char drop = 'D';
inline constexpr char taken = '1';
inline constexpr char refused = '0';
/// The program's file name, beside the program that starts it.
inline constexpr const char* program = "sorvano-clipboard-keeper";
}  // namespace keeper

class SelectionKeeper {
public:
    /// Starts a keeper of `kept` for `selection` on `display` (as XOpenDisplay names it). None when
    /// it could not be started or took nothing in.
    static std::unique_ptr<SelectionKeeper> start(const std::string& display, const std::string& selection,
                                                  const KeptSelection& kept);
    /// Without a take or a drop: this program no longer holds the paste, the keeper gives the contents
    /// back once the paste's text has gone.
    ~SelectionKeeper();
    SelectionKeeper(const SelectionKeeper&) = delete;
    SelectionKeeper& operator=(const SelectionKeeper&) = delete;

    const ClipboardContents& contents() const { return contents_; }
    /// The paste takes the selection as of `time` (a server time): told before it does, so that a
    /// keeper of a program that ends without giving back knows whether, and as of when, it did.
    void pasted(Time time);
    /// Has the keeper take the selection with the contents as of `time` (a server time; the server
    /// refuses it once another client has taken the selection after that time), and waits for its
    /// answer (see `answer`).
    std::optional<bool> take(Time time, std::chrono::steady_clock::time_point deadline);
    /// The keeper's answer to the take: true once it holds the contents, false when it could not take
    /// the selection, none when it has not answered by `deadline` (it may still take it later) or has
    /// gone.
    std::optional<bool> answer(std::chrono::steady_clock::time_point deadline);
    /// Nothing is to be given back (someone copied since): the keeper ends.
    void drop();

private:
    SelectionKeeper(int socket, ClipboardContents contents);
    bool send(std::string_view command);

    int socket_;
    ClipboardContents contents_;
};

}  // namespace sorvano
