/*
 * Runs the fixture script with the system Python, redirecting its span list to a text file beside
 * the WAV, then reads that list back.
 */
#include "PausedSpeech.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace sorvano::test {

std::vector<SpeechSpan> makePausedSpeech(const fs::path& wav, double pauseSeconds) {
    const fs::path spans = wav.parent_path() / (wav.stem().string() + "-spans.txt");
    const int status = runCommand(systemPython() + " " + (fixturesDir() / "make_paused_speech.py").string() + " " +
                                  wav.string() + " " + std::to_string(pauseSeconds) + " > " + spans.string());
    EXPECT_EQ(status, 0) << "make_paused_speech.py failed";
    std::vector<SpeechSpan> result;
    std::ifstream in(spans);
    // Reads start and end pairs until one fails to parse, so a script that failed gives fewer
    // spans or none.
    for (SpeechSpan span; in >> span.start >> span.end;) result.push_back(span);
    return result;
}

}  // namespace sorvano::test
