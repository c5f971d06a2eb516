#include "SusurraEngine/WhisperRecognizer.hpp"

#include <whisper.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {

namespace fs = std::filesystem;

namespace {

constexpr int kSampleRate = 16000;
/// One encoder frame covers two 10 ms mel frames.
constexpr int kSamplesPerAudioContextFrame = 320;

// ggml's CPU backend, as it first starts, sets the OpenMP runtime's KMP_BLOCKTIME to 200 ms unless
// the variable is set: on the worker that loads the model, beside threads that read the environment
// at any moment, where a change can free the environment's array under such a reader. The same
// default is set here as the program loads, while it has no other thread, leaving ggml nothing to set.
__attribute__((constructor(101))) void settle_openmp_block_time() { ::setenv("KMP_BLOCKTIME", "200", 0); }

const char* caseName(WhisperError::Case kind) {
    switch (kind) {
        case WhisperError::Case::modelNotFound: return "modelNotFound";
        case WhisperError::Case::modelLoadFailed: return "modelLoadFailed";
        case WhisperError::Case::transcriptionFailed: return "transcriptionFailed";
        case WhisperError::Case::timedOut: return "timedOut";
    }
    return "unknown";
}

/// whisper.cpp and ggml log in fragments; lines are put together per thread and written with the
/// level of their first fragment. Debug output is dropped: it carries decoded text.
void forwardLog(ggml_log_level level, const char* text, void*) {
    thread_local std::string pending;
    thread_local ggml_log_level pendingLevel = GGML_LOG_LEVEL_INFO;
    if (level != GGML_LOG_LEVEL_CONT) {
        pendingLevel = level;
    }
    pending += text ? text : "";
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        if (line.empty()) continue;
        switch (pendingLevel) {
            case GGML_LOG_LEVEL_ERROR: Log::error("Whisper", line); break;
            case GGML_LOG_LEVEL_WARN: Log::warning("Whisper", line); break;
            case GGML_LOG_LEVEL_INFO: Log::info("Whisper", line); break;
            default: break;
        }
    }
}

void installLogForwarding() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(&forwardLog, nullptr); });
}

/// whisper.cpp asserts (and so ends the process) on header values it cannot build a model from, where
/// it should refuse the file: its weight type must be one ggml names, and every attention head must
/// get an equal share of the state. Indexes: 2 audio state, 3 audio heads, 6 text state, 7 text heads,
/// 10 the weight type (thousands count the quantisation version).
std::string hyperparameterProblem(const int32_t (&hparams)[11]) {
    if (hparams[2] % hparams[3] != 0) return "its audio state does not divide among its attention heads";
    if (hparams[6] % hparams[7] != 0) return "its text state does not divide among its attention heads";
    if (hparams[2] != hparams[6]) return "its audio and text states differ";
    const int32_t ftype = hparams[10];
    const int32_t weightType = ftype % GGML_QNT_VERSION_FACTOR;
    const bool known = weightType >= 0 && weightType != GGML_FTYPE_MOSTLY_Q4_1_SOME_F16 && weightType != 5 &&
                       weightType != 6 && weightType <= GGML_FTYPE_MOSTLY_Q1_0;
    if (ftype < 0 || !known) return "its weight type " + std::to_string(ftype) + " is unknown";
    // A quantised weight's rows are whole blocks: a state that is not a multiple of the block size
    // gives matrices ggml refuses to multiply.
    const ggml_type type = ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(weightType));
    if (type == GGML_TYPE_COUNT) return "its weight type " + std::to_string(ftype) + " is unknown";
    if (hparams[2] % ggml_blck_size(type) != 0) {
        return "its state of " + std::to_string(hparams[2]) + " does not fill whole blocks of its weight type";
    }
    return {};
}

