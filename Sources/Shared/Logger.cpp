#include "Shared/Logger.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace sorvano {
namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

Log::Sink& currentSink() {
    static Log::Sink sink;
    return sink;
}

std::atomic<bool>& debugFlag() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace

void Log::info(std::string_view tag, std::string_view message) { write(LogLevel::info, tag, message); }
void Log::warning(std::string_view tag, std::string_view message) { write(LogLevel::warning, tag, message); }
void Log::error(std::string_view tag, std::string_view message) { write(LogLevel::error, tag, message); }

void Log::debug(std::string_view message) {
    if (!debugEnabled()) return;
    write(LogLevel::debug, "Sorvano-Debug", message);
}

void Log::setDebugEnabled(bool enabled) { debugFlag() = enabled; }
bool Log::debugEnabled() { return debugFlag(); }

std::string Log::userText(std::string_view text) {
    if (debugEnabled()) return std::string(text);
    return "<" + std::to_string(text.size()) + " bytes of text>";
}

Log::Sink Log::setSink(Sink sink) {
    std::lock_guard lock(sinkMutex());
    Sink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and its code point; 0 when the
// bytes there are not one (a stray continuation byte, an overlong form, a surrogate, a cut-off tail).
size_t decodeUTF8(std::string_view text, char32_t& codePoint) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    char32_t lowest = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, lowest = 0x80, codePoint = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, lowest = 0x800, codePoint = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, lowest = 0x10000, codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (byte(i) & 0x3f);
    }
    if (codePoint < lowest || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return 0;
    return length;
}

// Characters that a terminal or an editor acts on rather than shows: the C1 controls (U+009B starts
// an escape sequence like ESC [), the line and paragraph separators, and the marks and embeddings
// that reorder the text around them.
bool actsOnTheLine(char32_t c) {
    return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string Log::escapedControls(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            escaped.push_back(c);
            ++i;
            continue;
        }
        char32_t codePoint = 0;
        const size_t length = byte >= 0x80 ? decodeUTF8(text.substr(i), codePoint) : 0;
        if (length > 0 && !actsOnTheLine(codePoint)) {
            escaped.append(text.substr(i, length));
        } else if (length > 0) {
            escaped.append("\\u");
            for (int shift = 12; shift >= 0; shift -= 4) escaped.push_back(kHex[(codePoint >> shift) & 0xf]);
        } else if (c == '\n') {
            escaped.append("\\n");
        } else if (c == '\r') {
            escaped.append("\\r");
        } else if (c == '\t') {
            escaped.append("\\t");
        } else {
            // Also a byte that is no UTF-8: some terminals take a lone 0x9b for the escape it stands for.
            escaped.append("\\x").push_back(kHex[byte >> 4]);
            escaped.push_back(kHex[byte & 0xf]);
        }
        i += length > 0 ? length : 1;
    }
    return escaped;
}

void Log::write(LogLevel level, std::string_view tag, std::string_view message) {
    // Messages carry names and texts from outside (application ids, file names, server answers): a
    // line break or a terminal escape in one must not start a line of its own or restyle the log.
    std::string line;
    line.reserve(tag.size() + message.size() + 3);
    line.append("[").append(escapedControls(tag)).append("] ").append(escapedControls(message));
    std::lock_guard lock(sinkMutex());
    if (currentSink()) {
        currentSink()(level, tag, line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

struct ScopedLogCapture::State {
    mutable std::mutex mutex;
    std::string text;
};

ScopedLogCapture::ScopedLogCapture() : state_(new State) {
    State* state = state_;
    previous_ = Log::setSink([state](LogLevel, std::string_view, std::string_view line) {
        std::lock_guard lock(state->mutex);
        state->text.append(line).append("\n");
    });
}

ScopedLogCapture::~ScopedLogCapture() {
    Log::setSink(std::move(previous_));
    delete state_;
}

std::string ScopedLogCapture::text() const {
    std::lock_guard lock(state_->mutex);
    return state_->text;
}

bool ScopedLogCapture::contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

}  // namespace sorvano
