// The bridge's process-wide state, error recording, session configuration and session lifecycle.

#include <stdlib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "onnx_bridge_config.hpp"
#include "onnx_bridge_internal.hpp"
#include "onnxruntime_session_options_config_keys.h"

namespace sorvano::onnxbridge {
namespace {

// Initialisation and shutdown run under one mutex so that sessions created on several threads at
// once (the VAD scorer on the capture side, the engine on the inference side) initialise the
// runtime exactly once; a failed attempt leaves nothing behind and the next call retries. The
// ready flag lets every later call skip the mutex.
std::mutex g_init_mutex;
std::atomic<bool> g_ready{false};
const OrtApi* g_api = nullptr;
OrtEnv* g_env = nullptr;
OrtMemoryInfo* g_memory_info = nullptr;
std::atomic<uint32_t> g_requested_api_version{kRequestedApiVersion};

// The runtime keeps a usage log and a device id of its own under the user's cache folder, and starts
// an uploader, unless its environment variable says otherwise as its environment is created; its API
// switch comes only after that, too late. Nothing about a dictation may leave the program's own
// folders, so the variable is set whatever the user's environment says. It is set as the program
// loads, ahead of the program's own initialisers, while the program has no other thread: the runtime
// starts later on a worker, beside threads that read the environment at any moment, and a change
// then can free the environment's array under such a reader.
__attribute__((constructor(101))) void keep_the_runtime_quiet() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 1); }

// Each thread keeps its own last failure: a VAD step failing on the capture queue must not replace
// the text that the inference queue is about to read for its own failure.
thread_local std::string t_last_error;

int initialize_locked() {
    if (g_api != nullptr && g_env != nullptr) {
        if (g_memory_info != nullptr) return 0;
        if (!handle_status(g_api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &g_memory_info))) {
            g_memory_info = nullptr;
            return -1;
        }
        return 0;
    }
    const OrtApiBase* base = OrtGetApiBase();
    uint32_t version = g_requested_api_version.load();
    g_api = base != nullptr ? base->GetApi(version) : nullptr;
    if (g_api == nullptr) {
        std::string message = "Failed to acquire ONNX Runtime API";
        message += " version " + std::to_string(version);
        const char* library = base != nullptr ? base->GetVersionString() : nullptr;
        message += " from ONNX Runtime ";
        message += library != nullptr ? library : "(unknown version)";
        set_error(message);
        return -1;
    }
    if (!handle_status(g_api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "sorvano", &g_env))) {
        g_env = nullptr;
        return -1;
    }
    if (OrtStatus* status = g_api->DisableTelemetryEvents(g_env)) g_api->ReleaseStatus(status);
    if (!handle_status(g_api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &g_memory_info))) {
        g_memory_info = nullptr;
        return -1;
    }
    return 0;
}

bool apply_session_options(OrtSessionOptions* options, const SessionConfig& config) {
    if (options == nullptr) {
        set_error("Session options are null");
        return false;
    }
    const OrtApi* ort = api();
    return handle_status(ort->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL)) &&
           handle_status(ort->SetIntraOpNumThreads(options, config.intra_op_threads)) &&
           handle_status(ort->SetInterOpNumThreads(options, config.inter_op_threads)) &&
           handle_status(ort->SetSessionExecutionMode(options, static_cast<ExecutionMode>(execution_mode_for(config)))) &&
           // A dictation tool idles most of the time: worker threads must sleep, not spin, between runs.
           handle_status(ort->AddSessionConfigEntry(options, kOrtSessionOptionsConfigAllowIntraOpSpinning, "0")) &&
           handle_status(ort->AddSessionConfigEntry(options, kOrtSessionOptionsConfigAllowInterOpSpinning, "0"));
}

OrtSessionOptions* make_options(const SessionConfig& config) {
    const OrtApi* ort = api();
    OrtSessionOptions* options = nullptr;
    if (!handle_status(ort->CreateSessionOptions(&options)) || options == nullptr) return nullptr;
    if (!apply_session_options(options, config)) {
        ort->ReleaseSessionOptions(options);
        return nullptr;
    }
    return options;
}