/// Reads a ggml Whisper file's layout (header, mel filters, vocabulary, tensor headers) without loading
/// it, and says what is wrong with it; empty when the layout holds together. whisper.cpp frees little
/// of what it has allocated when a load fails part-way, which for a truncated large model is gigabytes,
/// so damaged files are turned away before it sees them.
std::string ggmlLayoutProblem(const fs::path& file) {
    std::error_code ec;
    const auto fileSize = static_cast<int64_t>(fs::file_size(file, ec));
    if (ec) return "it cannot be read";
    std::ifstream in(file, std::ios::binary);
    if (!in) return "it cannot be read";
    int64_t offset = 0;
    auto read32 = [&](auto& value) {
        static_assert(sizeof(value) == 4);
        if (offset + 4 > fileSize || !in.read(reinterpret_cast<char*>(&value), 4)) return false;
        offset += 4;
        return true;
    };
    auto skip = [&](int64_t bytes) {
        if (bytes < 0 || bytes > fileSize - offset) return false;
        in.seekg(bytes, std::ios::cur);
        offset += bytes;
        return static_cast<bool>(in);
    };

    uint32_t magic = 0;
    if (!read32(magic) || magic != 0x67676d6c) return "it does not start like a ggml model";
    int32_t hparams[11];
    for (auto& value : hparams) {
        if (!read32(value)) return "its header is cut short";
    }
    const int32_t audioLayers = hparams[4], textLayers = hparams[8];
    for (int i = 0; i < 10; ++i) {
        if (hparams[i] <= 0 || hparams[i] > 1'000'000) return "its header holds impossible dimensions";
    }
    if (std::string problem = hyperparameterProblem(hparams); !problem.empty()) return problem;
    int32_t melCount = 0, fftCount = 0;
    // Both counts come from the file: their product is bounded by what is left before it is scaled.
    if (!read32(melCount) || !read32(fftCount) || melCount < 0 || fftCount < 0 ||
        int64_t(melCount) * fftCount > (fileSize - offset) / 4 || !skip(int64_t(melCount) * fftCount * 4)) {
        return "its mel filters are cut short";
    }
    int32_t vocabulary = 0;
    if (!read32(vocabulary) || vocabulary < 0) return "its vocabulary is cut short";
    for (int32_t i = 0; i < vocabulary; ++i) {
        uint32_t length = 0;
        if (!read32(length) || !skip(length)) return "its vocabulary is cut short";
    }

    const int64_t expectedTensors = 11 + 15 * int64_t(audioLayers) + 24 * int64_t(textLayers);
    int64_t tensors = 0;
    while (offset < fileSize) {
        int32_t dims = 0, nameLength = 0, type = 0;
        if (!read32(dims) || !read32(nameLength) || !read32(type)) break;
        if (dims < 1 || dims > 4 || nameLength < 1 || nameLength > 1024 || type < 0 || type >= GGML_TYPE_COUNT) {
            return "tensor " + std::to_string(tensors + 1) + " has an impossible header";
        }
        const auto ggmlType = static_cast<ggml_type>(type);
        const int64_t blockSize = ggml_blck_size(ggmlType);
        const auto typeSize = static_cast<int64_t>(ggml_type_size(ggmlType));
        int64_t elements = 1;
        for (int d = 0; d < dims; ++d) {
            int32_t extent = 0;
            if (!read32(extent)) return "it ends inside tensor " + std::to_string(tensors + 1);
            if (extent <= 0 || elements > (int64_t(1) << 40) / extent) {
                return "tensor " + std::to_string(tensors + 1) + " has an impossible shape";
            }
            elements *= extent;
        }
        if (blockSize <= 0 || typeSize <= 0 || elements % blockSize != 0) {
            return "tensor " + std::to_string(tensors + 1) + " has an unknown element type";
        }
        if (!skip(nameLength) || !skip(elements / blockSize * typeSize)) {
            return "it ends inside tensor " + std::to_string(tensors + 1) + " of " + std::to_string(expectedTensors);
        }
        ++tensors;
    }
    if (offset != fileSize) return "it ends inside tensor " + std::to_string(tensors + 1);
    if (tensors != expectedTensors) {
        return "it holds " + std::to_string(tensors) + " tensors where " + std::to_string(expectedTensors) +
               " belong";
    }
    return {};
}

