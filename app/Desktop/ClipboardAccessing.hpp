#pragma once
// The clipboard as the injection service uses it: every format saved and given back, so a paste
// never costs the user an image, rich text or a file list they had copied.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace sorvano {

struct ClipboardContents {
    /// MIME type and bytes, in the order the owner offered them.
    std::vector<std::pair<std::string, std::string>> formats;
    bool empty() const { return formats.empty(); }
    bool operator==(const ClipboardContents&) const = default;
};

class ClipboardAccessing {
public:
    virtual ~ClipboardAccessing() = default;
    /// Every format the clipboard offers now (empty when nobody owns it).
    virtual ClipboardContents read() = 0;
    /// Puts plain text on the clipboard.
    virtual void writeText(const std::string& text) = 0;
    /// Puts the contents back; empty contents clear the clipboard.
    virtual void write(const ClipboardContents& contents) = 0;
    /// Waits, with the event loop running, until another client has fetched the text written last
    /// (an X11 target asks for a paste only after it sees the shortcut). False when none did within
    /// `limit`, or when the clipboard changed hands first.
    virtual bool waitUntilFetched(std::chrono::milliseconds limit) = 0;
    /// Whether the clipboard still holds what this object wrote last (false once another client,
    /// or another part of this program, has taken it).
    virtual bool holdsLastWrite() = 0;
};

}  // namespace sorvano
