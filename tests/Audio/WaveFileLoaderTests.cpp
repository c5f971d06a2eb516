/*
 * Exercises WaveFileLoader::loadMono16kFloat, which turns any audio file or pipe into 16 kHz mono
 * floats. The inputs are files written with libsndfile in many formats, header fields patched to
 * claim more data than they hold, named pipes fed by writer threads, directories and devices. The
 * tests check sample counts after conversion, levels after averaging channels, and bit-exact
 * results when no conversion is needed. Failures must be AudioFileError with the openFailed or
 * readFailed case and the user's full path in the text. The error codes and texts of
 * WaveFileLoaderError are also pinned.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "Audio/WaveFileLoader.hpp"
#include "Shared/Logger.hpp"
#include "TestSupport.hpp"

using namespace sorvano;
using namespace sorvano::test;

namespace {

// Writes interleaved float samples in any format libsndfile can write.
void writeAudio(const fs::path& path, int format, int rate, int channels, const std::vector<float>& interleaved) {
    // Zero-initialises the SF_INFO so that fields left unset are zero, not garbage.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // An ASSERT inside a void helper only returns from the helper; the calling test goes on and
    // fails later on the missing file.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // libsndfile counts frames, so the value count is divided by the channel count.
    sf_writef_float(file, interleaved.data(), sf_count_t(interleaved.size() / size_t(channels)));
    // Closing finishes the header with the final sizes.
    sf_close(file);
}

// A 300 Hz sine with the given amplitude on each channel. For example, 44100 Hz for 1.5 s gives
// 66150 frames, which is 132300 floats.
std::vector<float> stereoSine(int rate, double seconds, double leftAmplitude, double rightAmplitude) {
    const size_t frames = size_t(rate * seconds);
    std::vector<float> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double s = std::sin(2 * M_PI * 300 * double(i) / rate);
        out[2 * i] = float(leftAmplitude * s);
        out[2 * i + 1] = float(rightAmplitude * s);
    }
    return out;
}

// The peak absolute value, leaving out `skip` samples at each end so the edges of the converted
// signal do not count. With 400 samples or fewer the loop never runs and the result is 0.
float peak(const SampleArray& samples, size_t skip = 200) {
    float p = 0;
    for (size_t i = skip; i + skip < samples.size(); ++i) p = std::max(p, std::fabs(samples[i]));
    return p;
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(WaveFileLoader, ReadsCommonFormatsAsSixteenKilohertzMono) {
    TempDir dir;
    struct Case {
        const char* name;
        int format;
        int rate;
        int channels;
    };
    const Case cases[] = {
        {"pcm16-44k-stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2},
        {"float-48k-stereo.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2},
        {"pcm24-96k-stereo.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000, 2},
        {"vorbis-22k-stereo.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 2},
        {"ulaw-8k-stereo.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 8000, 2},
        {"pcm16-16k-stereo.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16000, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeAudio(dir / c.name, c.format, c.rate, c.channels, stereoSine(c.rate, 1.5, 0.6, 0.6));
        const SampleArray samples = WaveFileLoader::loadMono16kFloat((dir / c.name).string());
        EXPECT_NEAR(double(samples.size()), 24000, 3);
        EXPECT_NEAR(peak(samples), 0.6, 0.05);
    }
}

TEST(WaveFileLoader, AveragesChannelsAndKeepsSixteenKilohertzAudioUntouched) {
    TempDir dir;
    writeAudio(dir / "left-only.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, stereoSine(44100, 1, 0.8, 0));
    // Averaging 0.8 on the left with 0 on the right gives a peak of 0.4.
    EXPECT_NEAR(peak(WaveFileLoader::loadMono16kFloat((dir / "left-only.wav").string())), 0.4, 0.02);

    const std::vector<float> mono = {0.5f, -0.25f, 0.125f, 0.0f};
    writeAudio(dir / "mono.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, mono);
    // Mono float at 16 kHz comes back bit for bit equal: nothing is resampled or rescaled.
    EXPECT_EQ(WaveFileLoader::loadMono16kFloat((dir / "mono.wav").string()), mono);
}

TEST(WaveFileLoader, ReadsRealSpeech) {
    const fs::path speech = pocketsphinxData() / "librivox" / "sense_and_sensibility_01_austen_64kb-0880.wav";
    if (!fs::exists(speech)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    const SampleArray samples = WaveFileLoader::loadMono16kFloat(speech.string());
    // 47840 samples is just under 3 s at 16 kHz.
    EXPECT_EQ(samples.size(), 47840u);
    EXPECT_GT(peak(samples), 0.1);
}

TEST(WaveFileLoader, EmptyAudioIsNotAnError) {
    TempDir dir;
    writeAudio(dir / "no-frames.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, {});
    // A file with zero frames loads as an empty array without an exception.
    EXPECT_TRUE(WaveFileLoader::loadMono16kFloat((dir / "no-frames.wav").string()).empty());
}

TEST(WaveFileLoader, BadFilesGiveClearErrors) {
    TempDir dir;
    writeAudio(dir / "good.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, std::vector<float>(16000, 0.25f));
    writeAudio(dir / "good.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1, stereoSine(16000, 1, 0.5, 0.5));
    const std::string wave = readBytes(dir / "good.wav");
    const std::string flac = readBytes(dir / "good.flac");
    writeBytes(dir / "zero-bytes.wav", "");
    writeBytes(dir / "text.wav", "this is not audio at all, just some words in a file\n");
    // 30 bytes stop inside the header, before the data chunk starts.
    writeBytes(dir / "header-cut.wav", wave.substr(0, 30));
    // Half of the file keeps a header whose data size is now larger than the bytes that follow it.
    writeBytes(dir / "data-cut.wav", wave.substr(0, wave.size() / 2));
    writeBytes(dir / "data-cut.flac", flac.substr(0, flac.size() / 3));

    struct Case {
        const char* name;
        AudioFileError::Case expected;
        const char* mentions;
    };
    // The mentions ending in a double quote check that the path is quoted in the message as the
    // user gave it.
    const Case cases[] = {
        {"missing.wav", AudioFileError::Case::openFailed, "No such file"},
        {"zero-bytes.wav", AudioFileError::Case::openFailed, "/zero-bytes.wav\""},
        {"text.wav", AudioFileError::Case::openFailed, "/text.wav\""},
        {"header-cut.wav", AudioFileError::Case::openFailed, "/header-cut.wav\""},
        {"data-cut.wav", AudioFileError::Case::readFailed, "cut off"},
        {"data-cut.flac", AudioFileError::Case::readFailed, "/data-cut.flac\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            WaveFileLoader::loadMono16kFloat((dir / c.name).string());
            ADD_FAILURE() << "loaded without an error";
        } catch (const AudioFileError& e) {
            EXPECT_EQ(e.which(), c.expected) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
            // The path as the user gave it, not only the file's name.
            EXPECT_NE(std::string(e.what()).find((dir / c.name).string()), std::string::npos) << e.what();
            // Every AudioFileError reports the "AudioFile" domain.
            EXPECT_EQ(e.errorDomain(), "AudioFile");
        }
    }
    // The bad files are left as they were.
    EXPECT_EQ(readBytes(dir / "good.wav"), wave);
}

// Sets the 32-bit field at `offset` (little- or big-endian) of a file's bytes.
std::string patched32(std::string bytes, size_t offset, uint32_t value, bool bigEndian = false) {
    // Byte i takes bits 8i to 8i+7 for little-endian, or the bytes from the top down for
    // big-endian. For example, 0x7fffffff big-endian becomes 7f ff ff ff.
    for (int i = 0; i < 4; ++i) bytes[offset + size_t(i)] = char(value >> (bigEndian ? 24 - 8 * i : 8 * i));
    return bytes;
}

TEST(WaveFileLoader, HostileFilesPipesAndFoldersFailClearly) {
    TempDir dir;
    writeAudio(dir / "good.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, std::vector<float>(1600, 0.25f));
    writeAudio(dir / "good.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 16000, 1, std::vector<float>(1600, 0.25f));
    writeAudio(dir / "one-hertz.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 1, std::vector<float>(4, 0.25f));
    const std::string wave = readBytes(dir / "good.wav");
    // This checks that the data tag sits at 36, which puts the data size at 40 in the patches
    // below.
    ASSERT_EQ(wave.substr(36, 4), "data");
    // The AU data size field sits at offset 8, big-endian.
    writeBytes(dir / "au-claims-2gb.au", patched32(readBytes(dir / "good.au"), 8, 0x7fffffffu, true));
    fs::create_directory(dir / "folder.wav");
    fs::create_symlink("/dev/zero", dir / "zeros.wav");
    ASSERT_EQ(::mkfifo((dir / "silent-pipe.wav").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "lying-pipe.wav").c_str(), 0600), 0);
    // A writer that sends a short file whose header claims 2 GB of audio.
    std::thread writer([&] {
        std::ofstream(dir / "lying-pipe.wav", std::ios::binary) << patched32(wave, 40, 0x7fffff00u);
    });

    struct Case {
        const char* name;
        AudioFileError::Case expected;
        const char* mentions;
    };
    // Directories, devices and a pipe nobody writes to fail at open; headers that promise more
    // than arrives fail at read. A 1 Hz rate opens but is refused when it is converted.
    const Case cases[] = {
        {"folder.wav", AudioFileError::Case::openFailed, "it is a directory"},
        {"zeros.wav", AudioFileError::Case::openFailed, "it is a device"},
        {"silent-pipe.wav", AudioFileError::Case::openFailed, "nothing was written to the pipe"},
        {"lying-pipe.wav", AudioFileError::Case::readFailed, "cut off"},
        {"au-claims-2gb.au", AudioFileError::Case::readFailed, "cut off"},
        {"one-hertz.wav", AudioFileError::Case::readFailed, "sample rate of 1 Hz cannot be converted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The 200 ms argument bounds how long the loader waits on the silent pipe before
            // reporting that nothing was written.
            WaveFileLoader::loadMono16kFloat((dir / c.name).string(), std::chrono::milliseconds(200));
            ADD_FAILURE() << "loaded without an error";
        } catch (const AudioFileError& e) {
            EXPECT_EQ(e.which(), c.expected) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find((dir / c.name).string()), std::string::npos) << e.what();
        }
    }
    writer.join();
}

// Feeds bytes to the loader through a named pipe, as a program writing into a pipe would.
SampleArray loadThroughPipe(const fs::path& pipe, const std::string& bytes) {
    // The pipe is created only if it is absent, so a path can be fed again.
    if (!fs::exists(pipe) && ::mkfifo(pipe.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // A loader that stops reading early leaves the writer with a broken pipe, not a dead test.
    ::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] { std::ofstream(pipe, std::ios::binary) << bytes; });
    // Joins the writer on every way out, including when the loader throws. Destroying a joinable
    // std::thread would terminate the process.
    struct Join {
        std::thread& thread;
        ~Join() { thread.join(); }
    } join{writer};
    return WaveFileLoader::loadMono16kFloat(pipe.string());
}

// What sox writes into a pipe, where it cannot go back to fill in the length: AU says "unknown size",
// WAV carries a placeholder. Both are read to their end, from a file and from a pipe; a stated length
// that the data does not reach is a cut-off file, also from a pipe.
TEST(WaveFileLoader, StreamsOfUnknownLengthReadToTheirEndAndShortStatedOnesAreCutOff) {
    TempDir dir;
    // Two seconds at 16 kHz is the 32000 samples checked next.
    ASSERT_EQ(runCommand("sox -n -r 16000 -c 1 -b 16 '" + (dir / "tone.wav").string() + "' synth 2 sine 440"), 0);
    const SampleArray tone = WaveFileLoader::loadMono16kFloat((dir / "tone.wav").string());
    ASSERT_EQ(tone.size(), 32000u);
    for (const char* type : {"au", "wav"}) {
        SCOPED_TRACE(type);
        const fs::path streamed = dir / (std::string("streamed.") + type);
        // Raw samples in, so that sox does not know the length either.
        ASSERT_EQ(runCommand("sox '" + (dir / "tone.wav").string() + "' -t raw - | sox -t raw -r 16000 -c 1 -b 16 "
                             "-e signed - -t " + type + " - 2>/dev/null | cat > '" + streamed.string() + "'"),
                  0);
        // The stream must load exactly as the seekable original does, both from the file and
        // through a pipe.
        EXPECT_EQ(WaveFileLoader::loadMono16kFloat(streamed.string()), tone);
        EXPECT_EQ(loadThroughPipe(dir / (std::string("pipe.") + type), readBytes(streamed)), tone);
    }

    // 3200 bytes of audio under headers stating more.
    writeAudio(dir / "short.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 16000, 1, std::vector<float>(1600, 0.25f));
    writeAudio(dir / "short.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, std::vector<float>(1600, 0.25f));
    const std::string au = readBytes(dir / "short.au");
    const std::string wav = readBytes(dir / "short.wav");
    // AU keeps its data size at offset 8 big-endian and WAV at offset 40 little-endian. Each claim
    // is far beyond 3200 bytes.
    const struct {
        const char* name;
        std::string bytes;
    } stated[] = {
        {"claims-1mb.au", patched32(au, 8, 1'000'000u, true)},
        {"claims-2gb.au", patched32(au, 8, 0x7fffffffu, true)},
        {"claims-2000mb.au", patched32(au, 8, 2'000'000'000u, true)},
        {"claims-1mb.wav", patched32(wav, 40, 1'000'000u)},
    };
    for (const auto& c : stated) {
        SCOPED_TRACE(c.name);
        writeBytes(dir / c.name, c.bytes);
        for (const bool piped : {false, true}) {
            try {
                // Both branches return a SampleArray, which is thrown away; only the exception
                // matters.
                piped ? loadThroughPipe(dir / (std::string("pipe-") + c.name), c.bytes)
                      : WaveFileLoader::loadMono16kFloat((dir / c.name).string());
                ADD_FAILURE() << (piped ? "piped: " : "file: ") << "loaded without an error";
            } catch (const AudioFileError& e) {
                // A stated length that the data never reaches is a cut-off file, whether it comes
                // from a file or a pipe.
                EXPECT_EQ(e.which(), AudioFileError::Case::readFailed) << e.what();
                EXPECT_NE(std::string(e.what()).find("cut off"), std::string::npos) << e.what();
            }
        }
    }
}

// Encoded audio arrives through a pipe as it is in a file, whatever its decoder needs: ADPCM under a
// streamed placeholder length (whose decoder would fill missing blocks with silence for as long as the
// placeholder says), and formats whose decoders cannot run on a pipe at all.
TEST(WaveFileLoader, EncodedStreamsThroughAPipeLoadAsTheirFiles) {
    TempDir dir;
    std::vector<float> speechLike(8000);
    // 8000 samples, half a second at 16 kHz, of a 0.5-amplitude sine.
    for (size_t i = 0; i < speechLike.size(); ++i) speechLike[i] = float(0.5 * std::sin(double(i) * 0.07));
    const struct {
        const char* name;
        int format;
        // Any nonzero value asks for the patch below; the value itself only acts as a flag.
        size_t dataLengthAt;  // where a streaming writer leaves its placeholder, or 0
    } cases[] = {
        {"ms-adpcm-streamed.wav", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 1},
        {"ima-adpcm-streamed.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1},
        {"ima-adpcm.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 0},
        {"gsm.wav", SF_FORMAT_WAV | SF_FORMAT_GSM610, 0},
        {"layer3.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 0},
        {"vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path written = dir / (std::string("whole-") + c.name);
        writeAudio(written, c.format, 16000, 1, speechLike);
        const SampleArray whole = WaveFileLoader::loadMono16kFloat(written.string());
        // Block codecs may pad the end, so the decoded length is only bounded from below. That
        // decoded result becomes the reference.
        ASSERT_GE(whole.size(), speechLike.size());
        std::string bytes = readBytes(written);
        if (c.dataLengthAt) {
            const size_t data = bytes.find("data");
            ASSERT_NE(data, std::string::npos);
            // The data size becomes the placeholder 0x7ffff000. The RIFF size is set to that plus
            // the data tag's offset, so both fields agree: RIFF size = tag offset + 8 + data size
            // - 8.
            bytes = patched32(patched32(bytes, 4, 0x7ffff000u + uint32_t(data)), data + 4, 0x7ffff000u);
        }
        writeBytes(dir / c.name, bytes);
        // The patched file and the same bytes through a pipe must both decode exactly to the
        // reference.
        EXPECT_EQ(WaveFileLoader::loadMono16kFloat((dir / c.name).string()), whole);
        EXPECT_EQ(loadThroughPipe(dir / (std::string("pipe-") + c.name), bytes), whole);
    }
}

TEST(WaveFileLoader, SamplesThatAreNotNumbersAreReadAsSilenceAndLoggedOnce) {
    TempDir dir;
    std::vector<float> samples(3200, 0.25f);
    // Every third sample, from index 0, is NaN; indices 1 and 2 become +∞ and -∞.
    for (size_t i = 0; i < samples.size(); i += 3) samples[i] = std::nanf("");
    samples[1] = INFINITY;
    samples[2] = -INFINITY;
    writeAudio(dir / "nan.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, samples);
    // The same samples at 44.1 kHz pass through resampling too.
    writeAudio(dir / "nan-44k.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, samples);
    for (const char* name : {"nan.wav", "nan-44k.wav"}) {
        ScopedLogCapture log;
        const SampleArray loaded = WaveFileLoader::loadMono16kFloat((dir / name).string());
        ASSERT_FALSE(loaded.empty()) << name;
        EXPECT_TRUE(std::all_of(loaded.begin(), loaded.end(), [](float v) { return std::isfinite(v); })) << name;
        // find equal to rfind means at most one "not finite" line; the next check makes it exactly
        // one.
        EXPECT_EQ(log.text().find("not finite"), log.text().rfind("not finite")) << log.text();
        EXPECT_NE(log.text().find("not finite"), std::string::npos) << name;
    }
}

TEST(WaveFileLoader, OwnErrorsCarryTheirDomainCodeAndText) {
    const std::pair<WaveFileLoaderError::Code, const char*> cases[] = {
        {WaveFileLoaderError::Code::unableToCreateConverter, "Unable to create converter"},
        {WaveFileLoaderError::Code::unableToCreateTargetFormat, "Unable to create target format"},
        {WaveFileLoaderError::Code::unableToAllocateInputBuffer, "Unable to allocate input buffer"},
        {WaveFileLoaderError::Code::unableToAllocateOutputBuffer, "Unable to allocate output buffer"},
    };
    // The codes are expected to be numbered 1 to 4 in the order listed.
    int expectedCode = 1;
    for (const auto& [code, text] : cases) {
        WaveFileLoaderError error(code);
        EXPECT_EQ(error.errorDomain(), "WaveFileLoader");
        EXPECT_EQ(static_cast<int>(error.code()), expectedCode++);
        EXPECT_STREQ(error.what(), text);
    }
}
