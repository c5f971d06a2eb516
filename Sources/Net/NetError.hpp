#pragma once

#include <string>

#include "Shared/ReportableError.hpp"

namespace sorvano::net {

/// Failures of the HTTP layer. Cases: "transportFailed" (no usable response: DNS, connect, TLS,
/// timeout, broken body), "stalled" (too few bytes for too long, see StallRule), "httpStatus" (the
/// server answered with an error status), "tooLarge" (the answer was larger than the file it should
/// be), "cancelled" (the caller's cancel flag was raised), "fileFailed" (a local file could not be
/// read or written: no use trying again at once).
class NetError : public ReportableError {
public:
    /// `cause` is what went wrong in plain words, naming the host ("No network connection: could not
    /// reach huggingface.co"); the message keeps the technical account for the logs.
    NetError(std::string caseName, const std::string& message, long statusCode = 0, std::string cause = {})
        : ReportableError("NetError", std::move(caseName), message), statusCode_(statusCode), cause_(std::move(cause)) {}

    /// The HTTP status for "httpStatus", else 0.
    long statusCode() const { return statusCode_; }
    bool isCancelled() const { return errorCase() == "cancelled"; }
    /// The plain account for a person; the message when there is none.
    std::string cause() const { return cause_.empty() ? what() : cause_; }
    bool isLocalFileFailure() const { return errorCase() == "fileFailed"; }

private:
    long statusCode_;
    std::string cause_;
};

}  // namespace sorvano::net
