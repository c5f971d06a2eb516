#pragma once
// Errors that observability can classify: each names its domain and case explicitly,
// since C++ has no runtime type names to read them from.

#include <stdexcept>
#include <string>

namespace sorvano {

class ReportableError : public std::runtime_error {
public:
    ReportableError(std::string domain, std::string caseName, const std::string& message)
        : std::runtime_error(message), domain_(std::move(domain)), caseName_(std::move(caseName)) {}

    /// e.g. "CaptureError", "OnnxRuntimeError", "AIFormatterError".
    const std::string& errorDomain() const { return domain_; }
    /// The error's case, e.g. "sessionCreationFailed".
    const std::string& errorCase() const { return caseName_; }
    /// The user-facing message.
    std::string message() const { return what(); }

private:
    std::string domain_;
    std::string caseName_;
};

}  // namespace sorvano
