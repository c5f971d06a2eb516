#ifndef SORVANO_ONNX_BRIDGE_H
#define SORVANO_ONNX_BRIDGE_H
/*
 * The flat bridge between Sorvano and ONNX Runtime. Nothing else in the program talks to the
 * runtime: callers pass plain pointers, integers and float arrays, and receive opaque handles,
 * status codes and heap buffers that they release with ort_free_buffer.
 *
 * Conventions: functions return 0 for success and -1 for failure (create functions a null handle,
 * ort_run_vad a probability of 0). A failure leaves its text for ort_last_error, which is kept per
 * calling thread and never cleared by a success, so read it right after the failing call. No function
 * throws. One handle is used by one thread at a time; different handles may run in parallel.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The Parakeet encoder session. */
typedef struct AsrSession AsrSession;
/* The Parakeet decoder-joint session with the naming scheme detected at creation. */
typedef struct DecoderSession DecoderSession;
/* The Silero VAD session with its recurrent state and 64-sample context. */
typedef struct VadSession VadSession;

/* 0 when the runtime (API version 23), its environment and the CPU memory description are ready. */
int ort_initialize(void);

/* The text of this thread's last failure; the empty string when nothing failed yet. Never null;
 * valid until this thread records its next failure. */
const char* ort_last_error(void);

AsrSession* ort_create_asr_session(const char* model_path);
void ort_destroy_asr_session(AsrSession* session);

DecoderSession* ort_create_decoder_session(const char* model_path);
void ort_destroy_decoder_session(DecoderSession* session);
/* How many classes the model declares its logits score per step (pieces, blank, then the duration
 * classes); -1 when the model leaves that dimension open or has no logits output. */
int64_t ort_decoder_scored_classes(const DecoderSession* session);

VadSession* ort_create_vad_session(const char* model_path);
void ort_destroy_vad_session(VadSession* session);

/* Releases the process-wide runtime state; the next call initialises it again. Must not overlap any
 * other bridge call. */
void ort_shutdown(void);

/* One encoder run over bin-major log-mel features [1, 128, frame_count]. */
int ort_run_encoder(AsrSession* session, const float* features, int64_t frame_count, uint64_t feature_length,
                    float** out_values, int64_t* out_count, int64_t* out_encoded_length);

/* One decoder-joint step. state1 and state2 are both null (zero states) or both hold
 * input_state_length (1280) floats. out_token stays -1 and out_duration 1 unless the model gives them. */
int ort_run_decoder_logits(DecoderSession* session, const float* encoder_outputs, int64_t encoded_frames,
                           int64_t encoder_length, int32_t target_token, int64_t time_index, const float* state1,
                           const float* state2, uint64_t input_state_length, float** out_logits,
                           uint64_t* out_logits_count, uint64_t* out_vocab_size, float** out_state1,
                           float** out_state2, uint64_t* out_state_length, int32_t* out_token,
                           int32_t* out_duration);

/* The speech probability of exactly 512 samples at 16 kHz; 0 on any failure (state kept). */
float ort_run_vad(VadSession* session, const float* samples, int32_t sample_count);
/* The same step, telling a failure (-1) from a probability of 0 (0, with *out_probability set). */
int ort_run_vad_checked(VadSession* session, const float* samples, int32_t sample_count, float* out_probability);
void ort_reset_vad(VadSession* session);

void ort_free_buffer(void* buffer);

#ifdef __cplusplus
}
#endif

#endif /* SORVANO_ONNX_BRIDGE_H */
