#pragma once
// Tagged log lines ("[Pipeline] ...") with a replaceable sink and a debug switch.

#include <functional>
#include <string>
#include <string_view>

namespace sorvano {

enum class LogLevel { debug, info, warning, error };

class Log {
public:
    /// Receives every line that is written: level, tag (without brackets) and the formatted line.
    using Sink = std::function<void(LogLevel level, std::string_view tag, std::string_view line)>;

    static void info(std::string_view tag, std::string_view message);
    static void warning(std::string_view tag, std::string_view message);
    static void error(std::string_view tag, std::string_view message);
    /// Written as "[Sorvano-Debug] message" and only while debug logging is on.
    static void debug(std::string_view message);

    static void setDebugEnabled(bool enabled);
    static bool debugEnabled();

    /// The user's own words may reach a log line only while debug logging is on; otherwise only their length.
    static std::string userText(std::string_view text);

    /// The text with control characters written as escapes, as every log line is: C0 controls as "\n" or
    /// "\x1b", the C1 controls, line separators and direction marks as "\u009b" or "\u202e", and bytes
    /// that are not UTF-8 as "\xff".
    static std::string escapedControls(std::string_view text);

    /// Replaces the sink (standard error by default); returns the previous one. An empty sink restores the default.
    static Sink setSink(Sink sink);

private:
    static void write(LogLevel level, std::string_view tag, std::string_view message);
};

/// Captures log lines for the lifetime of the object (tests).
class ScopedLogCapture {
public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    std::string text() const;
    bool contains(std::string_view needle) const;

private:
    Log::Sink previous_;
    struct State;
    State* state_;
};

}  // namespace sorvano
