/*
 * These tests check that the sound player asks its enabled switch at every cue, that it maps cue
 * names to desktop event sound ids, and that both cues can be heard on a live sound server. The
 * last test records from the server's microphone while a cue plays, then checks the loudest sample
 * it captured.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>

#include "Audio/PulseAudioSource.hpp"
#include "PulseTestServer.hpp"
#include "Services/SoundEffectPlayer.hpp"

namespace sorvano {
namespace {

TEST(SoundEffectPlayer, CuesFollowTheEnabledSwitchAskedAtEveryCue) {
    bool enabled = false;
    std::vector<std::string> played;
    // The switch lambda reads `enabled` by reference, so changing it later affects the next cue
    // without building a new player.
    SoundEffectPlayer player([&] { return enabled; }, [&](const std::string& name) { played.push_back(name); });
    player.playRecordingStart();
    player.playRecordingStop();
    EXPECT_TRUE(played.empty());
    enabled = true;
    player.playRecordingStart();
    player.playRecordingStop();
    // The start cue plays "Blow" and the stop cue plays "Glass", recorded in call order.
    EXPECT_EQ(played, (std::vector<std::string>{"Blow", "Glass"}));
}

TEST(SoundEffectPlayer, CueNamesMapToDesktopEventSoundsAndUnknownNamesPlayNothing) {
    EXPECT_EQ(SoundEffectPlayer::eventSoundId("Blow"), "message-new-instant");
    EXPECT_EQ(SoundEffectPlayer::eventSoundId("Glass"), "complete");
    EXPECT_EQ(SoundEffectPlayer::eventSoundId("Ping"), std::nullopt);
    // The lookup is case-sensitive, so the lower-case name gets no id.
    EXPECT_EQ(SoundEffectPlayer::eventSoundId("blow"), std::nullopt);
    SoundEffectPlayer::playDesktopSound("Ping");  // nothing to play, nothing reported
}

// The cues go to the sound server the client library finds by itself: this process's own.
TEST(SoundEffectPlayer, BothCuesAreHeardOnTheSoundServer) {
    test::PulseTestServer server(test::servingThisProcess);
    SORVANO_REQUIRE_PULSE(server);
    for (const char* cue : {SoundEffectPlayer::recordingStartSound, SoundEffectPlayer::recordingStopSound}) {
        SCOPED_TRACE(cue);
        // The test microphone records what is played into the server's only output.
        PulseAudioSource microphone{std::string(test::PulseTestServer::microphoneName)};
        std::mutex mutex;
        float peak = 0;
        // The same mutex guards `peak` here and at the final read, so the value read there
        // includes the tap's last write.
        microphone.installTap(512, [&](CapturedAudioBuffer&& buffer) {
            std::lock_guard lock(mutex);
            for (float sample : monoSamples(buffer)) peak = std::max(peak, std::fabs(sample));
        });
        microphone.start();
        std::promise<bool> finished;
        // Dereferencing the optional assumes that `eventSoundId` has an id for each cue constant.
        SoundEffectPlayer::playEventSound(*SoundEffectPlayer::eventSoundId(cue),
                                          [&](bool played) { finished.set_value(played); });
        // `get()` blocks until the completion callback has set the promise.
        EXPECT_TRUE(finished.get_future().get());
        microphone.stop();
        microphone.removeTap();
        std::lock_guard lock(mutex);
        // A peak above 0.01 tells a played cue apart from silence.
        EXPECT_GT(peak, 0.01f);
    }
}

}  // namespace
}  // namespace sorvano
