// The bridge's run functions: one encoder run, one decoder-joint step and one Silero VAD step.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "onnx_bridge_internal.hpp"

namespace sorvano::onnxbridge {
namespace {

// Encoder features are [1, 128, frames], so feature_length must be 128 × frame_count.
constexpr int64_t kFeatureBins = 128;
// Each encoder frame handed to the decoder has 1024 floats, so encoder_length must be 1024 ×
// encoded_frames.
constexpr int64_t kEncoderBins = 1024;
// 2 × 1 × 640 = 1280 floats, the same as DecoderSession::kStateLength, which sizes both state
// copies.
constexpr int64_t kStateShape[] = {2, 1, 640};

// Releases each non-null value and nulls its slot. It is therefore correct on a partly filled
// array after a failed make_tensor or Run, and a second call does nothing.
template <size_t N>
void release_values(std::array<OrtValue*, N>& values) {
    for (OrtValue*& value : values) {
        if (value != nullptr) api()->ReleaseValue(value);
        value = nullptr;
    }
}

// The product of the dimensions; symbolic (negative) sizes count 1, no dimensions count 1, a zero
// dimension or an overflow gives 0, and so does any failure to read the shape.
int64_t tensor_element_count(const OrtValue* value, std::vector<int64_t>* dims_out = nullptr) {
    const OrtApi* ort = api();
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (!handle_status(ort->GetTensorTypeAndShape(value, &info)) || info == nullptr) return 0;
    size_t rank = 0;
    std::vector<int64_t> dims;
    bool ok = handle_status(ort->GetDimensionsCount(info, &rank));
    if (ok) {
        dims.resize(rank);
        // A rank-0 scalar has no dimensions to fetch, so GetDimensions is skipped and the count
        // stays 1.
        ok = rank == 0 || handle_status(ort->GetDimensions(info, dims.data(), rank));
    }
    ort->ReleaseTensorTypeAndShapeInfo(info);
    if (!ok) return 0;
    int64_t count = 1;
    for (int64_t dim : dims) {
        int64_t d = dim < 0 ? 1 : dim;
        if (d == 0) return 0;
        // The overflow check divides before multiplying: with count 2^62 and d 4 the product would
        // overflow, so 0 is returned instead.
        if (count > std::numeric_limits<int64_t>::max() / d) return 0;
        count *= d;
    }
    // dims are handed back only on success, and they are the raw dimensions, negatives included,
    // not the 1s used for counting.
    if (dims_out != nullptr) *dims_out = std::move(dims);
    return count;
}

// Reads the element type and releases the shape info on both paths; a failure leaves its text
// through handle_status.
bool tensor_element_type(const OrtValue* value, ONNXTensorElementDataType& type) {
    const OrtApi* ort = api();
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (!handle_status(ort->GetTensorTypeAndShape(value, &info)) || info == nullptr) return false;
    bool ok = handle_status(ort->GetTensorElementType(info, &type));
    ort->ReleaseTensorTypeAndShapeInfo(info);
    return ok;
}

// The float data of an output, after checking that it really holds floats: a model whose output is
// half precision or quantised would otherwise be read past the end of its buffer.
const float* float_tensor_data(OrtValue* value, const char* name, int64_t& count) {
    // A count of 0 covers both a zero dimension and a shape that could not be read; the latter
    // already set more specific error text, which this message then replaces.
    count = tensor_element_count(value);
    if (count < 1) {
        set_error("Output tensor is empty");
        return nullptr;
    }
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (!tensor_element_type(value, type)) return nullptr;
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        set_error(std::string("Output tensor \"") + name + "\" has element type " + element_type_name(type) + " (" +
                  std::to_string(static_cast<int>(type)) + "), expected FLOAT");
        return nullptr;
    }
    void* data = nullptr;
    if (!handle_status(api()->GetTensorMutableData(value, &data))) return nullptr;
    if (data == nullptr) {
        set_error(std::string("Output tensor \"") + name + "\" has no data");
        return nullptr;
    }
    return static_cast<const float*>(data);
}

// Copies an output's floats into a malloc buffer so the runtime value can be released at once. The
// caller frees the buffer with ort_free_buffer. out_count is written only on success.
float* copy_tensor_to_heap(OrtValue* value, const char* name, int64_t* out_count) {
    if (value == nullptr || out_count == nullptr) {
        set_error("Invalid output tensor pointer");
        return nullptr;
    }
    int64_t count = 0;
    const float* data = float_tensor_data(value, name, count);
    if (data == nullptr) return nullptr;
    // count is at least 1 here, so the size is never zero.
    auto* buffer = static_cast<float*>(std::malloc(static_cast<size_t>(count) * sizeof(float)));
    if (buffer == nullptr) {
        set_error("Failed to allocate output buffer");
        return nullptr;
    }
    std::memcpy(buffer, data, static_cast<size_t>(count) * sizeof(float));
    *out_count = count;
    return buffer;
}

// The first element of an INT32 or INT64 tensor; false for anything else.
bool read_first_int64(OrtValue* value, int64_t* out) {
    if (value == nullptr || out == nullptr) return false;
    if (tensor_element_count(value) < 1) return false;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (!tensor_element_type(value, type)) return false;
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 && type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) return false;
    void* data = nullptr;
    if (!handle_status(api()->GetTensorMutableData(value, &data)) || data == nullptr) return false;
    *out = type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 ? static_cast<int64_t>(*static_cast<const int32_t*>(data))
                                                       : *static_cast<const int64_t*>(data);
    return true;
}

