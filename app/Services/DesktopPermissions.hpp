#pragma once
// The desktop's answers behind PermissionManager's default operations.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Services/PermissionManager.hpp"

namespace sorvano {
class MicrophoneDeviceMonitor;
}

namespace sorvano::desktop {

/// Authorised when the sound server (the one the PulseAudio client library finds) has a capture
/// source that is not the monitor of an output; denied when it has none or no server runs; not
/// determined until the server answered, and while it does not answer. Read from
/// MicrophoneDeviceMonitor: never blocks.
MicrophoneAuthorizationStatus microphoneStatus();
MicrophoneAuthorizationStatus microphoneStatus(const MicrophoneDeviceMonitor& monitor);

/// Linux asks nobody: the answer is whether a capture source exists, once the sound server has said
/// so (at most 2 s later); a server that did not answer is asked again at once, so that one that
/// answers again is not refused on what the watch saw last. The completion runs on a thread of its own.
void requestMicrophoneAccess(std::function<void(bool)> completion);
/// The same on `monitor`, waiting at most `patience`; the monitor must outlive the completion's call.
void requestMicrophoneAccess(const MicrophoneDeviceMonitor& monitor, std::chrono::milliseconds patience,
                             std::function<void(bool)> completion);

/// What typing and the hot key need: the display (DISPLAY) offers the XTEST extension.
bool displayOffersSyntheticInput();

/// Turns the accessibility bus on (org.a11y.Status IsEnabled) on the session bus, off the GUI thread;
/// returns at once.
void enableAccessibilityBus();
/// The same, blocking the calling thread (never the GUI thread): true when the bus took the value.
bool setAccessibilityBusEnabled();

/// Fixed argument vectors of the desktops' sound settings, most specific first. Never a shell.
const std::vector<std::vector<std::string>>& soundSettingsCommands();

struct ProgramLauncher {
    /// The program's full path when it is installed.
    std::function<std::optional<std::string>(const std::string& program)> find;
    /// Starts the program detached with the arguments; false when it could not be started.
    std::function<bool(const std::string& path, const std::vector<std::string>& arguments)> start;

    static ProgramLauncher system();
};

/// Starts the first installed command of the list that starts; returns its index, or none.
std::optional<size_t> openSoundSettings(const ProgramLauncher& launcher = ProgramLauncher::system(),
                                        const std::vector<std::vector<std::string>>& commands = soundSettingsCommands());

}  // namespace sorvano::desktop
