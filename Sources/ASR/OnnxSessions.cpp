/*
 * Wraps the C bridge's encoder, decoder and VAD handles in owning objects. Each constructor
 * initialises the runtime, checks that the model file is readable and creates its handle. Each run
 * checks the input shape against fixed sizes, calls the bridge, and copies each bridge-allocated
 * result buffer into a vector before freeing it. Encoder and decoder failures throw
 * OnnxRuntimeError with the bridge's last error text. The VAD instead returns 0 and keeps the
 * reason in lastFailure_.
 */
#include "ASR/OnnxSessions.hpp"

#include <cstdlib>
#include <limits>
#include <memory>

#include "OnnxBridge/src/onnx_bridge.h"
#include "Shared/Files.hpp"

namespace sorvano {

namespace {

// Lets a unique_ptr hand bridge-allocated floats back to ort_free_buffer rather than delete.
struct BufferDeleter {
    void operator()(float* buffer) const { ort_free_buffer(buffer); }
};
using BridgeBuffer = std::unique_ptr<float, BufferDeleter>;

// Takes ownership of buffer and nulls the caller's pointer so it cannot be freed twice, then
// copies count floats out. The buffer is freed when owned leaves scope, even if building the
// vector throws. count must not exceed the buffer's real length.
std::vector<float> takeBuffer(float*& buffer, uint64_t count) {
    BridgeBuffer owned(buffer);
    buffer = nullptr;
    return std::vector<float>(owned.get(), owned.get() + count);
}

// Initialises the runtime, then creates a handle with the given bridge function.
template <typename Handle>
Handle* createHandle(Handle* (*create)(const char*), const std::string& modelPath) {
    // The runtime is initialised again for every handle, so a session works even when no
    // OnnxRuntimeBridge was built first.
    if (ort_initialize() != 0) throw OnnxRuntimeError::initializationFailed(OnnxRuntimeBridge::lastError());
    // The runtime reports a file it cannot open by error number only.
    if (!modelPath.empty()) {
        // whyUnreadable gives a reason only for a file it cannot read; an empty path skips this
        // check and goes to create as an empty string.
        if (auto why = whyUnreadable(modelPath)) {
            throw OnnxRuntimeError::sessionCreationFailed("Cannot read the model file " + modelPath + ": " + *why);
        }
    }
    Handle* handle = create(modelPath.c_str());
    if (handle == nullptr) throw OnnxRuntimeError::sessionCreationFailed(OnnxRuntimeBridge::lastError());
    return handle;
}

}  // namespace

OnnxRuntimeBridge::OnnxRuntimeBridge() {
    if (ort_initialize() != 0) throw OnnxRuntimeError::initializationFailed(lastError());
}

std::string OnnxRuntimeBridge::lastError() {
    const char* text = ort_last_error();
    return text != nullptr ? std::string(text) : std::string("Unknown error");
}

OnnxEncoderSession::OnnxEncoderSession(const std::string& modelPath)
    : handle_(createHandle(ort_create_asr_session, modelPath)) {}

OnnxEncoderSession::~OnnxEncoderSession() { ort_destroy_asr_session(handle_); }

EncoderOutput OnnxEncoderSession::runEncoder(const FeatureTensor& features) {
    // Zero or negative frame counts are refused before any size arithmetic.
    if (features.frames < 1) throw OnnxRuntimeError::inferenceFailed("Feature frame count must be > 0");
    if (features.bins != expectedFeatureBins)
        throw OnnxRuntimeError::inferenceFailed("Unexpected feature bin count: " + std::to_string(features.bins));
    // Guards the product against int64 overflow. For example, 300 frames at 128 bins fit and
    // expect 38400 values.
    const bool fits = features.frames <= std::numeric_limits<int64_t>::max() / expectedFeatureBins;
    // -1 is never passed on, because the next check throws whenever the product does not fit.
    const int64_t expected = fits ? expectedFeatureBins * features.frames : -1;
    if (!fits || static_cast<int64_t>(features.values.size()) != expected)
        throw OnnxRuntimeError::inferenceFailed("Feature tensor length mismatch: got " +
                                                std::to_string(features.values.size()) + ", expected " +
                                                (fits ? std::to_string(expected) : std::string("more than fits")));
    float* values = nullptr;
    int64_t count = 0;
    int64_t encodedLength = 0;
    int status = ort_run_encoder(handle_, features.values.data(), features.frames, static_cast<uint64_t>(expected),
                                 &values, &count, &encodedLength);
    // A zero status with no buffer also counts as failure, and any buffer the bridge did hand out
    // is released before throwing.
    if (status != 0 || values == nullptr) {
        ort_free_buffer(values);
        throw OnnxRuntimeError::inferenceFailed(OnnxRuntimeBridge::lastError());
    }
    // The 1024 bins set here are what OnnxDecoderSession::runDecoderStep requires of its input.
    return EncoderOutput{takeBuffer(values, static_cast<uint64_t>(count)), encodedLength, 1024};
}

OnnxDecoderSession::OnnxDecoderSession(const std::string& modelPath)
    : handle_(createHandle(ort_create_decoder_session, modelPath)) {}

OnnxDecoderSession::~OnnxDecoderSession() { ort_destroy_decoder_session(handle_); }

std::optional<int64_t> OnnxDecoderSession::scoredClasses() const {
    // Zero or negative means the model leaves the class count open, so nothing is reported.
    const int64_t classes = ort_decoder_scored_classes(handle_);
    if (classes <= 0) return std::nullopt;
    return classes;
}

DecoderStepOutput OnnxDecoderSession::runDecoderStep(const EncoderOutput& encoderOutput, int32_t targetToken,
                                                     const std::vector<float>& state1,
                                                     const std::vector<float>& state2, int64_t timeIndex) {
    const int64_t frames = encoderOutput.encodedFrames;
    if (frames < 1) throw OnnxRuntimeError::inferenceFailed("Encoded frame count must be > 0");
    if (encoderOutput.encodedBins != expectedEncoderBins)
        throw OnnxRuntimeError::inferenceFailed("Unexpected encoded bin count: " +
                                                std::to_string(encoderOutput.encodedBins));
    // Same overflow guard as the encoder, at 1024 bins: 50 encoded frames expect 51200 values.
    const bool fits = frames <= std::numeric_limits<int64_t>::max() / expectedEncoderBins;
    const int64_t expected = fits ? expectedEncoderBins * frames : -1;
    if (!fits || static_cast<int64_t>(encoderOutput.values.size()) != expected)
        throw OnnxRuntimeError::inferenceFailed("Encoder output length mismatch: got " +
                                                std::to_string(encoderOutput.values.size()) + ", expected " +
                                                (fits ? std::to_string(expected) : std::string("more than fits")));
    // Both recurrent states must be exactly stateSize (1280) floats each.
    if (static_cast<int64_t>(state1.size()) != stateSize || static_cast<int64_t>(state2.size()) != stateSize)
        throw OnnxRuntimeError::inferenceFailed("Decoder state length mismatch: state1=" + std::to_string(state1.size()) +
                                                ", state2=" + std::to_string(state2.size()) + ", expected " +
                                                std::to_string(stateSize));
    float* logits = nullptr;
    float* newState1 = nullptr;
    float* newState2 = nullptr;
    uint64_t logitsCount = 0, vocabSize = 0, stateLength = 0;
    // If the bridge leaves token unset it stays -1, and predictedToken stays empty. A duration
    // below 1 leaves predictedDuration empty.
    int32_t token = -1, duration = 1;
    int status = ort_run_decoder_logits(handle_, encoderOutput.values.data(), frames, expected, targetToken,
                                        timeIndex < 0 ? 0 : timeIndex, state1.data(), state2.data(),
                                        static_cast<uint64_t>(stateSize), &logits, &logitsCount, &vocabSize,
                                        &newState1, &newState2, &stateLength, &token, &duration);
    // All three output buffers must be present; whichever were allocated are freed before
    // throwing.
    if (status != 0 || logits == nullptr || newState1 == nullptr || newState2 == nullptr) {
        ort_free_buffer(logits);
        ort_free_buffer(newState1);
        ort_free_buffer(newState2);
        throw OnnxRuntimeError::inferenceFailed(OnnxRuntimeBridge::lastError());
    }
    DecoderStepOutput output;
    // The logits and both new states are copied at the lengths the bridge reported, not at
    // vocabSize or stateSize.
    output.logits = takeBuffer(logits, logitsCount);
    output.vocabSize = static_cast<int64_t>(vocabSize);
    output.state1 = takeBuffer(newState1, stateLength);
    output.state2 = takeBuffer(newState2, stateLength);
    if (token >= 0) output.predictedToken = token;
    if (duration >= 1) output.predictedDuration = duration;
    return output;
}

OnnxVADSession::OnnxVADSession(const std::string& modelPath)
    : handle_(createHandle(ort_create_vad_session, modelPath)) {}

OnnxVADSession::~OnnxVADSession() { ort_destroy_vad_session(handle_); }

float OnnxVADSession::speechProbability(const SampleArray& samples) {
    // A count that does not fit the bridge's argument would be cut down to a wrong one.
    if (samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        lastFailure_ = "Silero VAD expects exactly 512 samples at 16kHz per call";
        // Failure is signalled as probability 0, with the reason kept for lastFailure().
        return 0.0f;
    }
    float probability = 0.0f;
    if (ort_run_vad_checked(handle_, samples.data(), static_cast<int32_t>(samples.size()), &probability) != 0) {
        lastFailure_ = OnnxRuntimeBridge::lastError();
        return 0.0f;
    }
    // A successful call clears any earlier failure, so lastFailure() describes only the latest
    // call.
    lastFailure_.reset();
    return probability;
}

// Goes straight to the bridge and leaves lastFailure_ untouched.
void OnnxVADSession::reset() { ort_reset_vad(handle_); }

}  // namespace sorvano
