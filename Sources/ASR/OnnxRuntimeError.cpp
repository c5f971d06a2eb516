/*
 * Builds an OnnxRuntimeError from a case and a message. The case picks both a case name and a
 * printable prefix, which go to ReportableError with prefix plus message as the text, while the
 * bare message is kept as the payload. For a value outside the three cases, both lookups fall back
 * to the inference-failed strings.
 */
#include "ASR/OnnxRuntimeError.hpp"

namespace sorvano {

namespace {

const char* caseName(OnnxRuntimeError::Kind kind) {
    switch (kind) {
        case OnnxRuntimeError::Kind::initializationFailed: return "initializationFailed";
        case OnnxRuntimeError::Kind::sessionCreationFailed: return "sessionCreationFailed";
        case OnnxRuntimeError::Kind::inferenceFailed: return "inferenceFailed";
    }
    return "inferenceFailed";
}

const char* prefix(OnnxRuntimeError::Kind kind) {
    switch (kind) {
        case OnnxRuntimeError::Kind::initializationFailed: return "ONNX runtime initialization failed: ";
        case OnnxRuntimeError::Kind::sessionCreationFailed: return "ONNX session creation failed: ";
        case OnnxRuntimeError::Kind::inferenceFailed: return "ONNX inference failed: ";
    }
    return "ONNX inference failed: ";
}

}  // namespace

OnnxRuntimeError::OnnxRuntimeError(Kind kind, std::string message)
    : ReportableError("OnnxRuntimeError", caseName(kind), prefix(kind) + message),
      kind_(kind),
      payload_(std::move(message)) {}

}  // namespace sorvano
