#pragma once
// The clipboard as the injection service uses it: every format saved and given back, so a paste
// never costs the user an image, rich text or a file list they had copied.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sorvano {

/// One format of the clipboard as its owner offered it: the target it answers to (a MIME type or an
/// X11 name such as UTF8_STRING), the type and item size of the data, and the data itself.
struct ClipboardFormat {
    std::string target;
    std::string type;
    int format = 8;
    std::string bytes;
    bool operator==(const ClipboardFormat&) const = default;
};

/// A window, by its X11 id; 0 for none.
using WindowId = unsigned long;

struct ClipboardContents {
    /// In the order the owner offered them.
    std::vector<ClipboardFormat> formats;
    bool empty() const { return formats.empty(); }
    bool operator==(const ClipboardContents&) const = default;
};

class ClipboardAccessing {
public:
    virtual ~ClipboardAccessing() = default;
    /// Every format the clipboard offers now (empty when nobody owns it); none when its owner did not
    /// answer in time, so what it holds is unknown.
    virtual std::optional<ClipboardContents> read() = 0;
    /// Takes the clipboard with plain text held only for a paste: marked so that clipboard managers
    /// that honour it keep it out of their history. False when it could not be taken.
    virtual bool writeText(const std::string& text) = 0;
    /// What the selection holds before a paste takes it, saved for `write` to give back: kept apart
    /// from this program, so that it comes back all the same should the program end first, in order
    /// or not.
    virtual void keepUntilGivenBack(const ClipboardContents&) {}
    /// Puts the contents back as they were, unmarked; empty contents leave the clipboard empty.
    /// False when that failed.
    virtual bool write(const ClipboardContents& contents) = 0;
    /// Waits until the application `target` belongs to (the window the paste keys went to) has
    /// fetched the text written last: it asks for a paste only after it has read the keys, and every
    /// key before them. A fetch by any other program (a clipboard manager fetches every clipboard as
    /// it appears) is not the paste. False when the target did not fetch it within `limit`, or when
    /// the clipboard changed hands first.
    virtual bool waitUntilFetched(WindowId target, std::chrono::milliseconds limit) = 0;
    /// The paste of the text written last into `target` is given up (reported as not inserted). The
    /// target's application may still reach the paste keys later and ask then: that late request
    /// gets nothing, whatever the selection holds by then (the user's contents given back, a later
    /// paste's text) and whichever of our inserters serves it, while every other program is served as
    /// ever, and so is the application's next request.
    virtual void abandonPaste(WindowId target) = 0;
    /// Whether the clipboard still holds what this object wrote last (false once another client has
    /// taken it).
    virtual bool holdsLastWrite() = 0;
};

}  // namespace sorvano
