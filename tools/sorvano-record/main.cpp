// Records from the default PulseAudio source (or a named one) through the capture service and writes
// the 16 kHz mono float recording as a WAV file, showing the input level as it goes.

#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "Audio/AudioCaptureService.hpp"
#include "Audio/PulseAudioSource.hpp"
#include "Shared/Logger.hpp"
#include "ToolOptions.hpp"

using namespace sorvano;

namespace {

void printUsage() {
    std::fprintf(stderr,
                 "usage: sorvano-record --seconds N [--source NAME] OUT.wav\n"
                 "Records N seconds from the default PulseAudio source (or NAME) as 16 kHz mono float WAV.\n");
}

std::string meter(float level) {
    const int width = 30;
    const int filled = static_cast<int>(std::lround(level * width));
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '-');
    return bar;
}

bool writeWave(const std::string& path, const SampleArray& samples, std::string& error) {
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        error = sf_strerror(nullptr);
        return false;
    }
    const sf_count_t written = sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    const bool ok = written == static_cast<sf_count_t>(samples.size());
    if (!ok) error = sf_strerror(file);
    sf_close(file);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const ToolOptions options =
        ToolOptions::parseCommandLine(argc, argv, "sorvano-record", {"verbose"}, {"seconds", "source"}, 1, printUsage);
    double seconds = 0;
    try {
        seconds = options.number("seconds").value_or(0);
        if (!(seconds > 0) || seconds > 24 * 3600) throw ToolUsageError("--seconds needs a positive number of seconds");
    } catch (const ToolUsageError& e) {
        ToolOptions::usageFailure("sorvano-record", e.what(), printUsage);
    }
    if (!options.flag("verbose")) Log::setSink([](LogLevel, std::string_view, std::string_view) {});
    const std::string out = options.positionals()[0];

    auto executor = std::make_shared<ManualExecutor>();
    AudioCaptureService capture(512, executor, std::make_unique<PulseAudioSource>(options.value("source")));
    float level = 0;
    capture.onAudioLevelChange = [&](float value) { level = value; };
    try {
        capture.startCapture();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sorvano-record: %s\n", e.what());
        return 1;
    }

    const bool terminal = ::isatty(STDOUT_FILENO);
    const auto begin = std::chrono::steady_clock::now();
    auto lastLine = begin - std::chrono::seconds(1);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        executor->pump();
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - begin).count();
        if (elapsed >= seconds) break;
        if (terminal) {
            std::printf("\r%6.1f s [%s]", elapsed, meter(level).c_str());
            std::fflush(stdout);
        } else if (now - lastLine >= std::chrono::milliseconds(500)) {
            std::printf("%6.1f s [%s]\n", elapsed, meter(level).c_str());
            lastLine = now;
        }
    }
    const SampleArray recording = capture.stopCapture();
    executor->pump();
    if (terminal) std::printf("\n");

    std::string error;
    if (!writeWave(out, recording, error)) {
        std::fprintf(stderr, "sorvano-record: unable to write %s: %s\n", out.c_str(), error.c_str());
        return 1;
    }
    std::printf("wrote %s: %.2f s (%zu samples at 16 kHz)\n", out.c_str(), double(recording.size()) / 16000.0,
                recording.size());
    return 0;
}