// Wraps existing memory as a tensor without copying it, so the memory must outlive the OrtValue.
// Every caller here releases its inputs right after Run, while that memory is still in scope.
bool make_tensor(const OrtMemoryInfo* memory, const void* data, size_t bytes, const int64_t* shape, size_t rank,
                 ONNXTensorElementDataType type, OrtValue*& out) {
    return handle_status(api()->CreateTensorWithDataAsOrtValue(memory, const_cast<void*>(data), bytes, shape, rank,
                                                               type, &out));
}

// An integer input typed as the model declares it: INT64 when declared so, otherwise INT32.
struct IntegerInput {
    int64_t wide = 0;
    int32_t narrow = 0;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;

    // Any declared type other than INT64, including the INT32 fallback used for an unreadable
    // declaration, yields INT32. The narrow copy saturates: 3000000000 becomes 2147483647.
    IntegerInput(ONNXTensorElementDataType declared, int64_t value) {
        type = declared == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64
                                                              : ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
        wide = value;
        narrow = static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                          std::numeric_limits<int32_t>::max()));
    }
    // The tensor points into this object's own field, so the IntegerInput must outlive the value
    // it makes. In ort_run_decoder_logits both sit in the same frame until after Run.
    bool make(const OrtMemoryInfo* memory, const int64_t* shape, size_t rank, OrtValue*& out) const {
        if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)
            return make_tensor(memory, &wide, sizeof wide, shape, rank, type, out);
        return make_tensor(memory, &narrow, sizeof narrow, shape, rank, type, out);
    }
};

}  // namespace
}  // namespace sorvano::onnxbridge

using namespace sorvano::onnxbridge;

