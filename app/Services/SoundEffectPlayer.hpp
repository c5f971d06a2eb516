#pragma once
// The short desktop sounds that mark the start and the end of a recording.

#include <functional>
#include <optional>
#include <string>

namespace sorvano {

class SoundEffectPlayer final {
public:
    using PlaySound = std::function<void(const std::string& name)>;

    static constexpr const char* recordingStartSound = "Blow";
    static constexpr const char* recordingStopSound = "Glass";

    /// `enabled` is asked at every cue; an empty `playSound` plays through the desktop's event sounds.
    explicit SoundEffectPlayer(std::function<bool()> enabled, PlaySound playSound = {});

    void playRecordingStart() const;
    void playRecordingStop() const;

    /// The desktop event sound of a cue name ("Blow" -> "message-new-instant", "Glass" -> "complete").
    static std::optional<std::string> eventSoundId(const std::string& name);
    /// Plays the cue's event sound through the sound server and returns at once; an unknown name, or
    /// no sound server, plays nothing and reports nothing.
    static void playDesktopSound(const std::string& name);
    /// Plays an event sound and calls `finished` (on libcanberra's thread) with whether it played to the end.
    static void playEventSound(const std::string& eventId, std::function<void(bool)> finished);

private:
    std::function<bool()> enabled_;
    PlaySound playSound_;
};

}  // namespace sorvano
