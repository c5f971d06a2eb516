/*
 * Runs the built sorvano-record program through a shell and judges it only by its exit status, its
 * log and the files it leaves. PULSE_SERVER either points it at a private PulseTestServer or at a
 * socket path where nothing listens. Failures exit with 1, argument limits exit with 2, and each
 * check that needs no server must report before any connection is tried. A recording is written
 * with mode 0600, and a failed one leaves the earlier file's bytes, mode and neighbours as they
 * were.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "Audio/AudioLevelMeter.hpp"
#include "Audio/WaveFileLoader.hpp"
#include "PulseTestServer.hpp"

using namespace sorvano;
using namespace sorvano::test;

namespace {

// Reads a whole file as text; a file that cannot be opened gives an empty string, which keeps the
// failure messages below printable.
std::string readText(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The tool is expected at bin/sorvano-record under the build directory.
std::string recordTool() { return (buildDir() / "bin" / "sorvano-record").string(); }

}  // namespace

TEST(RecordTool, RecordsWhatThePrivateServerPlays) {
    const fs::path speech = pocketsphinxData() / "librivox" / "sense_and_sensibility_01_austen_64kb-0930.wav";
    if (!fs::exists(speech)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    PulseTestServer server;
    if (!server.available()) GTEST_SKIP() << server.unavailableReason();
    TempDir dir;
    const fs::path out = dir / "recorded.wav";
    // Record five seconds while the 3.3 s sentence plays into the server's sink, played once the
    // recorder's stream is there (a busy machine may take seconds to start it).
    const std::string command =
        "PULSE_SERVER=" + server.serverAddress() + " " + recordTool() + " --seconds 5 " + out.string() + " > " +
        (dir / "log.txt").string() + " 2>&1 & recorder=$!; " + "while kill -0 $recorder 2>/dev/null && ! pactl -s " +
        server.serverAddress() + " list short source-outputs | grep -q protocol-native; do sleep 0.05; done; " +
        "paplay -s " + server.serverAddress() + " -d " + PulseTestServer::sinkName + " " + speech.string() +
        "; wait $recorder";
    // The shell starts the recorder in the background and polls pactl until it has a
    // protocol-native source output, or until it has exited. Only then does paplay send the
    // sentence to the test sink. The final wait makes the recorder's own status the command's
    // status, so 0 means the recorder succeeded.
    ASSERT_EQ(runCommand(command), 0) << readText(dir / "log.txt");
    const std::string log = readText(dir / "log.txt");
    // On success the log names the written path after "wrote ".
    EXPECT_NE(log.find("wrote " + out.string()), std::string::npos) << log;
    // "[#" only appears when the meter drew a loud bar while recording.
    EXPECT_NE(log.find("[#"), std::string::npos) << "the level meter showed nothing loud: " << log;

    // A null sink with nothing playing is not paced in real time, so only the played part is sure to be there.
    const SampleArray recorded = WaveFileLoader::loadMono16kFloat(out.string());
    const SampleArray played = WaveFileLoader::loadMono16kFloat(speech.string());
    // At least 90% of the played sentence's length must be in the recording.
    EXPECT_GE(recorded.size(), played.size() * 9 / 10);
    // At most 5.3 s at 16 kHz, which is 84800 samples: the five requested seconds plus a small
    // margin.
    EXPECT_LE(recorded.size(), size_t(16000 * 5.3));
    // The recorded level must be at least a third of the original's RMS.
    EXPECT_GT(AudioLevelMeter{}.rms(recorded), AudioLevelMeter{}.rms(played) / 3);
    EXPECT_EQ(fileMode(out), 0600u) << "a recording of the user's voice is private";
}

TEST(RecordTool, SaysWhenThereIsNoSoundServer) {
    TempDir dir;
    const std::string command = "PULSE_SERVER=unix:" + (dir / "none").string() + " " + recordTool() +
                                " --seconds 1 " + (dir / "x.wav").string() + " > " + (dir / "log.txt").string() +
                                " 2>&1";
    // Exit status 1 and a message prefixed with the tool's name.
    EXPECT_EQ(runCommand(command), 1);
    EXPECT_NE(readText(dir / "log.txt").find("sorvano-record: Unable to connect to the sound server"),
              std::string::npos)
        << readText(dir / "log.txt");
    // A failed connection must not create the output file.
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
        // With no server reachable, each case fails before recording. A missing parent directory
        // and a directory given as output exit with 1; 86401 seconds, one more than 24 hours, is
        // an argument error and exits with 2.
        EXPECT_EQ(runCommand(noServer + " " + c.arguments + " > " + (dir / "log.txt").string() + " 2>&1"), c.status)
            << c.arguments;
        EXPECT_NE(readText(dir / "log.txt").find(c.says), std::string::npos) << readText(dir / "log.txt");
    }
    // None of the three cases may leave x.wav behind.
    EXPECT_FALSE(fs::exists(dir / "x.wav"));
}

// A recording that fails leaves the file it would have replaced as it was, and only a regular file is
// ever replaced: a pipe would hang the tool, a device would swallow the recording.
TEST(RecordTool, AFailedRecordingLeavesTheOldFileAndOnlyFilesAreReplaced) {
    TempDir dir;
    const fs::path old = dir / "old.wav";
    const std::string oldBytes = "RIFF an earlier recording the user kept";
    { std::ofstream(old, std::ios::binary) << oldBytes; }
    // Mode 0644 is set so the check at the end can tell whether the file was replaced with a
    // recording's 0600.
    fs::permissions(old, fs::perms(0644));
    // A named pipe and a symlink to /dev/null stand in for outputs that are not regular files.
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0644), 0);
    fs::create_symlink("/dev/null", dir / "device.wav");
    auto record = [&](const std::string& server, const std::string& arguments) {
        return runCommand("PULSE_SERVER=" + server + " " + recordTool() + " --seconds 1 " + arguments + " > " +
                          (dir / "log.txt").string() + " 2>&1");
    };
    const std::string noServer = "unix:" + (dir / "none").string();
    // With no server the old file is the target; the run must fail and leave it alone.
    EXPECT_EQ(record(noServer, old.string()), 1) << readText(dir / "log.txt");
    for (const char* name : {"pipe.wav", "device.wav"}) {
        EXPECT_EQ(record(noServer, (dir / name).string()), 1) << name;
        // Pipe and device targets are refused by name before any connection is tried.
        EXPECT_NE(readText(dir / "log.txt").find("not a regular file"), std::string::npos) << readText(dir / "log.txt");
    }
    PulseTestServer server;
    if (server.available()) {
        // With a live server, the failure comes from a missing source rather than a missing
        // server.
        EXPECT_EQ(record(server.serverAddress(), "--source no.such.source " + old.string()), 1);
        EXPECT_NE(readText(dir / "log.txt").find("sorvano-record:"), std::string::npos) << readText(dir / "log.txt");
    }
    // The old bytes and mode survive every failed run.
    EXPECT_EQ(readText(old), oldBytes);
    EXPECT_EQ(fileMode(old), 0644u);
    EXPECT_TRUE(fs::is_fifo(dir / "pipe.wav"));
    EXPECT_TRUE(fs::is_symlink(dir / "device.wav"));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    // Four entries: old.wav, pipe.wav, device.wav and log.txt. Any more would be a left-over
    // temporary file.
    EXPECT_EQ(entries, 4u) << "no temporary file is left behind";
}
