/*
 * Turns environment variables into session tuning. Each make_*_config call reads the variables
 * again, so a changed value takes effect at the next session creation. Integers pass through
 * parse_env_int_clamped, which keeps them within 1..max. execution_mode_for then picks the
 * runtime's execution mode from the inter-op thread count.
 */
#include "onnx_bridge_config.hpp"

#include <cstdlib>

namespace sorvano::onnxbridge {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

int32_t parse_env_int_clamped(const char* name, int32_t fallback, int32_t max) {
    auto text = env_value(name);
    if (!text) return fallback;
    const char* begin = text->c_str();
    char* end = nullptr;
    long value = std::strtol(begin, &end, 10);
    // Text with no digits, or with anything after the number such as "4x", gives the fallback. "0"
    // or "-3" becomes 1, and "40" with max 16 becomes 16.
    if (end == begin || *end != '\0') return fallback;
    // Out-of-range text saturates in strtol, which the clamp below turns into the limits.
    if (value < 1) return 1;
    if (value > max) return max;
    return static_cast<int32_t>(value);
}

bool parse_env_bool(const char* name) {
    auto text = env_value(name);
    if (!text) return false;
    std::string lower;
    lower.reserve(text->size());
    // ASCII-only lowering: "TRUE" and "On" match, and any other byte passes through unchanged.
    for (char c : *text) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

SessionConfig make_asr_session_config() {
    SessionConfig config;
    config.intra_op_threads = parse_env_int_clamped("SORVANO_ORT_INTRA_OP_THREADS", 2, 16);
    config.inter_op_threads = parse_env_int_clamped("SORVANO_ORT_INTER_OP_THREADS", 1, 16);
    config.coreml_enabled = parse_env_bool("SORVANO_ORT_COREML_ENABLED");
    if (auto v = env_value("SORVANO_ORT_COREML_MODEL_FORMAT")) config.coreml_model_format = *v;
    if (auto v = env_value("SORVANO_ORT_COREML_COMPUTE_UNITS")) config.coreml_compute_units = *v;
    if (auto v = env_value("SORVANO_ORT_COREML_REQUIRE_STATIC_INPUT_SHAPES"))
        config.coreml_require_static_input_shapes = *v;
    return config;
}

SessionConfig make_vad_session_config() {
    SessionConfig config;
    // VAD sessions default to one thread of each kind and cap at 8, half the ASR cap.
    config.intra_op_threads = parse_env_int_clamped("SORVANO_ORT_VAD_INTRA_OP_THREADS", 1, 8);
    config.inter_op_threads = parse_env_int_clamped("SORVANO_ORT_VAD_INTER_OP_THREADS", 1, 8);
    config.coreml_enabled = false;
    return config;
}

int execution_mode_for(const SessionConfig& config) {
    // These literals are the runtime's ExecutionMode values named beside them; the session code
    // casts the int back.
    return config.inter_op_threads > 1 ? 1 /* ORT_PARALLEL */ : 0 /* ORT_SEQUENTIAL */;
}

}  // namespace sorvano::onnxbridge
