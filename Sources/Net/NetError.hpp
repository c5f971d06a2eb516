#pragma once

#include <string>

#include "Shared/ReportableError.hpp"

namespace sorvano::net {

/// Failures of the HTTP layer. Cases: "transportFailed" (no usable response: DNS, connect, TLS,
/// timeout, broken body), "httpStatus" (the server answered with an error status), "cancelled"
/// (the caller's cancel flag was raised), "fileFailed" (a local file could not be read or written).
class NetError : public ReportableError {
public:
    NetError(std::string caseName, const std::string& message, long statusCode = 0)
        : ReportableError("NetError", std::move(caseName), message), statusCode_(statusCode) {}

    /// The HTTP status for "httpStatus", else 0.
    long statusCode() const { return statusCode_; }
    bool isCancelled() const { return errorCase() == "cancelled"; }

private:
    long statusCode_;
};

}  // namespace sorvano::net
