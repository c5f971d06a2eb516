#pragma once
// The capture devices the sound server offers: its sources, without the monitors of its outputs.

#include <chrono>
#include <string>
#include <vector>

namespace sorvano {

struct AudioInputDevice {
    /// The source's name, stable across restarts of the server.
    std::string uid;
    /// Its description, as the desktop's sound settings show it.
    std::string name;
    bool operator==(const AudioInputDevice&) const = default;
};

/// Asks the sound server the PulseAudio client library finds (PULSE_SERVER, else the user's) for its
/// sources, in the server's order. Blocks for at most `timeout` (what arrived by then is returned); no
/// server gives an empty list. Never call it on the GUI thread.
std::vector<AudioInputDevice> discoverAudioInputDevices(std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace sorvano
