#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "Audio/AudioLevelMeter.hpp"
#include "Audio/WaveFileLoader.hpp"
#include "PulseTestServer.hpp"

using namespace sorvano;
using namespace sorvano::test;

namespace {

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string recordTool() { return (buildDir() / "bin" / "sorvano-record").string(); }

}  // namespace

TEST(RecordTool, RecordsWhatThePrivateServerPlays) {
    const fs::path speech = pocketsphinxData() / "librivox" / "sense_and_sensibility_01_austen_64kb-0930.wav";
    if (!fs::exists(speech)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    PulseTestServer server;
    if (!server.available()) GTEST_SKIP() << server.unavailableReason();
    TempDir dir;
    const fs::path out = dir / "recorded.wav";
    // Record five seconds while the 3.3 s sentence plays into the server's sink.
    const std::string command = "PULSE_SERVER=" + server.serverAddress() + " " + recordTool() + " --seconds 5 " +
                                out.string() + " > " + (dir / "log.txt").string() + " 2>&1 & recorder=$!; " +
                                "sleep 0.5; paplay -s " + server.serverAddress() + " -d " +
                                PulseTestServer::sinkName + " " + speech.string() + "; wait $recorder";
    ASSERT_EQ(runCommand(command), 0) << readText(dir / "log.txt");
    const std::string log = readText(dir / "log.txt");
    EXPECT_NE(log.find("wrote " + out.string()), std::string::npos) << log;
    EXPECT_NE(log.find("[#"), std::string::npos) << "the level meter showed nothing loud: " << log;

    // A null sink with nothing playing is not paced in real time, so only the played part is sure to be there.
    const SampleArray recorded = WaveFileLoader::loadMono16kFloat(out.string());
    const SampleArray played = WaveFileLoader::loadMono16kFloat(speech.string());
    EXPECT_GE(recorded.size(), played.size() * 9 / 10);
    EXPECT_LE(recorded.size(), size_t(16000 * 5.3));
    EXPECT_GT(AudioLevelMeter{}.rms(recorded), AudioLevelMeter{}.rms(played) / 3);
}

TEST(RecordTool, SaysWhenThereIsNoSoundServer) {
    TempDir dir;
    const std::string command = "PULSE_SERVER=unix:" + (dir / "none").string() + " " + recordTool() +
                                " --seconds 1 " + (dir / "x.wav").string() + " > " + (dir / "log.txt").string() +
                                " 2>&1";
    EXPECT_EQ(runCommand(command), 1);
    EXPECT_NE(readText(dir / "log.txt").find("sorvano-record: Unable to connect to the sound server"),
              std::string::npos)
        << readText(dir / "log.txt");
    EXPECT_FALSE(fs::exists(dir / "x.wav"));
}

TEST(RecordTool, ChecksItsOutputAndLimitsBeforeRecording) {
    TempDir dir;
    // No sound server is reachable: only a check made before recording can explain these.
    const std::string noServer = "PULSE_SERVER=unix:" + (dir / "none").string() + " " + recordTool();
    struct Case {
        std::string arguments;
        int status;
        std::string says;
    };
    for (const auto& c : std::vector<Case>{
             {"--seconds 1 " + (dir / "missing" / "x.wav").string(), 1, "unable to write " + (dir / "missing" / "x.wav").string()},
             {"--seconds 1 " + dir.path().string(), 1, "unable to write " + dir.path().string()},
             {"--seconds 86401 " + (dir / "x.wav").string(), 2, "at most 86400 (24 hours)"},
         }) {
        EXPECT_EQ(runCommand(noServer + " " + c.arguments + " > " + (dir / "log.txt").string() + " 2>&1"), c.status)
            << c.arguments;
        EXPECT_NE(readText(dir / "log.txt").find(c.says), std::string::npos) << readText(dir / "log.txt");
    }
    EXPECT_FALSE(fs::exists(dir / "x.wav"));
}
