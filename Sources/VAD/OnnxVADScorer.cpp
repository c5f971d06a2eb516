/*
 * Passes every call straight to the single ONNX VAD session it owns, so that session holds all of
 * the scorer's state.
 */
#include "VAD/OnnxVADScorer.hpp"

namespace sorvano {

OnnxVADScorer::OnnxVADScorer(const std::string& modelPath) : session_(modelPath) {}

float OnnxVADScorer::speechProbability(const SampleArray& chunk) { return session_.speechProbability(chunk); }

void OnnxVADScorer::reset() { session_.reset(); }

}  // namespace sorvano
