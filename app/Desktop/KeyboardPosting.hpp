#pragma once
// Synthetic keyboard input as the injection service uses it. The X11 implementation posts through
// XTest; tests of the service's logic use a fake.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sorvano {

struct TypingResult {
    bool succeeded = false;
    /// How much of the text (UTF-8 bytes, whole user-perceived characters) reached the focused
    /// window before a failure; the whole text on success.
    size_t typedBytes = 0;
};

class KeyboardPosting {
public:
    virtual ~KeyboardPosting() = default;
    /// Whether keys can be posted at all.
    virtual bool available() = 0;
    /// Types the text; stops at the first character it cannot post.
    virtual TypingResult type(const std::string& text) = 0;
    /// Ctrl+V, or Ctrl+Shift+V for a terminal (where Ctrl+V types a control code).
    virtual bool pasteShortcut(bool terminal) = 0;
    /// Extends the selection `count` characters to the left (Shift+Left presses).
    virtual bool selectLeft(int64_t count) = 0;
};

/// Posts keys with another keyboard but types nothing, so every insertion goes through the
/// clipboard (the paste road, on its own).
class PasteOnlyKeyboard final : public KeyboardPosting {
public:
    explicit PasteOnlyKeyboard(std::shared_ptr<KeyboardPosting> real) : real_(std::move(real)) {}
    bool available() override { return real_->available(); }
    TypingResult type(const std::string&) override { return {}; }
    bool pasteShortcut(bool terminal) override { return real_->pasteShortcut(terminal); }
    bool selectLeft(int64_t count) override { return real_->selectLeft(count); }

private:
    std::shared_ptr<KeyboardPosting> real_;
};

}  // namespace sorvano
