#pragma once
// Process-wide runtime state, error recording and the handle records, shared by the bridge's
// session and run halves. Not part of the bridge's interface.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "onnx_bridge.h"
#include "onnxruntime_c_api.h"

struct AsrSession {
    OrtSession* session = nullptr;
};

struct DecoderSession {
    static constexpr size_t kStateLength = 1280;

    OrtSession* session = nullptr;
    int32_t schema = 0;  // 0 unknown, 1 or 2
    bool has_prednet_lengths_orig = false;
    bool has_target_length = false;
    bool has_index = false;
    std::string encoder_outputs_name = "encoder_outputs";
    std::string targets_name = "targets";
    std::string target_length_name = "prednet_lengths_orig";
    std::string index_name = "index";
    std::string input_state1_name = "input_states_1";
    std::string input_state2_name = "input_states_2";
    std::string logits_name = "outputs";
    std::string output_state1_name = "output_states_1";
    std::string output_state2_name = "output_states_2";
    std::string tokens_name = "decoder_tokens";
    std::string prednet_lengths_name = "decoder_prednet_lengths";
    bool has_prednet_lengths_output = false;
    int64_t scored_classes = -1;  // the declared last dimension of the logits, -1 when not declared
    ONNXTensorElementDataType targets_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    ONNXTensorElementDataType target_length_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    ONNXTensorElementDataType index_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    ONNXTensorElementDataType tokens_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    ONNXTensorElementDataType prednet_lengths_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    std::array<float, kStateLength> zero_state{};
};

struct VadSession {
    static constexpr size_t kStateLength = 256;  // [2, 1, 128]
    static constexpr size_t kContextLength = 64;
    static constexpr size_t kFrameLength = 512;
    static constexpr size_t kInputLength = kContextLength + kFrameLength;

    OrtSession* session = nullptr;
    std::array<float, kStateLength> state{};
    std::array<float, kContextLength> context{};
    std::array<float, kInputLength> input{};
};

namespace sorvano::onnxbridge {

/// The API version the bridge asks the runtime for.
inline constexpr uint32_t kRequestedApiVersion = 23;

/// 0 once the API table, environment and CPU memory description exist; -1 with the reason recorded.
int ensure_initialized();

/// The API table; only meaningful after ensure_initialized() succeeded.
const OrtApi* api();

/// The CPU memory description, initialising first; null when that fails.
const OrtMemoryInfo* cpu_memory_info();

/// Replaces the calling thread's last-error text.
void set_error(std::string_view message);

/// True for success (a null status). A failure records the runtime's message and releases the status.
bool handle_status(OrtStatus* status);

/// "FLOAT", "FLOAT16", ... for messages.
const char* element_type_name(ONNXTensorElementDataType type);

/// Test hook: the API version asked of the runtime on the next initialisation (0 restores the default).
void set_requested_api_version_for_testing(uint32_t version);

}  // namespace sorvano::onnxbridge
