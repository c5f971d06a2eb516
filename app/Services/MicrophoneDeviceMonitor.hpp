#pragma once
// Whether the sound server offers a capture device, kept current off the GUI thread: a connection
// of its own that the server tells about every source that comes or goes. Asking costs nothing, so a
// hot-key press never waits for the sound server, however slow it is.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace sorvano {

class MicrophoneDeviceMonitor {
public:
    enum class Presence { unknown, present, absent, notAnswering };

    /// Starts watching at once. `server` is a PulseAudio server address; absent means the one the
    /// client library finds (PULSE_SERVER, else the user's). No daemon is ever spawned. A server
    /// that goes away counts as no device until it is back: a server on a local socket is looked for
    /// when the socket's folder changes, any other every second. A server that is there but leaves a
    /// connection or a question unanswered for `answerTimeout` (or whose socket takes no more
    /// connections, as a hung server's soon does) is not answering, and is tried again every
    /// `retryInterval` until it answers.
    explicit MicrophoneDeviceMonitor(std::optional<std::string> server = std::nullopt);
    MicrophoneDeviceMonitor(std::optional<std::string> server, std::chrono::milliseconds answerTimeout,
                            std::chrono::milliseconds retryInterval);
    ~MicrophoneDeviceMonitor();
    MicrophoneDeviceMonitor(const MicrophoneDeviceMonitor&) = delete;
    MicrophoneDeviceMonitor& operator=(const MicrophoneDeviceMonitor&) = delete;

    /// The latest answer; unknown until the server first answered or was found not answering. Never
    /// blocks.
    Presence presence() const;
    /// The server's answer, waiting for at most `timeout`: the one it gave (present or absent) at once;
    /// otherwise the next, of a try made at once when none is under way, so that a server that
    /// answers again is seen without waiting for the next try. Blocks: never on the GUI thread.
    Presence waitForAnswer(std::chrono::milliseconds timeout) const;

    /// The application's monitor of the user's server, started on first use.
    static MicrophoneDeviceMonitor& shared();

private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

}  // namespace sorvano