extern "C" {

// One encoder run. Features go in as a [1, 128, frames] FLOAT tensor and the frame count as an
// INT64 length. The encoder output is copied to a heap buffer, and the first value of
// encoded_lengths is returned. No out parameter is written unless everything succeeds.
int ort_run_encoder(AsrSession* session, const float* features, int64_t frame_count, uint64_t feature_length,
                    float** out_values, int64_t* out_count, int64_t* out_encoded_length) {
    if (session == nullptr || features == nullptr || out_values == nullptr || out_count == nullptr ||
        out_encoded_length == nullptr) {
        set_error("Invalid arguments to ort_run_encoder");
        return -1;
    }
    if (frame_count < 1) {
        set_error("frame_count must be > 0");
        return -1;
    }
    // The division guard keeps 128 × frame_count from overflowing before the comparison. For
    // example, 10 frames require feature_length 1280.
    if (frame_count > std::numeric_limits<int64_t>::max() / kFeatureBins ||
        feature_length != static_cast<uint64_t>(kFeatureBins * frame_count)) {
        set_error("feature_length does not match expected [bins * frames] for ort_run_encoder");
        return -1;
    }
    if (session->session == nullptr) {
        set_error("Encoder session is null");
        return -1;
    }
    // Initialises the runtime if needed; a null result has already recorded why.
    const OrtMemoryInfo* memory = cpu_memory_info();
    if (memory == nullptr) return -1;

    const OrtApi* ort = api();
    const int64_t feature_shape[] = {1, kFeatureBins, frame_count};
    const int64_t length_shape[] = {1};
    // The length input is the frame count, not feature_length; for the 10-frame example it is 10,
    // not 1280.
    const int64_t length_value = frame_count;
    std::array<OrtValue*, 2> inputs{};
    if (!make_tensor(memory, features, feature_length * sizeof(float), feature_shape, 3,
                     ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, inputs[0]) ||
        !make_tensor(memory, &length_value, sizeof length_value, length_shape, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                     inputs[1])) {
        release_values(inputs);
        return -1;
    }
    const char* input_names[] = {"audio_signal", "length"};
    const char* output_names[] = {"outputs", "encoded_lengths"};
    std::array<OrtValue*, 2> outputs{};
    OrtStatus* status = ort->Run(session->session, nullptr, input_names, inputs.data(), 2, output_names, 2,
                                 outputs.data());
    // Inputs only borrow caller memory, so they are released as soon as Run returns, whether it
    // succeeded or not.
    release_values(inputs);
    if (!handle_status(status)) {
        release_values(outputs);
        return -1;
    }
    int64_t count = 0;
    float* values = copy_tensor_to_heap(outputs[0], "outputs", &count);
    if (values == nullptr) {
        release_values(outputs);
        return -1;
    }
    int64_t encoded_length = 0;
    if (!read_first_int64(outputs[1], &encoded_length)) {
        set_error("Encoder output \"encoded_lengths\" is not a readable INT32 or INT64 tensor");
        // The copied values are freed here because the caller never receives them on this path.
        std::free(values);
        release_values(outputs);
        return -1;
    }
    *out_encoded_length = encoded_length;
    *out_values = values;
    *out_count = count;
    release_values(outputs);
    return 0;
}

// One decoder-joint step. For schema 1 it returns the logits for the caller to score. For schema 2
// it returns a single zero logit with vocab size 1, and passes the model's token and duration
// through out_token and out_duration instead. Both schemas return fresh heap copies of the two
// states for the next step; the caller frees all three buffers.
int ort_run_decoder_logits(DecoderSession* session, const float* encoder_outputs, int64_t encoded_frames,
                           int64_t encoder_length, int32_t target_token, int64_t time_index, const float* state1,
                           const float* state2, uint64_t input_state_length, float** out_logits,
                           uint64_t* out_logits_count, uint64_t* out_vocab_size, float** out_state1,
                           float** out_state2, uint64_t* out_state_length, int32_t* out_token,
                           int32_t* out_duration) {
    if (session == nullptr || encoder_outputs == nullptr || encoded_frames < 1 || encoder_length < 1 ||
        out_logits == nullptr || out_logits_count == nullptr || out_vocab_size == nullptr || out_state1 == nullptr ||
        out_state2 == nullptr || out_state_length == nullptr || out_token == nullptr || out_duration == nullptr) {
        set_error("Invalid arguments to ort_run_decoder_logits");
        return -1;
    }
    *out_token = -1;
    *out_duration = 1;
    if (session->session == nullptr) {
        set_error("Decoder session is null");
        return -1;
    }
    if (session->schema == 0) {
        set_error("Decoder schema is unknown");
        return -1;
    }
    const OrtMemoryInfo* memory = cpu_memory_info();
    if (memory == nullptr) return -1;
    // With 3 encoded frames, for example, encoder_length must be 3072.
    if (encoded_frames > std::numeric_limits<int64_t>::max() / kEncoderBins ||
        encoder_length != kEncoderBins * encoded_frames) {
        set_error("encoder_length does not match expected [bins * frames] for ort_run_decoder_logits");
        return -1;
    }
    if ((state1 == nullptr) != (state2 == nullptr)) {
        set_error("Decoder state inputs must be both null or both non-null");
        return -1;
    }
    if (state1 != nullptr && input_state_length != DecoderSession::kStateLength) {
        set_error("input_state_length does not match expected decoder state length");
        return -1;
    }
    // Null states mean a first step: both inputs then share the session's zeroed buffer, which
    // nothing in these files writes.
    if (state1 == nullptr) {
        state1 = session->zero_state.data();
        state2 = session->zero_state.data();
    }
    const bool schema1 = session->schema == 1;
    // Negative time indices are sent as 0.
    const int64_t index_value = std::max<int64_t>(time_index, 0);

    // Inputs in the order of the tensor contract; optional ones only when the model has them.
    const int64_t encoder_shape[] = {1, kEncoderBins, encoded_frames};
    const int64_t targets_shape[] = {1, 1};
    const int64_t scalar_shape[] = {1};
    const IntegerInput targets(session->targets_type, target_token);
    // The target length is always 1, since one target token is passed per step.
    const IntegerInput target_length(session->target_length_type, 1);
    const IntegerInput index(session->index_type, index_value);
    // Schema 1 sends its length under target_length_name's default, prednet_lengths_orig. Schema 2
    // uses decoder_target_length, set when the schema was detected.
    const bool pass_target_length = schema1 ? session->has_prednet_lengths_orig : session->has_target_length;
    const bool pass_index = !schema1 && session->has_index;

    std::array<OrtValue*, 6> inputs{};
    std::array<const char*, 6> input_names{};
    size_t input_count = 0;
    // Each name is recorded even when its make fails, so input_count may count a null slot. That
    // is harmless because a failure returns before Run, and release_values skips nulls.
    bool made = make_tensor(memory, encoder_outputs, static_cast<size_t>(encoder_length) * sizeof(float),
                            encoder_shape, 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, inputs[input_count]);
    input_names[input_count++] = session->encoder_outputs_name.c_str();
    if (made) {
        made = targets.make(memory, targets_shape, 2, inputs[input_count]);
        input_names[input_count++] = session->targets_name.c_str();
    }
    if (made && pass_target_length) {
        made = target_length.make(memory, scalar_shape, 1, inputs[input_count]);
        input_names[input_count++] = session->target_length_name.c_str();
    }
    if (made && pass_index) {
        made = index.make(memory, scalar_shape, 1, inputs[input_count]);
        input_names[input_count++] = session->index_name.c_str();
    }
    if (made) {
        made = make_tensor(memory, state1, DecoderSession::kStateLength * sizeof(float), kStateShape, 3,
                           ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, inputs[input_count]);
        input_names[input_count++] = session->input_state1_name.c_str();
    }
    if (made) {
        made = make_tensor(memory, state2, DecoderSession::kStateLength * sizeof(float), kStateShape, 3,
                           ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, inputs[input_count]);
        input_names[input_count++] = session->input_state2_name.c_str();
    }
    if (!made) {
        release_values(inputs);
        return -1;
    }

    // The output order decides where the states land. state_output is 1 for schema 1; for schema 2
    // it is 1, or 2 when the prednet lengths output is requested.
    std::array<const char*, 4> output_names{};
    size_t output_count = 0;
    if (schema1) {
        output_names[output_count++] = session->logits_name.c_str();
    } else {
        output_names[output_count++] = session->tokens_name.c_str();
        if (session->has_prednet_lengths_output) output_names[output_count++] = session->prednet_lengths_name.c_str();
    }
    const size_t state_output = output_count;
    output_names[output_count++] = session->output_state1_name.c_str();
    output_names[output_count++] = session->output_state2_name.c_str();

    std::array<OrtValue*, 4> outputs{};
    OrtStatus* status = api()->Run(session->session, nullptr, input_names.data(), inputs.data(), input_count,
                                   output_names.data(), output_count, outputs.data());
    release_values(inputs);
    if (!handle_status(status)) {
        release_values(outputs);
        return -1;
    }

    float* logits = nullptr;
    int64_t logits_count = 0;
    uint64_t vocab_size = 0;
    if (schema1) {
        logits = copy_tensor_to_heap(outputs[0], session->logits_name.c_str(), &logits_count);
        std::vector<int64_t> dims;
        // The second call re-reads the shape only to get dims; logits is already known to be
        // non-empty.
        if (logits == nullptr || tensor_element_count(outputs[0], &dims) < 1) {
            std::free(logits);
            release_values(outputs);
            return -1;
        }
        // The vocabulary size is the logits' last dimension: a [1, 1, 1, 1030] output gives 1030
        // from a count of 1030.
        vocab_size = dims.empty() ? 0 : static_cast<uint64_t>(std::max<int64_t>(dims.back(), 0));
    } else {
        // A one-float buffer keeps the contract that out_logits is always a heap buffer the caller
        // frees.
        logits = static_cast<float*>(std::malloc(sizeof(float)));
        if (logits == nullptr) {
            set_error("Failed to allocate canonical decoder logits placeholder");
            release_values(outputs);
            return -1;
        }
        logits[0] = 0.0f;
        logits_count = 1;
        vocab_size = 1;
        int64_t token = 0;
        // A negative token, or one above the int32 range, leaves out_token at -1.
        if (read_first_int64(outputs[0], &token) && token >= 0 && token <= std::numeric_limits<int32_t>::max())
            *out_token = static_cast<int32_t>(token);
        int64_t duration = 0;
        // outputs[1] holds the prednet lengths only when that output was requested; a duration
        // below 1 keeps the default of 1.
        if (session->has_prednet_lengths_output && read_first_int64(outputs[1], &duration) && duration >= 1 &&
            duration <= std::numeric_limits<int32_t>::max())
            *out_duration = static_cast<int32_t>(duration);
    }

    int64_t state1_count = 0, state2_count = 0;
    // state2 is copied only when state1 succeeded, so the cleanup below frees exactly what was
    // allocated.
    float* new_state1 = copy_tensor_to_heap(outputs[state_output], session->output_state1_name.c_str(), &state1_count);
    float* new_state2 = new_state1 == nullptr ? nullptr
                                              : copy_tensor_to_heap(outputs[state_output + 1],
                                                                    session->output_state2_name.c_str(), &state2_count);
    if (new_state1 == nullptr || new_state2 == nullptr) {
        std::free(new_state1);
        std::free(logits);
        release_values(outputs);
        return -1;
    }
    *out_logits = logits;
    *out_logits_count = static_cast<uint64_t>(logits_count);
    *out_vocab_size = vocab_size;
    *out_state1 = new_state1;
    *out_state2 = new_state2;
    *out_state_length = static_cast<uint64_t>(std::min(state1_count, state2_count));
    release_values(outputs);
    return 0;
}

// One Silero VAD step. The 64 context samples kept from the previous call are placed before the
// 512 new ones. The 576-float window, the recurrent state and the sample rate 16000 go to the
// model, and its first output value is the probability. Any failure before the probability is read
// leaves the state and context untouched.
int ort_run_vad_checked(VadSession* session, const float* samples, int32_t sample_count, float* out_probability) {
    // Written first so that every failure path reports 0.
    if (out_probability != nullptr) *out_probability = 0.0f;
    if (session == nullptr || samples == nullptr || sample_count <= 0 || out_probability == nullptr) {
        set_error("Invalid arguments to ort_run_vad");
        return -1;
    }
    if (sample_count != static_cast<int32_t>(VadSession::kFrameLength)) {
        set_error("Silero VAD expects exactly 512 samples at 16kHz per call");
        return -1;
    }
    if (session->session == nullptr) {
        set_error("VAD session is null");
        return -1;
    }
    const OrtMemoryInfo* memory = cpu_memory_info();
    if (memory == nullptr) return -1;

    // The window is rebuilt in the session's own buffer: context first, then the new frame.
    std::copy(session->context.begin(), session->context.end(), session->input.begin());
    std::copy(samples, samples + VadSession::kFrameLength, session->input.begin() + VadSession::kContextLength);

    const int64_t input_shape[] = {1, static_cast<int64_t>(VadSession::kInputLength)};
    const int64_t state_shape[] = {2, 1, 128};
    const int64_t sample_rate = 16000;
    std::array<OrtValue*, 3> inputs{};
    // These tensors point into the session's arrays, so one handle must not run on two threads at
    // once. The sample rate is a rank-0 INT64 scalar, hence the null shape.
    if (!make_tensor(memory, session->input.data(), sizeof session->input, input_shape, 2,
                     ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, inputs[0]) ||
        !make_tensor(memory, session->state.data(), sizeof session->state, state_shape, 3,
                     ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, inputs[1]) ||
        !make_tensor(memory, &sample_rate, sizeof sample_rate, nullptr, 0, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                     inputs[2])) {
        release_values(inputs);
        return -1;
    }
    const char* input_names[] = {"input", "state", "sr"};
    const char* output_names[] = {"output", "stateN"};
    std::array<OrtValue*, 2> outputs{};
    OrtStatus* status = api()->Run(session->session, nullptr, input_names, inputs.data(), 3, output_names, 2,
                                   outputs.data());
    release_values(inputs);
    if (!handle_status(status)) {
        release_values(outputs);
        return -1;
    }
    int64_t probability_count = 0;
    const float* probability = float_tensor_data(outputs[0], "output", probability_count);
    if (probability == nullptr) {
        release_values(outputs);
        return -1;
    }
    *out_probability = probability[0];
    // A state that cannot be read keeps the old one; the step itself still counts.
    int64_t state_count = 0;
    if (const float* state = float_tensor_data(outputs[1], "stateN", state_count)) {
        // At most 256 floats are copied. A shorter state overwrites only its prefix, and the rest
        // of the old state remains.
        size_t n = std::min(static_cast<size_t>(state_count), VadSession::kStateLength);
        std::copy(state, state + n, session->state.begin());
    }
    // The new context is the last 64 floats of the window, that is, the tail of the 512 samples
    // just passed in.
    std::copy(session->input.end() - VadSession::kContextLength, session->input.end(), session->context.begin());
    release_values(outputs);
    return 0;
}

// Here a failure and a zero probability both give 0; ort_run_vad_checked tells them apart.
float ort_run_vad(VadSession* session, const float* samples, int32_t sample_count) {
    float probability = 0.0f;
    return ort_run_vad_checked(session, samples, sample_count, &probability) == 0 ? probability : 0.0f;
}

// Zeroes the state and context so the next step starts a fresh stream. The input window is rebuilt
// on every call and needs no reset.
void ort_reset_vad(VadSession* session) {
    if (session == nullptr) return;
    session->state.fill(0.0f);
    session->context.fill(0.0f);
}

// Frees the malloc'd buffers returned by ort_run_encoder and ort_run_decoder_logits; a null
// pointer is accepted.
void ort_free_buffer(void* buffer) { std::free(buffer); }

}  // extern "C"
