// Records from the default PulseAudio source (or a named one) through the capture service and writes
// the 16 kHz mono float recording as a WAV file, showing the input level as it goes.

#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "Audio/AudioCaptureService.hpp"
#include "Audio/PulseAudioSource.hpp"
#include "Shared/Files.hpp"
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

/// The output file, opened before recording starts and written as the audio arrives, so a long
/// recording never waits in memory and a bad path is known at once. It goes to a private file beside
/// the output and takes the output's place only once the recording is complete: a recording that fails
/// leaves an existing file as it was. Only a regular file (or nothing yet) is replaced.
class WaveWriter {
public:
    explicit WaveWriter(const std::string& path) {
        try {
            replacement_ = std::make_unique<ReplacementFile>(path, std::filesystem::perms(0600));
        } catch (const std::exception& error) {
            error_ = error.what();
            return;
        }
        SF_INFO info{};
        info.samplerate = 16000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        file_ = sf_open_fd(replacement_->descriptor(), SFM_WRITE, &info, SF_FALSE);
        if (!file_) error_ = sf_strerror(nullptr);
    }
    ~WaveWriter() {
        if (file_) sf_close(file_);
    }
    bool opened() const { return file_ != nullptr; }
    void write(const SampleArray& samples) {
        std::lock_guard lock(mutex_);
        if (!file_ || !error_.empty() || samples.empty()) return;
        if (sf_writef_float(file_, samples.data(), static_cast<sf_count_t>(samples.size())) !=
            static_cast<sf_count_t>(samples.size()))
            error_ = sf_strerror(file_);
        written_ += samples.size();
    }
    /// Finishes the header and puts the file in place; false with error() when anything failed.
    bool close() {
        std::lock_guard lock(mutex_);
        if (file_ && sf_close(file_) != 0 && error_.empty()) error_ = "the file could not be completed";
        file_ = nullptr;
        if (error_.empty() && replacement_) {
            try {
                replacement_->commit();
            } catch (const std::exception& error) {
                error_ = error.what();
            }
        }
        replacement_.reset();
        return error_.empty();
    }
    /// Drops what was written: the output stays as it was.
    void discard() {
        std::lock_guard lock(mutex_);
        if (file_) sf_close(file_);
        file_ = nullptr;
        replacement_.reset();
    }
    const std::string& error() const { return error_; }
    size_t written() const { return written_; }

private:
    std::mutex mutex_;
    std::unique_ptr<ReplacementFile> replacement_;
    SNDFILE* file_ = nullptr;
    std::string error_;
    size_t written_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const ToolOptions options =
        ToolOptions::parseCommandLine(argc, argv, "sorvano-record", {"verbose"}, {"seconds", "source"}, 1, printUsage);
    double seconds = 0;
    try {
        seconds = options.number("seconds").value_or(0);
        if (!(seconds > 0)) throw ToolUsageError("--seconds needs a positive number of seconds");
        if (seconds > 24 * 3600) throw ToolUsageError("--seconds can be at most 86400 (24 hours)");
    } catch (const ToolUsageError& e) {
        ToolOptions::usageFailure("sorvano-record", e.what(), printUsage);
    }
    if (!options.flag("verbose")) Log::setSink([](LogLevel, std::string_view, std::string_view) {});
    const std::string out = options.positionals()[0];

    WaveWriter writer(out);
    if (!writer.opened()) {
        std::fprintf(stderr, "sorvano-record: unable to write %s: %s\n", out.c_str(), writer.error().c_str());
        return 1;
    }

    auto executor = std::make_shared<ManualExecutor>();
    AudioCaptureService capture(512, executor, std::make_unique<PulseAudioSource>(options.value("source")));
    capture.setKeepsWholeCapture(false);
    capture.setOnAudioChunk([&writer](const AudioChunk& chunk) { writer.write(chunk.samples); });
    float level = 0;
    capture.onAudioLevelChange = [&](float value) { level = value; };
    try {
        capture.startCapture();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sorvano-record: %s\n", e.what());
        writer.discard();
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
    writer.write(capture.stopCapture());  // what was not handed out in whole chunks
    executor->pump();
    if (terminal) std::printf("\n");

    if (!writer.close()) {
        std::fprintf(stderr, "sorvano-record: unable to write %s: %s\n", out.c_str(), writer.error().c_str());
        return 1;
    }
    std::printf("wrote %s: %.2f s (%zu samples at 16 kHz)\n", out.c_str(), double(writer.written()) / 16000.0,
                writer.written());
    return 0;
}
