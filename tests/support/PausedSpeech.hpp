#pragma once
// Phrases spoken by espeak-ng with known pauses between them (tests/fixtures/make_paused_speech.py).

#include <vector>

#include "TestSupport.hpp"

namespace sorvano::test {

struct SpeechSpan {
    double start = 0;  // seconds into the file
    double end = 0;
};

/// Writes the 16 kHz mono WAV and returns where each phrase's own sound begins and ends. The same
/// pause follows every phrase, the last one included.
std::vector<SpeechSpan> makePausedSpeech(const fs::path& wav, double pauseSeconds);

}  // namespace sorvano::test
