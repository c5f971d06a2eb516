#include "ASR/TDTDecoder.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Shared/Logger.hpp"

namespace sorvano {

namespace {

// Index of the largest value; on equal values the lowest index wins, and a value that is not a
// number never wins (as when scanning for a strictly greater value from the first one).
int64_t argmax(const float* values, int64_t count) {
    // A joint row holds a thousand logits and every frame is scored: find the maximum with vector
    // compares first (MAXPS keeps its second operand unless the first is greater, which is exactly
    // the scan's rule), then the first place that holds it.
    float best = values[0];
    int64_t i = 0;
#if defined(__SSE2__)
    __m128 lane0 = _mm_set1_ps(best), lane1 = lane0;
    for (; i + 8 <= count; i += 8) {
        lane0 = _mm_max_ps(_mm_loadu_ps(values + i), lane0);
        lane1 = _mm_max_ps(_mm_loadu_ps(values + i + 4), lane1);
    }
    alignas(16) float lanes[8];
    _mm_store_ps(lanes, lane0);
    _mm_store_ps(lanes + 4, lane1);
    for (float lane : lanes) best = lane > best ? lane : best;
#endif
    for (; i < count; ++i) best = values[i] > best ? values[i] : best;
    int64_t j = 0;
#if defined(__SSE2__)
    const __m128 wanted = _mm_set1_ps(best);
    for (; j + 4 <= count; j += 4)
        if (int mask = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(values + j), wanted)))
            return j + __builtin_ctz(static_cast<unsigned>(mask));
#endif
    for (; j < count; ++j)
        if (values[j] == best) return j;
    return 0;  // the first value is not a number
}

void logSkippedToken(int64_t token, int64_t vocabularySize) {
    Log::warning("TDTDecoder", "token ID " + std::to_string(token) + " exceeds tokenizer vocabulary (" +
                                   std::to_string(vocabularySize) + "), skipping");
}

}  // namespace

TDTDecoder::TDTDecoder(std::unique_ptr<TDTDecoderBackend> backend, SentencePieceLikeTokenizer tokenizer)
    : backend_(std::move(backend)), tokenizer_(std::move(tokenizer)), blankIndex_(tokenizer_.size()) {}

void TDTDecoder::checkVocabularyAgainstLogits(int64_t vocabSize) {
    // The joint output scores every piece, then blank, then the duration classes: a vocabulary of
    // another size puts blank at the wrong id and skips or misreads pieces.
    const int64_t modelPieces = vocabSize - durationClasses - 1;
    if (modelPieces == tokenizer_.size() || warnedAboutVocabulary_.exchange(true)) return;
    Log::warning("TDTDecoder", "vocabulary holds " + std::to_string(tokenizer_.size()) +
                                   " pieces but the decoder model scores " + std::to_string(modelPieces) +
                                   " pieces plus blank; the transcript will not match the model's tokens");
}

std::string TDTDecoder::decode(const EncoderOutput& encoderOutput) {
    const int64_t frames = encoderOutput.encodedFrames;
    if (frames < 1) return "";
    const int64_t vocabularySize = tokenizer_.size();
    const auto blank = static_cast<int32_t>(blankIndex_);

    std::vector<float> state1(static_cast<size_t>(OnnxDecoderSession::stateSize), 0.0f);
    std::vector<float> state2(static_cast<size_t>(OnnxDecoderSession::stateSize), 0.0f);
    int32_t previous = blank;
    int64_t t = 0;
    std::vector<int64_t> tokens;
    const int64_t runLimit = frames > 32 ? 8 * frames : 256;

    for (int64_t runs = 1;; ++runs) {
        DecoderStepOutput step = backend_->runDecoderStep(encoderOutput, previous, state1, state2, t);

        if (step.predictedToken) {
            const int64_t token = *step.predictedToken;
            const int64_t advance = step.predictedDuration && *step.predictedDuration >= 2 ? *step.predictedDuration : 1;
            state1 = std::move(step.state1);
            state2 = std::move(step.state2);
            if (token != blankIndex_) {
                if (token < vocabularySize) {
                    tokens.push_back(token);
                    previous = static_cast<int32_t>(token);
                } else {
                    logSkippedToken(token, vocabularySize);
                }
            }
            t += advance;
        } else {
            const int64_t vocabSize = step.vocabSize;
            const auto& logits = step.logits;
            if (vocabSize <= durationClasses)
                throw OnnxRuntimeError::inferenceFailed("Unexpected decoder vocab size: " + std::to_string(vocabSize));
            if (logits.empty() || logits.size() % static_cast<size_t>(vocabSize) != 0)
                throw OnnxRuntimeError::inferenceFailed("Decoder logits buffer shape is invalid");
            checkVocabularyAgainstLogits(vocabSize);
            const int64_t rows = static_cast<int64_t>(logits.size()) / vocabSize;
            const int64_t tokenLogits = vocabSize - durationClasses;
            const bool rowPerFrame = rows >= frames;
            if (t >= frames) break;

            int64_t rowCounter = 0;
            int64_t scored = 0;
            bool finished = false;
            while (true) {
                const int64_t row = rowPerFrame ? t : rowCounter;
                if (row < 0 || row >= rows) {
                    finished = scored == 0;
                    break;
                }
                const float* values = logits.data() + row * vocabSize;
                const int64_t token = argmax(values, tokenLogits);
                const int64_t duration = durations[argmax(values + tokenLogits, durationClasses)];
                ++scored;
                if (token == blankIndex_) {
                    t += duration == 0 ? 1 : duration;
                    if (!rowPerFrame) ++rowCounter;
                } else if (token < vocabularySize) {
                    tokens.push_back(token);
                    previous = static_cast<int32_t>(token);
                    state1 = std::move(step.state1);
                    state2 = std::move(step.state2);
                    t += duration;
                    break;  // run the model again with the new token
                } else {
                    logSkippedToken(token, vocabularySize);
                    // Never score the same row twice.
                    t += (duration == 0 && rowPerFrame) ? 1 : duration;
                    if (!rowPerFrame) ++rowCounter;
                }
                if (t >= frames) {
                    finished = true;
                    break;
                }
            }
            if (finished) break;
        }
        if (runs >= runLimit || t >= frames) break;
    }
    return tokenizer_.decode(tokens);
}

}  // namespace sorvano
