/*
 * Runs speech recognition as three stages: audio to features, features through the ONNX encoder,
 * and encoder output through a TDT decoder to text. Each public entry point takes inferenceLock_,
 * so only one recognition runs at a time. Each records per-stage wall-clock times from a steady
 * clock. The sessions and tokenizer are built from files by one constructor, while the other
 * accepts ready-made parts. A shared stop flag, checked between stages, makes running and later
 * calls throw RecognitionStopped.
 */
#include "ASR/ParakeetEngine.hpp"

#include <chrono>
#include <cstdio>

#include "Shared/StringFormat.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Measures in nanoseconds and divides to fractional milliseconds, so sub-millisecond stages do not
// round to zero.
double millisecondsBetween(SteadyClock::time_point start, SteadyClock::time_point end) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1'000'000.0;
}

}  // namespace

// The extractor configuration used when the path-based constructor is given no extractor.
AudioFeatureExtractor::Configuration ParakeetEngine::standardFeatureConfiguration() {
    return AudioFeatureExtractor::Configuration{16000, 128, 512, 400, 160, 0, 8000};
}

ParakeetEngine::ParakeetEngine(const std::string& encoderPath, const std::string& decoderPath,
                               const std::string& vocabularyPath,
                               std::unique_ptr<AudioFeatureExtracting> featureExtractor) {
    // In this order, so that a decoder of the wrong naming scheme is reported before the vocabulary
    // is read; whatever was built is released when a later step throws.
    encoderSession_ = std::make_unique<OnnxEncoderSession>(encoderPath);
    // Kept as a local until its class count has been checked against the vocabulary, then moved
    // into the decoder.
    auto decoderSession = std::make_unique<OnnxDecoderSession>(decoderPath);
    auto tokenizer = SentencePieceLikeTokenizer::fromFile(vocabularyPath);
    // Too few pieces put blank inside the model's pieces: every step would read as blank or as a piece
    // the vocabulary does not have, and recognition would give empty text without saying why.
    if (auto classes = decoderSession->scoredClasses()) {
        // Removes the duration classes and the single blank from the scored classes. With, say,
        // 1030 classes and 5 durations, that leaves 1030−5−1 = 1024 pieces. A vocabulary at least
        // that large passes; an undeclared class count skips the check.
        const int64_t modelPieces = *classes - TDTDecoder::durationClasses - 1;
        if (tokenizer.size() < modelPieces) {
            throw VocabularyError(VocabularyError::Kind::invalidFormat,
                                  "Vocabulary file " + vocabularyPath + " holds " + std::to_string(tokenizer.size()) +
                                      " pieces but the decoder model " + decoderPath + " scores " +
                                      std::to_string(modelPieces) + "; they do not belong together");
        }
    }
    decoder_ = std::make_unique<TDTDecoder>(std::move(decoderSession), std::move(tokenizer));
    // A null extractor is replaced by one with the standard configuration.
    featureExtractor_ = featureExtractor ? std::move(featureExtractor)
                                         : std::make_unique<AudioFeatureExtractor>(standardFeatureConfiguration());
}

// Takes the parts as given, with no vocabulary check and no default extractor.
ParakeetEngine::ParakeetEngine(std::unique_ptr<EncoderRunning> encoderSession,
                               std::unique_ptr<DecoderTranscribing> decoder,
                               std::unique_ptr<AudioFeatureExtracting> featureExtractor)
    : encoderSession_(std::move(encoderSession)),
      decoder_(std::move(decoder)),
      featureExtractor_(std::move(featureExtractor)) {}

// Stages already running finish; the flag is seen at the next check in decodeWithTimings or
// encodeAndDecode.
void ParakeetEngine::stopAllRecognition() { stopped_.store(true); }

