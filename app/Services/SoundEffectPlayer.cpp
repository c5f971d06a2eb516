#include "Services/SoundEffectPlayer.hpp"

#include <canberra.h>

#include <mutex>

#include "Shared/Logger.hpp"
#include "Shared/SerialQueue.hpp"

namespace sorvano {
namespace {

/// One libcanberra context for the process: it keeps the connection to the sound server, and a cue
/// must outlive the call that started it.
ca_context* sharedContext() {
    static std::once_flag once;
    static ca_context* context = nullptr;
    std::call_once(once, [] {
        if (ca_context_create(&context) != CA_SUCCESS) {
            context = nullptr;
            return;
        }
        ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Sorvano", CA_PROP_APPLICATION_ID,
                                "com.sorvano.Sorvano", nullptr);
    });
    return context;
}

void finishedPlaying(ca_context*, uint32_t, int code, void* data) {
    auto* finished = static_cast<std::function<void(bool)>*>(data);
    (*finished)(code == CA_SUCCESS);
    delete finished;
}

}  // namespace

SoundEffectPlayer::SoundEffectPlayer(std::function<bool()> enabled, PlaySound playSound)
    : enabled_(std::move(enabled)), playSound_(playSound ? std::move(playSound) : PlaySound(playDesktopSound)) {}

void SoundEffectPlayer::playRecordingStart() const {
    if (enabled_ && enabled_()) playSound_(recordingStartSound);
}

void SoundEffectPlayer::playRecordingStop() const {
    if (enabled_ && enabled_()) playSound_(recordingStopSound);
}

std::optional<std::string> SoundEffectPlayer::eventSoundId(const std::string& name) {
    if (name == recordingStartSound) return "message-new-instant";
    if (name == recordingStopSound) return "complete";
    return std::nullopt;
}

void SoundEffectPlayer::playDesktopSound(const std::string& name) {
    const auto id = eventSoundId(name);
    if (!id) return;
    // Starting a cue waits on the sound server (connecting, looking the sample up): the press that
    // asked for it must not. One queue keeps the cues in the order they were asked for; it lives as
    // long as the process, like the libcanberra context it feeds.
    static SerialQueue* const cues = new SerialQueue("com.sorvano.sound.cues");
    cues->async([eventId = *id] { playEventSound(eventId, {}); });
}

void SoundEffectPlayer::playEventSound(const std::string& eventId, std::function<void(bool)> finished) {
    ca_context* context = sharedContext();
    if (!context) {
        if (finished) finished(false);
        return;
    }
    ca_proplist* properties = nullptr;
    if (ca_proplist_create(&properties) != CA_SUCCESS) {
        if (finished) finished(false);
        return;
    }
    ca_proplist_sets(properties, CA_PROP_EVENT_ID, eventId.c_str());
    ca_proplist_sets(properties, CA_PROP_EVENT_DESCRIPTION, "Dictation cue");
    auto* callback = new std::function<void(bool)>(finished ? std::move(finished) : [](bool) {});
    const int result = ca_context_play_full(context, 0, properties, &finishedPlaying, callback);
    ca_proplist_destroy(properties);
    if (result != CA_SUCCESS) {
        // libcanberra calls back only for a cue it started.
        Log::debug(std::string("Cue not played: ") + ca_strerror(result));
        (*callback)(false);
        delete callback;
    }
}

}  // namespace sorvano
