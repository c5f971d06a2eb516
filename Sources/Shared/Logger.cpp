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

std::string Log::escapedControls(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            escaped.push_back(c);
        } else if (c == '\n') {
            escaped.append("\\n");
        } else if (c == '\r') {
            escaped.append("\\r");
        } else if (c == '\t') {
            escaped.append("\\t");
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            escaped.append("\\x").push_back(hex[byte >> 4]);
            escaped.push_back(hex[byte & 0xf]);
        }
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