// Tries the CoreML provider; any problem with it is dropped silently and the CPU decides.
OrtSession* try_coreml_session(const char* model_path, const SessionConfig& config, OrtSessionOptions*& options) {
    const OrtApi* ort = api();
    const char* keys[] = {"ModelFormat", "MLComputeUnits", "RequireStaticInputShapes"};
    const char* values[] = {config.coreml_model_format.c_str(), config.coreml_compute_units.c_str(),
                            config.coreml_require_static_input_shapes.c_str()};
    if (OrtStatus* status = ort->SessionOptionsAppendExecutionProvider(options, "CoreML", keys, values, 3)) {
        ort->ReleaseStatus(status);
        return nullptr;
    }
    OrtSession* session = nullptr;
    OrtStatus* status = ort->CreateSession(g_env, model_path, options, &session);
    if (status == nullptr && session != nullptr) return session;
    if (status != nullptr) ort->ReleaseStatus(status);
    if (session != nullptr) ort->ReleaseSession(session);
    // The options now carry the refused provider: start over with plain ones.
    ort->ReleaseSessionOptions(options);
    options = make_options(config);
    return nullptr;
}

OrtSession* create_session(const char* model_path, const SessionConfig& config) {
    if (model_path == nullptr || *model_path == '\0') {
        set_error("Model path is empty");
        return nullptr;
    }
    if (ensure_initialized() != 0) return nullptr;
    const OrtApi* ort = api();
    OrtSessionOptions* options = make_options(config);
    if (options == nullptr) return nullptr;
    if (config.coreml_enabled) {
        if (OrtSession* session = try_coreml_session(model_path, config, options)) {
            ort->ReleaseSessionOptions(options);
            return session;
        }
        if (options == nullptr) return nullptr;
    }
    OrtSession* session = nullptr;
    OrtStatus* status = ort->CreateSession(g_env, model_path, options, &session);
    ort->ReleaseSessionOptions(options);
    if (!handle_status(status)) {
        if (session != nullptr) ort->ReleaseSession(session);
        return nullptr;
    }
    return session;
}

ONNXTensorElementDataType read_tensor_element_type_from_type_info(OrtTypeInfo* info, ONNXTensorElementDataType fallback) {
    const OrtApi* ort = api();
    ONNXType onnx_type = ONNX_TYPE_UNKNOWN;
    ONNXTensorElementDataType result = fallback;
    const OrtTensorTypeAndShapeInfo* tensor_info = nullptr;
    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (handle_status(ort->GetOnnxTypeFromTypeInfo(info, &onnx_type)) && onnx_type == ONNX_TYPE_TENSOR &&
        handle_status(ort->CastTypeInfoToTensorInfo(info, &tensor_info)) && tensor_info != nullptr &&
        handle_status(ort->GetTensorElementType(tensor_info, &element))) {
        result = element;
    }
    ort->ReleaseTypeInfo(info);
    return result;
}

ONNXTensorElementDataType read_session_input_tensor_type(OrtSession* session, size_t index,
                                                        ONNXTensorElementDataType fallback) {
    OrtTypeInfo* info = nullptr;
    if (!handle_status(api()->SessionGetInputTypeInfo(session, index, &info)) || info == nullptr) return fallback;
    return read_tensor_element_type_from_type_info(info, fallback);
}

ONNXTensorElementDataType read_session_output_tensor_type(OrtSession* session, size_t index,
                                                         ONNXTensorElementDataType fallback) {
    OrtTypeInfo* info = nullptr;
    if (!handle_status(api()->SessionGetOutputTypeInfo(session, index, &info)) || info == nullptr) return fallback;
    return read_tensor_element_type_from_type_info(info, fallback);
}

using NameIndex = std::map<std::string, size_t>;

// Reads every input (or output) name of the session into a name-to-index map.
bool read_names(OrtSession* session, OrtAllocator* allocator, bool inputs, NameIndex& names) {
    const OrtApi* ort = api();
    size_t count = 0;
    if (!handle_status(inputs ? ort->SessionGetInputCount(session, &count) : ort->SessionGetOutputCount(session, &count)))
        return false;
    for (size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        OrtStatus* status = inputs ? ort->SessionGetInputName(session, i, allocator, &name)
                                   : ort->SessionGetOutputName(session, i, allocator, &name);
        if (!handle_status(status)) return false;
        if (name == nullptr) continue;
        names.emplace(name, i);
        allocator->Free(allocator, name);
    }
    return true;
}

