/*
 * Drives the bridge's C entry points for encoder, decoder and VAD sessions against generated echo
 * models and the real Silero model. It checks results, argument checks and the texts reported by
 * ort_last_error. Buffer frees each bridge-allocated output array through ort_free_buffer, and
 * Owned destroys each session, so cleanup happens even when an ASSERT returns early. The run
 * helpers return their results through unique_ptr, so a run's Buffers are never copied, which
 * would free one pointer twice.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "GeneratedModels.hpp"
#include "OnnxBridge/src/onnx_bridge.h"

using namespace sorvano::test;

namespace {

// Copies the error into a std::string, so EXPECT_EQ compares the text rather than pointers.
std::string lastError() { return ort_last_error(); }

// Holds an output array the bridge allocated. The failure tests expect it to stay nullptr when a
// call fails.
struct Buffer {
    float* data = nullptr;
    ~Buffer() { ort_free_buffer(data); }
};

// Status stays -1 until ort_run_encoder sets it. Count is the total number of output values, and
// encoded is the encoded frame count.
struct EncoderRun {
    int status = -1;
    Buffer values;
    int64_t count = 0;
    int64_t encoded = 0;
};

// Passes features.size() as the feature length, so the call passes the bridge's length check only
// when the caller supplies 128 bins per frame.
std::unique_ptr<EncoderRun> runEncoder(AsrSession* session, const std::vector<float>& features, int64_t frames) {
    auto run = std::make_unique<EncoderRun>();
    run->status = ort_run_encoder(session, features.data(), frames, features.size(), &run->values.data, &run->count,
                                  &run->encoded);
    return run;
}

// Token and duration start at 99, so a test can see that the bridge wrote them.
struct DecoderStep {
    int status = -1;
    Buffer logits, state1, state2;
    uint64_t logitsCount = 0, vocabSize = 0, stateLength = 0;
    int32_t token = 99, duration = 99;
};

// Null states by default. A stateLength of 1280 is the decoder state length the schema tests
// expect back.
struct StepInput {
    int64_t frames = 3;
    int32_t target = 0;
    int64_t timeIndex = 0;
    const float* state1 = nullptr;
    const float* state2 = nullptr;
    uint64_t stateLength = 1280;
};

// Fills 1024 values per frame with 0.25 + i, so encoder[0] is 0.25, which the schema-one model
// echoes in its logits.
std::unique_ptr<DecoderStep> step(DecoderSession* session, const StepInput& in) {
    std::vector<float> encoder(1024 * in.frames);
    for (size_t i = 0; i < encoder.size(); ++i) encoder[i] = 0.25f + static_cast<float>(i);
    auto out = std::make_unique<DecoderStep>();
    out->status = ort_run_decoder_logits(session, encoder.data(), in.frames, static_cast<int64_t>(encoder.size()),
                                         in.target, in.timeIndex, in.state1, in.state2, in.stateLength,
                                         &out->logits.data, &out->logitsCount, &out->vocabSize, &out->state1.data,
                                         &out->state2.data, &out->stateLength, &out->token, &out->duration);
    return out;
}

// Destroys the wrapped session in its destructor. The implicit conversion lets the wrapper be
// passed straight to bridge calls.
template <typename Session, void (*Destroy)(Session*)>
struct Owned {
    Session* session;
    explicit Owned(Session* s) : session(s) {}
    ~Owned() { Destroy(session); }
    operator Session*() const { return session; }
};
using Encoder = Owned<AsrSession, ort_destroy_asr_session>;
using Decoder = Owned<DecoderSession, ort_destroy_decoder_session>;
using Vad = Owned<VadSession, ort_destroy_vad_session>;

// Value i * 0.01 makes every bin-and-frame position distinct, so the test can trace where each
// output value came from.
std::vector<float> rampFeatures(int64_t frames) {
    std::vector<float> features(128 * frames);
    for (size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(i) * 0.01f;
    return features;
}

}  // namespace

// The encoded length is ceil(frames / 8), computed as (frames + 7) / 8. For 17 frames this gives 3
// encoded frames and 3072 values, while 1 and 8 frames each give one encoded frame. Both models
// must report the same length whether their length output is int32 or int64.
TEST(BridgeEncoder, RunsAndReportsTheEncodedLengthInEitherIntegerType) {
    for (const char* name : {"encoder.onnx", "encoder_int32_lengths.onnx"}) {
        Encoder encoder(ort_create_asr_session(model(name).c_str()));
        ASSERT_NE(encoder.session, nullptr) << lastError();
        for (int64_t frames : {1, 8, 17}) {
            auto features = rampFeatures(frames);
            auto run = runEncoder(encoder, features, frames);
            ASSERT_EQ(run->status, 0) << name << ": " << lastError();
            const int64_t encodedFrames = (frames + 7) / 8;
            EXPECT_EQ(run->encoded, encodedFrames) << name;
            ASSERT_EQ(run->count, 1024 * encodedFrames);
            // Output row o at encoded frame t is feature bin o % 128 at frame 8t, bin-major on both sides.
            for (int64_t o : {0, 5, 127, 128, 1000, 1023})
                for (int64_t t = 0; t < encodedFrames; ++t)
                    EXPECT_FLOAT_EQ(run->values.data[o * encodedFrames + t], features[(o % 128) * frames + 8 * t]);
        }
    }
}

// The frame count is checked first: zero frames with zero length fails as "must be > 0". A length
// of 127 * 4 for 4 frames mismatches. INT64_MAX / 64 frames would overflow int64 when multiplied
// by 128, yet the bridge must report it as the same mismatch. Null features or a null count
// pointer give the generic invalid-arguments text, and values is never written.
TEST(BridgeEncoder, ArgumentChecksComeBeforeAnyRun) {
    Encoder encoder(ort_create_asr_session(model("encoder.onnx").c_str()));
    ASSERT_NE(encoder.session, nullptr);
    std::vector<float> features(128 * 4, 1.0f);
    float* values = nullptr;
    int64_t count = 0, encoded = 0;
    EXPECT_EQ(ort_run_encoder(encoder, features.data(), 0, 0, &values, &count, &encoded), -1);
    EXPECT_EQ(lastError(), "frame_count must be > 0");
    EXPECT_EQ(ort_run_encoder(encoder, features.data(), 4, 127 * 4, &values, &count, &encoded), -1);
    EXPECT_EQ(lastError(), "feature_length does not match expected [bins * frames] for ort_run_encoder");
    EXPECT_EQ(ort_run_encoder(encoder, features.data(), INT64_MAX / 64, 0, &values, &count, &encoded), -1);
    EXPECT_EQ(lastError(), "feature_length does not match expected [bins * frames] for ort_run_encoder");
    EXPECT_EQ(ort_run_encoder(encoder, nullptr, 4, 512, &values, &count, &encoded), -1);
    EXPECT_EQ(lastError(), "Invalid arguments to ort_run_encoder");
    EXPECT_EQ(ort_run_encoder(encoder, features.data(), 4, 512, &values, nullptr, &encoded), -1);
    EXPECT_EQ(lastError(), "Invalid arguments to ort_run_encoder");
    EXPECT_EQ(values, nullptr);
}

// The error text names the ONNX element type and its enum value, 10 for FLOAT16 and 3 for INT8,
// and no buffer is handed out.
TEST(BridgeEncoder, NonFloatOutputsAreRefusedInsteadOfReadAsFloats) {
    const std::pair<const char*, const char*> cases[] = {{"encoder_fp16.onnx", "FLOAT16"}, {"encoder_int8.onnx", "INT8"}};
    for (const auto& [name, type] : cases) {
        Encoder encoder(ort_create_asr_session(model(name).c_str()));
        ASSERT_NE(encoder.session, nullptr) << lastError();
        auto features = rampFeatures(64);
        auto run = runEncoder(encoder, features, 64);
        EXPECT_EQ(run->status, -1) << name;
        EXPECT_EQ(run->values.data, nullptr);
        EXPECT_EQ(lastError(), std::string("Output tensor \"outputs\" has element type ") + type + " (" +
                                   (std::string(type) == "INT8" ? "3" : "10") + "), expected FLOAT");
    }
}

// The 80-bin model fails inside the runtime on 128-bin input, and the runtime's own message,
// naming the input, is passed through. A new session then runs twice, showing the bridge keeps
// working after a runtime failure.
TEST(BridgeEncoder, ARuntimeFailureReportsTheRuntimesOwnMessageAndTheSessionStaysUsable) {
    Encoder encoder(ort_create_asr_session(model("encoder_80_bins.onnx").c_str()));
    ASSERT_NE(encoder.session, nullptr);
    auto features = rampFeatures(8);
    auto run = runEncoder(encoder, features, 8);
    EXPECT_EQ(run->status, -1);
    EXPECT_NE(lastError().find("audio_signal"), std::string::npos) << lastError();
    EXPECT_EQ(run->values.data, nullptr);

    Encoder good(ort_create_asr_session(model("encoder.onnx").c_str()));
    EXPECT_EQ(runEncoder(good, features, 8)->status, 0);
    EXPECT_EQ(runEncoder(good, features, 8)->status, 0);
}

// Schema one has no token or duration output, so they are set to -1 and 1. The logits echo the
// inputs, and with zero input states the model writes 1 into state1 and 2 into state2.
TEST(BridgeDecoder, SchemaOneEchoesItsInputsAndLeavesTokenAndDuration) {
    Decoder decoder(ort_create_decoder_session(model("decoder_s1.onnx").c_str()));
    ASSERT_NE(decoder.session, nullptr) << lastError();
    auto out = step(decoder, {.frames = 3, .target = 1024});
    ASSERT_EQ(out->status, 0) << lastError();
    EXPECT_EQ(out->token, -1);
    EXPECT_EQ(out->duration, 1);
    EXPECT_EQ(out->vocabSize, 6u) << "the last logits dimension";
    ASSERT_EQ(out->logitsCount, 6u);
    const float expected[] = {1024, 1, 0, 0, 3, 0.25f};  // target, prednet length, zero states, T, encoder[0]
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(out->logits.data[i], expected[i]) << i;
    ASSERT_EQ(out->stateLength, 1280u);
    EXPECT_FLOAT_EQ(out->state1.data[1279], 1.0f);
    EXPECT_FLOAT_EQ(out->state2.data[0], 2.0f);

    // Given states travel in and out.
    std::vector<float> s1(1280, 4.0f), s2(1280, -1.0f);
    // Given states come back shifted by the same amounts: 4 becomes 5 and -1 becomes 1.
    auto again = step(decoder, {.frames = 1, .target = 7, .state1 = s1.data(), .state2 = s2.data()});
    ASSERT_EQ(again->status, 0) << lastError();
    EXPECT_FLOAT_EQ(again->logits.data[2], 4.0f);
    EXPECT_FLOAT_EQ(again->logits.data[3], -1.0f);
    EXPECT_FLOAT_EQ(again->state1.data[0], 5.0f);
    EXPECT_FLOAT_EQ(again->state2.data[640], 1.0f);

    // This model takes an int64 target and has no length input. A target of -3 is sign-extended,
    // and the length echo stays 0.
    Decoder wide(ort_create_decoder_session(model("decoder_s1_int64_no_length.onnx").c_str()));
    ASSERT_NE(wide.session, nullptr);
    auto widened = step(wide, {.frames = 2, .target = -3});
    ASSERT_EQ(widened->status, 0) << lastError();
    EXPECT_FLOAT_EQ(widened->logits.data[0], -3.0f) << "sign-extended into INT64";
    EXPECT_FLOAT_EQ(widened->logits.data[1], 0.0f) << "no target length passed";
}

// Even on failure the bridge sets token to -1 and duration to 1 and hands out no logits.
TEST(BridgeDecoder, ArgumentChecksFailBeforeAnyTensorIsMade) {
    Decoder decoder(ort_create_decoder_session(model("decoder_s1.onnx").c_str()));
    ASSERT_NE(decoder.session, nullptr);
    std::vector<float> state(1280, 0.0f);
    auto oneState = step(decoder, {.state1 = state.data(), .state2 = nullptr});
    EXPECT_EQ(oneState->status, -1);
    EXPECT_EQ(lastError(), "Decoder state inputs must be both null or both non-null");
    EXPECT_EQ(oneState->token, -1);
    EXPECT_EQ(oneState->duration, 1);
    EXPECT_EQ(oneState->logits.data, nullptr);

    // Both states given, but 1024 does not match the decoder's state length of 1280.
    auto shortState = step(decoder, {.state1 = state.data(), .state2 = state.data(), .stateLength = 1024});
    EXPECT_EQ(shortState->status, -1);
    EXPECT_EQ(lastError(), "input_state_length does not match expected decoder state length");

    std::vector<float> encoder(1024 * 2);
    float* logits = nullptr;
    float *s1 = nullptr, *s2 = nullptr;
    uint64_t count = 0, vocab = 0, length = 0;
    int32_t token = 0, duration = 0;
    // 2047 is one short of 1024 * 2.
    EXPECT_EQ(ort_run_decoder_logits(decoder, encoder.data(), 2, 2047, 0, 0, nullptr, nullptr, 0, &logits, &count,
                                     &vocab, &s1, &s2, &length, &token, &duration),
              -1);
    EXPECT_EQ(lastError(), "encoder_length does not match expected [bins * frames] for ort_run_decoder_logits");
    // Zero frames gives the generic text rather than the length text, even though 2048 also
    // mismatches.
    EXPECT_EQ(ort_run_decoder_logits(decoder, encoder.data(), 0, 2048, 0, 0, nullptr, nullptr, 0, &logits, &count,
                                     &vocab, &s1, &s2, &length, &token, &duration),
              -1);
    EXPECT_EQ(lastError(), "Invalid arguments to ort_run_decoder_logits");
    // A null token output pointer is refused.
    EXPECT_EQ(ort_run_decoder_logits(decoder, encoder.data(), 2, 2048, 0, 0, nullptr, nullptr, 0, &logits, &count,
                                     &vocab, &s1, &s2, &length, nullptr, &duration),
              -1);
    EXPECT_EQ(lastError(), "Invalid arguments to ort_run_decoder_logits");
}

// A time index of 5e9 reaches the int32 model as 2147483647 but reaches the int64 model unchanged.
// The table records what each model sees for negative targets and indices and for the minimal
// model. That model's expected duration is 1 regardless of the state, and it reports 0 for both
// the index and length echoes. The 2000 added to state2 is 1000 times the 2 frames.
TEST(BridgeDecoder, SchemaTwoReadsTokenAndDurationAndPassesOptionalInputsTyped) {
    struct Case {
        const char* model;
        int32_t target;
        float durationState;  // the echo model reports int(state1[0]) as its duration
        int64_t timeIndex;
        int32_t token;
        int32_t duration;
        float indexSeen;   // added to state1 by the model
        float lengthSeen;  // added to state2 by the model, besides 1000 * T
    };
    const Case cases[] = {
        {"decoder_s2_int32.onnx", 17, 0, 4, 17, 1, 4, 1},
        {"decoder_s2_int32.onnx", -5, 3, -7, -1, 3, 0, 1},
        {"decoder_s2_int32.onnx", 2, 1, 5000000000LL, 2, 1, 2147483647.0f, 1},
        {"decoder_s2_int64.onnx", 1024, -2, 5000000000LL, 1024, 1, 5000000000.0f, 1},
        {"decoder_s2_int64.onnx", 9, 6, 3, 9, 6, 3, 1},
        {"decoder_s2_minimal.onnx", 33, 5, 9, 33, 1, 0, 0},
    };
    for (const auto& c : cases) {
        Decoder decoder(ort_create_decoder_session(model(c.model).c_str()));
        ASSERT_NE(decoder.session, nullptr) << lastError();
        std::vector<float> s1(1280, c.durationState), s2(1280, 0.5f);
        auto out = step(decoder, {.frames = 2, .target = c.target, .timeIndex = c.timeIndex, .state1 = s1.data(),
                                  .state2 = s2.data()});
        SCOPED_TRACE(std::string(c.model) + " target " + std::to_string(c.target));
        ASSERT_EQ(out->status, 0) << lastError();
        EXPECT_EQ(out->token, c.token);
        EXPECT_EQ(out->duration, c.duration);
        ASSERT_EQ(out->logitsCount, 1u);
        EXPECT_EQ(out->vocabSize, 1u);
        EXPECT_EQ(out->logits.data[0], 0.0f);
        ASSERT_EQ(out->stateLength, 1280u);
        EXPECT_FLOAT_EQ(out->state1.data[7], c.durationState + c.indexSeen);
        EXPECT_FLOAT_EQ(out->state2.data[7], 0.5f + c.lengthSeen + 2000.0f);
    }
}

// The first step scores 0.0 from zero context and zero state. The second adds sample 448 / 1000 =
// 0.448 from the carried context to one step of state, giving 1.448.
TEST(BridgeVad, CarriesContextAndStateAndResetsThem) {
    Vad vad(ort_create_vad_session(model("vad.onnx").c_str()));
    ASSERT_NE(vad.session, nullptr) << lastError();
    std::vector<float> ramp(512);
    for (int i = 0; i < 512; ++i) ramp[i] = static_cast<float>(i) / 1000.0f;
    // The model answers input[0] + state[0]: the first context sample plus the steps taken so far.
    EXPECT_FLOAT_EQ(ort_run_vad(vad, ramp.data(), 512), 0.0f);
    EXPECT_FLOAT_EQ(ort_run_vad(vad, ramp.data(), 512), 1.448f) << "context = last 64 samples of the first step";

    // Failed steps change nothing.
    std::vector<float> wrong(1024, 0.9f);
    // Wrong sample counts return 0 and leave the context and state alone, so the next good step
    // scores 2.448.
    EXPECT_EQ(ort_run_vad(vad, wrong.data(), 511), 0.0f);
    EXPECT_EQ(lastError(), "Silero VAD expects exactly 512 samples at 16kHz per call");
    EXPECT_EQ(ort_run_vad(vad, wrong.data(), 1024), 0.0f);
    EXPECT_EQ(ort_run_vad(vad, wrong.data(), 0), 0.0f);
    EXPECT_EQ(lastError(), "Invalid arguments to ort_run_vad");
    EXPECT_FLOAT_EQ(ort_run_vad(vad, ramp.data(), 512), 2.448f);

    // A null session is accepted without effect.
    ort_reset_vad(vad);
    ort_reset_vad(nullptr);
    EXPECT_FLOAT_EQ(ort_run_vad(vad, ramp.data(), 512), 0.0f) << "zero context and zero state after a reset";
}

// The half-precision output is refused with a type message, and the score falls back to 0.
TEST(BridgeVad, AHalfPrecisionAnswerIsRefusedWithAClearText) {
    Vad vad(ort_create_vad_session(model("vad_fp16.onnx").c_str()));
    ASSERT_NE(vad.session, nullptr) << lastError();
    std::vector<float> samples(512, 0.5f);
    EXPECT_EQ(ort_run_vad(vad, samples.data(), 512), 0.0f);
    EXPECT_EQ(lastError(), "Output tensor \"output\" has element type FLOAT16 (10), expected FLOAT");
}

// Ten frames of silence in a row keep every probability within [0, 0.1) while the model carries
// its state between frames.
TEST(BridgeVad, TheRealSileroModelScoresFrames) {
    Vad vad(ort_create_vad_session(sileroModel().c_str()));
    ASSERT_NE(vad.session, nullptr) << lastError();
    std::vector<float> silence(512, 0.0f);
    for (int i = 0; i < 10; ++i) {
        float p = ort_run_vad(vad, silence.data(), 512);
        EXPECT_GE(p, 0.0f);
        EXPECT_LT(p, 0.1f);
    }
}