/// Consulted by whisper.cpp between the steps of its computation, on the thread that called it.
struct AbortControl {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    const std::atomic<bool>* stop = nullptr;
    /// WhisperDecodeOptions::heldUntil, until the call has passed it.
    std::optional<fs::path> gate;
    std::atomic<bool> fired{false};

    bool stopAsked() const { return stop && stop->load(); }

    /// Looks for the test's file now and then, taking no processor meanwhile. The time held counts
    /// towards the deadline, which ends the hold too: a gate named where no test opens it (the
    /// variable left in a user's environment) costs a recognition no more than its time limit.
    void waitAtTheGate() {
        Log::info("Whisper", "Recognition held inside whisper.cpp until the test opens its gate " + gate->string());
        std::error_code ec;
        while (!fs::exists(*gate, ec) && !stopAsked() && !pastDeadline())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gate.reset();
    }

    bool pastDeadline() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }

    static bool check(void* data) {
        auto* control = static_cast<AbortControl*>(data);
        if (control->fired.load()) return true;
        if (control->gate) control->waitAtTheGate();
        if (control->stopAsked() || control->pastDeadline()) {
            control->fired = true;
            return true;
        }
        return false;
    }
};

/// A truncated audio context can send the decoder into a loop that repeats itself until its token
/// budget is spent. Speech carries a handful of tokens per second; far more than that is taken as
/// such a loop.
bool looksRunaway(int textTokens, size_t sampleCount) {
    double seconds = static_cast<double>(sampleCount) / kSampleRate;
    return textTokens > 16 + static_cast<int>(10.0 * seconds);
}

}  // namespace

WhisperError::WhisperError(Case kind, const std::string& message)
    : ReportableError("WhisperError", caseName(kind), message), kind_(kind) {}

struct WhisperRecognizer::Attempt {
    int status = 0;
    bool aborted = false;
    int textTokens = 0;
    std::vector<std::string> segments;
};

WhisperRecognizer::WhisperRecognizer(const fs::path& modelFile) : modelFile_(modelFile) {
    installLogForwarding();
    std::error_code ec;
    if (!fs::is_regular_file(modelFile, ec)) {
        throw WhisperError(WhisperError::Case::modelNotFound, "Whisper model file not found: " + modelFile.string());
    }
    if (auto why = whyUnreadable(modelFile)) {
        throw WhisperError(WhisperError::Case::modelLoadFailed,
                           "The Whisper model file " + modelFile.string() + " cannot be read: " + *why + ".");
    }
    if (std::string problem = ggmlLayoutProblem(modelFile); !problem.empty()) {
        throw WhisperError(WhisperError::Case::modelLoadFailed, "The Whisper model file " + modelFile.string() +
                                                                    " is damaged or not a ggml Whisper model: " +
                                                                    problem + ".");
    }
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    try {
        context_ = whisper_init_from_file_with_params_no_state(modelFile.c_str(), params);
    } catch (const std::exception& error) {
        Log::error("Whisper", std::string("model load threw: ") + error.what());
        context_ = nullptr;
    }
    if (!context_) {
        throw WhisperError(WhisperError::Case::modelLoadFailed,
                           "The Whisper model file " + modelFile.string() +
                               " could not be loaded; it is damaged or not a ggml Whisper model.");
    }
    fullAudioContext_ = whisper_model_n_audio_ctx(context_);
}

WhisperRecognizer::~WhisperRecognizer() {
    for (whisper_state* state : idleStates_) whisper_free_state(state);
    if (context_) whisper_free(context_);
}

int WhisperRecognizer::audioContextFor(size_t sampleCount) const {
    int frames = static_cast<int>((sampleCount + kSamplesPerAudioContextFrame - 1) / kSamplesPerAudioContextFrame);
    // Room beyond the clip's own frames: the encoder's attention behaves noticeably worse when the
    // context ends exactly where the speech does.
    int withMargin = frames + std::max(64, frames / 8);
    return withMargin >= fullAudioContext_ ? 0 : withMargin;
}

