#pragma once
// Failures of ONNX Runtime work: the bridge's text (or a wrapper's own check text), unchanged, under
// one of three cases.

#include <string>

#include "Shared/ReportableError.hpp"

namespace sorvano {

class OnnxRuntimeError : public ReportableError {
public:
    enum class Kind { initializationFailed, sessionCreationFailed, inferenceFailed };

    OnnxRuntimeError(Kind kind, std::string message);

    static OnnxRuntimeError initializationFailed(std::string message) {
        return {Kind::initializationFailed, std::move(message)};
    }
    static OnnxRuntimeError sessionCreationFailed(std::string message) {
        return {Kind::sessionCreationFailed, std::move(message)};
    }
    static OnnxRuntimeError inferenceFailed(std::string message) { return {Kind::inferenceFailed, std::move(message)}; }

    Kind kind() const { return kind_; }
    /// The carried message exactly as it was given (for runtime failures, ONNX Runtime's own words);
    /// what callers inspect to recognise a model the runtime cannot run.
    const std::string& payload() const { return payload_; }
    /// The printable form: a fixed prefix per case followed by the message (also what()).
    std::string description() const { return what(); }

private:
    Kind kind_;
    std::string payload_;
};

}  // namespace sorvano