bool contains_name(const NameIndex& names, std::initializer_list<const char*> wanted) {
    for (const char* name : wanted)
        if (names.find(name) == names.end()) return false;
    return true;
}

ONNXTensorElementDataType declared_type(OrtSession* session, const NameIndex& names, const char* name, bool input,
                                        ONNXTensorElementDataType fallback) {
    auto it = names.find(name);
    if (it == names.end()) return fallback;
    return input ? read_session_input_tensor_type(session, it->second, fallback)
                 : read_session_output_tensor_type(session, it->second, fallback);
}

// The last dimension an output declares; -1 when the output is missing, not a tensor or dynamic there.
int64_t declared_last_dimension(OrtSession* session, const NameIndex& names, const char* name) {
    auto it = names.find(name);
    if (it == names.end()) return -1;
    const OrtApi* ort = api();
    OrtTypeInfo* info = nullptr;
    if (!handle_status(ort->SessionGetOutputTypeInfo(session, it->second, &info)) || info == nullptr) return -1;
    int64_t last = -1;
    const OrtTensorTypeAndShapeInfo* tensor_info = nullptr;
    size_t count = 0;
    if (handle_status(ort->CastTypeInfoToTensorInfo(info, &tensor_info)) && tensor_info != nullptr &&
        handle_status(ort->GetDimensionsCount(tensor_info, &count)) && count > 0) {
        std::vector<int64_t> dims(count);
        if (handle_status(ort->GetDimensions(tensor_info, dims.data(), count)) && dims.back() > 0) last = dims.back();
    }
    ort->ReleaseTypeInfo(info);
    return last;
}