whisper_state* WhisperRecognizer::acquireState() {
    {
        std::lock_guard lock(poolLock_);
        if (!idleStates_.empty()) {
            whisper_state* state = idleStates_.back();
            idleStates_.pop_back();
            return state;
        }
    }
    whisper_state* state = nullptr;
    try {
        state = whisper_init_state(context_);
    } catch (const std::exception& error) {
        Log::error("Whisper", std::string("decoder state creation threw: ") + error.what());
    }
    if (!state) {
        throw WhisperError(WhisperError::Case::transcriptionFailed, "Whisper could not set up a decoder state.");
    }
    return state;
}

void WhisperRecognizer::releaseState(whisper_state* state, bool reusable) {
    if (reusable) {
        std::lock_guard lock(poolLock_);
        idleStates_.push_back(state);
        return;
    }
    whisper_free_state(state);
}

WhisperRecognizer::Attempt WhisperRecognizer::run(whisper_state* state, const SampleArray& audio,
                                                  const WhisperDecodeOptions& options, int audioContext) {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.print_special = false;
    params.single_segment = false;
    params.language = options.language.c_str();
    params.audio_ctx = audioContext;
    if (options.threads > 0) params.n_threads = options.threads;
    AbortControl abort;
    abort.deadline = options.deadline;
    abort.stop = options.stop;
    abort.gate = options.heldUntil;
    params.abort_callback = &AbortControl::check;
    params.abort_callback_user_data = &abort;

    Attempt attempt;
    try {
        attempt.status = whisper_full_with_state(context_, state, params, audio.data(), static_cast<int>(audio.size()));
    } catch (const std::exception& error) {
        Log::error("Whisper", std::string("recognition threw: ") + error.what());
        attempt.status = -100;
    }
    attempt.aborted = abort.fired.load();
    if (attempt.status != 0) return attempt;

    const whisper_token endOfText = whisper_token_eot(context_);
    int count = whisper_full_n_segments_from_state(state);
    for (int i = 0; i < count; ++i) {
        const char* text = whisper_full_get_segment_text_from_state(state, i);
        attempt.segments.emplace_back(text ? text : "");
        int tokens = whisper_full_n_tokens_from_state(state, i);
        for (int t = 0; t < tokens; ++t) {
            if (whisper_full_get_token_id_from_state(state, i, t) < endOfText) ++attempt.textTokens;
        }
    }
    return attempt;
}

WhisperTranscript WhisperRecognizer::transcribe(const SampleArray& audio, const WhisperDecodeOptions& options) {
    WhisperTranscript transcript;
    if (audio.empty()) return transcript;

    whisper_state* state = acquireState();
    int audioContext = options.trimAudioContext ? audioContextFor(audio.size()) : 0;
    Attempt attempt = run(state, audio, options, audioContext);
    if (audioContext != 0 && !attempt.aborted && (attempt.status != 0 || looksRunaway(attempt.textTokens, audio.size()))) {
        Log::warning("Whisper", "trimmed audio context " + std::to_string(audioContext) +
                                    " misbehaved (status " + std::to_string(attempt.status) + ", " +
                                    std::to_string(attempt.textTokens) + " tokens); recognising with the full context");
        audioContext = 0;
        transcript.retriedWithFullContext = true;
        attempt = run(state, audio, options, 0);
    }
    releaseState(state, attempt.status == 0);

    if (attempt.aborted) {
        throw WhisperError(WhisperError::Case::timedOut, "Whisper recognition did not finish in time and was stopped.");
    }
    if (attempt.status != 0) {
        throw WhisperError(WhisperError::Case::transcriptionFailed,
                           "Whisper recognition failed (code " + std::to_string(attempt.status) + ").");
    }
    transcript.segments = std::move(attempt.segments);
    transcript.audioContext = audioContext;
    return transcript;
}

}  // namespace sorvano
