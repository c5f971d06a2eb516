#pragma once
// Session tuning read from the environment at every session creation (never cached).

#include <cstdint>
#include <optional>
#include <string>

namespace sorvano::onnxbridge {

struct SessionConfig {
    int32_t intra_op_threads = 1;
    int32_t inter_op_threads = 1;
    bool coreml_enabled = false;
    std::string coreml_model_format = "MLProgram";
    std::string coreml_compute_units = "ALL";
    std::string coreml_require_static_input_shapes = "1";
};

/// The variable's text; unset and empty both count as absent.
std::optional<std::string> env_value(const char* name);

/// Base-10 integer (strtol rules: leading blanks and a sign accepted, nothing may follow), raised
/// to 1 and capped at max; the default when absent or unparsable.
int32_t parse_env_int_clamped(const char* name, int32_t fallback, int32_t max);

/// "1", "true", "yes", "on" in any letter case; anything else, absence included, is false.
bool parse_env_bool(const char* name);

/// Encoder and decoder sessions: every field may be overridden.
SessionConfig make_asr_session_config();

/// The VAD session: its own two thread variables, never CoreML.
SessionConfig make_vad_session_config();

/// ORT_PARALLEL when more than one inter-op thread is asked for, else ORT_SEQUENTIAL.
int execution_mode_for(const SessionConfig& config);

}  // namespace sorvano::onnxbridge