bool detect_decoder_schema(DecoderSession& record) {
    const OrtApi* ort = api();
    OrtAllocator* allocator = nullptr;
    if (!handle_status(ort->GetAllocatorWithDefaultOptions(&allocator)) || allocator == nullptr) {
        set_error("Failed to acquire ONNX Runtime allocator");
        return false;
    }
    NameIndex inputs, outputs;
    if (!read_names(record.session, allocator, true, inputs)) return false;
    if (!read_names(record.session, allocator, false, outputs)) return false;

    bool schema1 = contains_name(inputs, {"encoder_outputs", "targets", "input_states_1", "input_states_2"}) &&
                   contains_name(outputs, {"outputs", "output_states_1", "output_states_2"});
    bool schema2 = contains_name(inputs, {"encoder_outputs", "decoder_targets", "decoder_input_states_1",
                                          "decoder_input_states_2"}) &&
                   contains_name(outputs, {"decoder_tokens", "decoder_output_states_1", "decoder_output_states_2"});
    OrtSession* session = record.session;
    record.scored_classes = declared_last_dimension(session, outputs, "outputs");
    if (schema1) {
        record.schema = 1;
        record.has_prednet_lengths_orig = inputs.count("prednet_lengths_orig") > 0;
        record.has_target_length = false;
        record.has_index = false;
        record.has_prednet_lengths_output = false;
        record.targets_type = declared_type(session, inputs, "targets", true, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
        return true;
    }
    if (schema2) {
        record.schema = 2;
        record.has_prednet_lengths_orig = false;
        record.has_target_length = inputs.count("decoder_target_length") > 0;
        record.has_index = inputs.count("index") > 0;
        record.has_prednet_lengths_output = outputs.count("decoder_prednet_lengths") > 0;
        record.targets_name = "decoder_targets";
        record.target_length_name = "decoder_target_length";
        record.input_state1_name = "decoder_input_states_1";
        record.input_state2_name = "decoder_input_states_2";
        record.output_state1_name = "decoder_output_states_1";
        record.output_state2_name = "decoder_output_states_2";
        record.targets_type = declared_type(session, inputs, "decoder_targets", true, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
        record.target_length_type =
            declared_type(session, inputs, "decoder_target_length", true, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
        record.index_type = declared_type(session, inputs, "index", true, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
        record.tokens_type = declared_type(session, outputs, "decoder_tokens", false, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
        record.prednet_lengths_type =
            declared_type(session, outputs, "decoder_prednet_lengths", false, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
        return true;
    }
    set_error("Decoder model has an unsupported input/output schema");
    return false;
}

// A handle record around a new session; a failed preparation releases the session again.
template <typename Record>
Record* create_handle(const char* model_path, const SessionConfig& config, bool (*prepare)(Record&) = nullptr) {
    std::unique_ptr<Record> record(new (std::nothrow) Record);
    if (!record) {
        set_error("Failed to allocate the session handle");
        return nullptr;
    }
    record->session = create_session(model_path, config);
    if (record->session == nullptr) return nullptr;
    if (prepare != nullptr && !prepare(*record)) {
        api()->ReleaseSession(record->session);
        return nullptr;
    }
    return record.release();
}

template <typename Record>
void destroy_handle(Record* record) {
    if (record == nullptr) return;
    if (record->session != nullptr) api()->ReleaseSession(record->session);
    delete record;
}

}  // namespace

int ensure_initialized() {
    if (g_ready.load(std::memory_order_acquire)) return 0;
    std::lock_guard lock(g_init_mutex);
    int result = initialize_locked();
    if (result == 0) g_ready.store(true, std::memory_order_release);
    return result;
}

const OrtApi* api() { return g_api; }

const OrtMemoryInfo* cpu_memory_info() {
    if (ensure_initialized() != 0) return nullptr;
    return g_memory_info;
}

void set_error(std::string_view message) { t_last_error.assign(message); }

bool handle_status(OrtStatus* status) {
    if (status == nullptr) return true;
    const char* message = g_api != nullptr ? g_api->GetErrorMessage(status) : nullptr;
    set_error(message != nullptr ? message : "unknown ONNX Runtime error");
    if (g_api != nullptr) g_api->ReleaseStatus(status);
    return false;
}

const char* element_type_name(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "FLOAT";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "UINT8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "INT8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "UINT16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "INT16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "INT32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "INT64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "STRING";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "BOOL";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "FLOAT16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "DOUBLE";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "UINT32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "UINT64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "BFLOAT16";
        default: return "another type";
    }
}

void set_requested_api_version_for_testing(uint32_t version) {
    g_requested_api_version.store(version == 0 ? kRequestedApiVersion : version);
}

}  // namespace sorvano::onnxbridge

using namespace sorvano::onnxbridge;

extern "C" {

int ort_initialize(void) { return ensure_initialized(); }

const char* ort_last_error(void) { return t_last_error.c_str(); }

AsrSession* ort_create_asr_session(const char* model_path) {
    return create_handle<AsrSession>(model_path, make_asr_session_config());
}

void ort_destroy_asr_session(AsrSession* session) { destroy_handle(session); }

DecoderSession* ort_create_decoder_session(const char* model_path) {
    return create_handle<DecoderSession>(model_path, make_asr_session_config(), detect_decoder_schema);
}

void ort_destroy_decoder_session(DecoderSession* session) { destroy_handle(session); }

int64_t ort_decoder_scored_classes(const DecoderSession* session) {
    return session != nullptr ? session->scored_classes : -1;
}

VadSession* ort_create_vad_session(const char* model_path) {
    return create_handle<VadSession>(model_path, make_vad_session_config());
}

void ort_destroy_vad_session(VadSession* session) { destroy_handle(session); }

void ort_shutdown(void) {
    std::lock_guard lock(g_init_mutex);
    g_ready.store(false, std::memory_order_release);
    if (g_api != nullptr && g_memory_info != nullptr) g_api->ReleaseMemoryInfo(g_memory_info);
    g_memory_info = nullptr;
    if (g_api != nullptr && g_env != nullptr) g_api->ReleaseEnv(g_env);
    g_env = nullptr;
    g_api = nullptr;
}

}  // extern "C"

#if defined(__SANITIZE_ADDRESS__)
// ONNX Runtime is not built with the sanitizers and keeps a small allocation from creating its
// environment for the life of the process (also after ReleaseEnv). Every program that links the
// bridge loads the runtime, so the leak checker is told here, narrowly, to ignore that library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
#endif
