/*
 * Tests the ONNX Runtime error type and the encoder, decoder and VAD session wrappers against
 * generated test models. The encoder and decoder check their inputs in a fixed order and throw
 * OnnxRuntimeError with an exact payload before running a model. The VAD session reports failures
 * through its result and the bridge's lastError text instead of throwing. captureError turns a
 * thrown error into a value, so the tests can compare its kind and payload.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ASR/OnnxSessions.hpp"
#include "GeneratedModels.hpp"
#include "OnnxBridge/src/onnx_bridge.h"

using namespace sorvano;
using namespace sorvano::test;

namespace {

// Returns the OnnxRuntimeError the call throws, while other exception types propagate; if nothing
// is thrown, it records a non-fatal failure and returns an empty inferenceFailed error so the
// caller can continue.
template <typename Call>
OnnxRuntimeError captureError(Call call) {
    try {
        call();
    } catch (const OnnxRuntimeError& error) {
        return error;
    }
    ADD_FAILURE() << "no OnnxRuntimeError was thrown";
    return OnnxRuntimeError::inferenceFailed("");
}

EncoderOutput encoderOutput(int64_t frames) {
    // The values are frames times 1024 bins, all 0.5; for example, 2 frames give 2048 values.
    return EncoderOutput{std::vector<float>(static_cast<size_t>(1024 * frames), 0.5f), frames, 1024};
}

// A zero state of 1280 values, the length the decoder requires for each of its two states.
const std::vector<float> kZeroState(1280, 0.0f);

}  // namespace

// The description is a fixed phrase for each kind followed by ": " and the payload, what() returns
// the same text, and the payload is kept exactly.
TEST(OnnxRuntimeErrorTest, DescriptionsPrefixTheCaseAndThePayloadStaysUnchanged) {
    const std::pair<OnnxRuntimeError, std::string> cases[] = {
        {OnnxRuntimeError::initializationFailed("Failed to acquire ONNX Runtime API"),
         "ONNX runtime initialization failed: Failed to acquire ONNX Runtime API"},
        {OnnxRuntimeError::sessionCreationFailed("Model path is empty"),
         "ONNX session creation failed: Model path is empty"},
        {OnnxRuntimeError::inferenceFailed("x"), "ONNX inference failed: x"},
    };
    for (const auto& [error, description] : cases) {
        EXPECT_EQ(error.description(), description);
        EXPECT_EQ(std::string(error.what()), description);
        EXPECT_EQ(error.errorDomain(), "OnnxRuntimeError");
    }
    EXPECT_EQ(cases[1].first.payload(), "Model path is empty");
    EXPECT_EQ(cases[1].first.errorCase(), "sessionCreationFailed");
    EXPECT_EQ(cases[1].first.kind(), OnnxRuntimeError::Kind::sessionCreationFailed);
}

TEST(OnnxSessionWrappers, ConstructionFailuresCarryTheBridgesText) {
    // The session is built inside the lambda so that the constructor's throw is captured.
    auto empty = captureError([] { OnnxEncoderSession session(""); });
    EXPECT_EQ(empty.kind(), OnnxRuntimeError::Kind::sessionCreationFailed);
    EXPECT_EQ(empty.payload(), "Model path is empty");

    auto missing = captureError([] { OnnxVADSession session("/nonexistent/silero.onnx"); });
    EXPECT_EQ(missing.kind(), OnnxRuntimeError::Kind::sessionCreationFailed);
    // The message for a missing file names the path it was given.
    EXPECT_NE(missing.payload().find("/nonexistent/silero.onnx"), std::string::npos) << missing.payload();

    auto mixed = captureError([] { OnnxDecoderSession session(model("decoder_mixed.onnx")); });
    EXPECT_EQ(mixed.payload(), "Decoder model has an unsupported input/output schema");

    // Creating another bridge does not clear lastError, which is read without any session and
    // still holds the decoder's schema message.
    EXPECT_NO_THROW(OnnxRuntimeBridge());
    EXPECT_EQ(OnnxRuntimeBridge::lastError(), "Decoder model has an unsupported input/output schema");
}

// The checks run in order: a frame count above zero (so 80 bins with zero frames reports the
// frames), then 128 bins, then exactly 128 times frames values (1280 for 10 frames).
TEST(OnnxSessionWrappers, EncoderChecksItsInputInOrderThenRuns) {
    OnnxEncoderSession encoder(model("encoder.onnx"));
    const std::pair<FeatureTensor, std::string> invalid[] = {
        {FeatureTensor{{}, 80, 0}, "Feature frame count must be > 0"},
        {FeatureTensor{std::vector<float>(800), 80, 10}, "Unexpected feature bin count: 80"},
        {FeatureTensor{std::vector<float>(1279), 128, 10}, "Feature tensor length mismatch: got 1279, expected 1280"},
    };
    for (const auto& [features, text] : invalid) {
        // The init-capture rebinds the structured binding, because lambdas cannot capture
        // structured bindings directly.
        auto error = captureError([&, &features = features] { encoder.runEncoder(features); });
        EXPECT_EQ(error.kind(), OnnxRuntimeError::Kind::inferenceFailed);
        EXPECT_EQ(error.payload(), text);
    }
    FeatureTensor features{std::vector<float>(128 * 20), 128, 20};
    // Each feature is filled with its own index, so an output value shows which input position it
    // came from.
    for (size_t i = 0; i < features.values.size(); ++i) features.values[i] = static_cast<float>(i);
    EncoderOutput out = encoder.runEncoder(features);
    EXPECT_EQ(out.encodedFrames, 3);
    EXPECT_EQ(out.encodedBins, 1024);
    ASSERT_EQ(out.values.size(), 1024u * 3);
    // Both tensors are indexed bin * frames + frame: bin 1, encoded frame 2 of 3 must equal bin 1,
    // feature frame 16 of 20.
    EXPECT_EQ(out.values[1 * 3 + 2], features.values[1 * 20 + 16]);

    OnnxEncoderSession halfPrecision(model("encoder_fp16.onnx"));
    auto error = captureError([&] { halfPrecision.runEncoder(features); });
    // The half-precision model loads without error, and its output type is checked only when it
    // runs.
    EXPECT_EQ(error.payload(), "Output tensor \"outputs\" has element type FLOAT16 (10), expected FLOAT");
    // A run that fails on another session does not break this one.
    EXPECT_NO_THROW(encoder.runEncoder(features)) << "a failed run leaves sessions usable";
}

// The checks run in order: frames above zero, 1024 bins, 1024 times frames values, then both
// states at 1280, with both state lengths reported in the message.
TEST(OnnxSessionWrappers, DecoderChecksItsInputInOrderAndMapsTheStepOutput) {
    OnnxDecoderSession decoder(model("decoder_s1.onnx"));
    const std::vector<float> shortState(1024, 0.0f);
    const std::pair<std::function<void()>, std::string> invalid[] = {
        {[&] { decoder.runDecoderStep(EncoderOutput{{}, 0, 1024}, 0, kZeroState, kZeroState, 0); },
         "Encoded frame count must be > 0"},
        {[&] { decoder.runDecoderStep(EncoderOutput{std::vector<float>(512), 1, 512}, 0, kZeroState, kZeroState, 0); },
         "Unexpected encoded bin count: 512"},
        {[&] { decoder.runDecoderStep(EncoderOutput{std::vector<float>(1000), 1, 1024}, 0, kZeroState, kZeroState, 0); },
         "Encoder output length mismatch: got 1000, expected 1024"},
        {[&] { decoder.runDecoderStep(encoderOutput(1), 0, shortState, kZeroState, 0); },
         "Decoder state length mismatch: state1=1024, state2=1280, expected 1280"},
    };
    for (const auto& [call, text] : invalid) EXPECT_EQ(captureError(call).payload(), text);

    // Arguments are the encoded frames, a token, two states and a time index; with this model the
    // token 1024 comes back as logits[0].
    DecoderStepOutput step = decoder.runDecoderStep(encoderOutput(2), 1024, kZeroState, kZeroState, 0);
    EXPECT_FALSE(step.predictedToken.has_value()) << "the first naming scheme gives logits only";
    EXPECT_EQ(step.predictedDuration, 1);
    EXPECT_EQ(step.vocabSize, 6);
    EXPECT_EQ(step.logits.size(), 6u);
    EXPECT_EQ(step.logits[0], 1024.0f);
    EXPECT_EQ(step.state1.size(), 1280u);
    EXPECT_EQ(step.state2[5], 2.0f);

    OnnxDecoderSession second(model("decoder_s2_int64.onnx"));
    std::vector<float> durationThree(1280, 3.0f);
    // This model returns the token it is given and takes its duration from the state; the negative
    // time index is expected to reach the model as 0.
    DecoderStepOutput predicted = second.runDecoderStep(encoderOutput(1), 17, durationThree, kZeroState, -3);
    EXPECT_EQ(predicted.predictedToken, 17);
    EXPECT_EQ(predicted.predictedDuration, 3);
    EXPECT_EQ(predicted.state1[0], 3.0f) << "time index -3 is passed as 0";
    // A negative token yields no predicted token.
    DecoderStepOutput negative = second.runDecoderStep(encoderOutput(1), -5, kZeroState, kZeroState, 0);
    EXPECT_FALSE(negative.predictedToken.has_value());
}

TEST(OnnxSessionWrappers, VadSessionNeverThrowsAndResets) {
    OnnxVADSession vad(model("vad.onnx"));
    // A frame that is not 512 samples scores 0 and leaves its reason in lastError instead of
    // throwing.
    EXPECT_EQ(vad.speechProbability(std::vector<float>(100, 0.3f)), 0.0f);
    EXPECT_EQ(OnnxRuntimeBridge::lastError(), "Silero VAD expects exactly 512 samples at 16kHz per call");
    EXPECT_EQ(vad.speechProbability({}), 0.0f);
    std::vector<float> frame(512, 0.25f);
    EXPECT_FLOAT_EQ(vad.speechProbability(frame), 0.0f);
    // The same frame scores 0 and then 1.25, so the session carries state from call to call; reset
    // brings back the first answer.
    EXPECT_FLOAT_EQ(vad.speechProbability(frame), 1.25f);
    vad.reset();
    EXPECT_FLOAT_EQ(vad.speechProbability(frame), 0.0f);
}