// The timings are written through the out-parameters only after both stages succeed; a throw
// leaves them as they were. Callers must already hold inferenceLock_.
std::string ParakeetEngine::encodeAndDecode(const FeatureTensor& features, double& encoderMs, double& decoderMs) {
    if (stopped_.load()) throw RecognitionStopped();
    const auto encoderStart = SteadyClock::now();
    EncoderOutput encoded = encoderSession_->runEncoder(features);
    const auto encoderEnd = SteadyClock::now();
    // Checked again between encoder and decoder, so a stop that arrives during encoding skips
    // decoding.
    if (stopped_.load()) throw RecognitionStopped();
    const auto decoderStart = SteadyClock::now();
    std::string text = decoder_->decode(encoded);
    const auto end = SteadyClock::now();
    encoderMs = millisecondsBetween(encoderStart, encoderEnd);
    decoderMs = millisecondsBetween(decoderStart, end);
    return text;
}

// totalMs spans the stop check and all three stages, so it is slightly more than their sum.
ParakeetEngine::DecodeTimings ParakeetEngine::decodeWithTimings(const SampleArray& audio) {
    DecodeTimings timings;
    const auto totalStart = SteadyClock::now();
    if (stopped_.load()) throw RecognitionStopped();
    const auto featureStart = SteadyClock::now();
    FeatureTensor features = featureExtractor_->extractFeatures(audio);
    timings.featureMs = millisecondsBetween(featureStart, SteadyClock::now());
    timings.text = encodeAndDecode(features, timings.encoderMs, timings.decoderMs);
    timings.totalMs = millisecondsBetween(totalStart, SteadyClock::now());
    return timings;
}

TranscriptionResult ParakeetEngine::transcribe(const SampleArray& audio) {
    std::lock_guard lock(inferenceLock_);
    // The reported latency is decodeWithTimings' total and leaves out the wait for the lock.
    DecodeTimings timings = decodeWithTimings(audio);
    return TranscriptionResult{std::move(timings.text), {}, true, timings.totalMs};
}

TranscriptionResult ParakeetEngine::transcribeFeatures(const FeatureTensor& features) {
    std::lock_guard lock(inferenceLock_);
    const auto start = SteadyClock::now();
    double encoderMs = 0, decoderMs = 0;
    // Bypasses feature extraction, so only encoder and decoder times are logged.
    std::string text = encodeAndDecode(features, encoderMs, decoderMs);
    const double latency = millisecondsBetween(start, SteadyClock::now());
    Log::info("ASR", formatString("features decode latency_ms=%.1f encoder_ms=%.1f decoder_ms=%.1f", latency, encoderMs,
                            decoderMs));
    return TranscriptionResult{std::move(text), {}, true, latency};
}

PartialResult ParakeetEngine::transcribeChunk(const SampleArray& audio, const StreamingContext& context) {
    std::lock_guard lock(inferenceLock_);
    // Waiting for the lock is not part of the chunk's latency.
    const auto chunkStart = SteadyClock::now();
    // The whole window is decoded, so the text also covers the context samples. For example, 1600
    // left, 8000 chunk and 1600 right samples make an 11200-sample window.
    SampleArray window;
    window.reserve(context.leftContextSamples.size() + audio.size() + context.rightContextSamples.size());
    window.insert(window.end(), context.leftContextSamples.begin(), context.leftContextSamples.end());
    window.insert(window.end(), audio.begin(), audio.end());
    window.insert(window.end(), context.rightContextSamples.begin(), context.rightContextSamples.end());
    DecodeTimings timings = decodeWithTimings(window);
    const double latency = millisecondsBetween(chunkStart, SteadyClock::now());
    // Text is marked stable when no later audio can change it: on the final chunk, or when there
    // is no right context to revise it.
    const bool stable = context.isFinalChunk || context.rightContextSamples.empty();
    Log::info("ASR", formatString("chunk=%lld final=%d stable=%d latency_ms=%.1f feature_ms=%.1f encoder_ms=%.1f decoder_ms=%.1f",
                            static_cast<long long>(context.chunkIndex), context.isFinalChunk ? 1 : 0, stable ? 1 : 0, latency,
                            timings.featureMs, timings.encoderMs, timings.decoderMs));
    return PartialResult{std::move(timings.text), stable, latency, timings.featureMs, timings.encoderMs,
                         timings.decoderMs};
}

}  // namespace sorvano
