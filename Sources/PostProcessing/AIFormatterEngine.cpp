/*
 * Builds AIFormatterError values and renders any engine error as text. Each error kind maps to a
 * case name, which serves as the error's code and as the prefix of its diagnostic, and to a user
 * message. The two kinds that carry a detail keep it as a payload, which diagnosticDescription()
 * appends as an escaped quoted literal. formatterErrorDiagnostic() rethrows a captured exception
 * to choose the right rendering.
 */
#include "PostProcessing/AIFormatterEngine.hpp"

#include <cstdio>

namespace sorvano {
namespace {

const char* caseName(AIFormatterError::Kind kind) {
    switch (kind) {
        case AIFormatterError::Kind::invalidConfiguration: return "invalidConfiguration";
        case AIFormatterError::Kind::processFailed: return "processFailed";
        case AIFormatterError::Kind::timedOut: return "timedOut";
        case AIFormatterError::Kind::backendUnavailable: return "backendUnavailable";
    }
    return "unknown";
}

// A missing payload adds nothing after the colon; timedOut and backendUnavailable have fixed
// messages.
std::string userMessage(AIFormatterError::Kind kind, const std::optional<std::string>& payload) {
    switch (kind) {
        case AIFormatterError::Kind::invalidConfiguration:
            return "invalid formatter configuration: " + payload.value_or("");
        case AIFormatterError::Kind::processFailed: return "formatter process failed: " + payload.value_or("");
        case AIFormatterError::Kind::timedOut: return "formatter timed out";
        case AIFormatterError::Kind::backendUnavailable: return "formatter backend unavailable";
    }
    return {};
}

/// A double-quoted literal with the usual backslash escapes, so a payload spanning lines stays on one.
std::string quotedLiteral(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

}  // namespace

AIFormatterError::AIFormatterError(Kind kind, std::optional<std::string> payload)
    : ReportableError("AIFormatterError", caseName(kind), userMessage(kind, payload)),
      kind_(kind),
      payload_(std::move(payload)) {}

AIFormatterError AIFormatterError::invalidConfiguration(std::string detail) {
    return AIFormatterError(Kind::invalidConfiguration, std::move(detail));
}

AIFormatterError AIFormatterError::processFailed(std::string detail) {
    return AIFormatterError(Kind::processFailed, std::move(detail));
}

AIFormatterError AIFormatterError::timedOut() { return AIFormatterError(Kind::timedOut, std::nullopt); }

AIFormatterError AIFormatterError::backendUnavailable() {
    return AIFormatterError(Kind::backendUnavailable, std::nullopt);
}

std::string AIFormatterError::diagnosticDescription() const {
    std::string text = caseName(kind_);
    if (payload_) text += "(" + quotedLiteral(*payload_) + ")";
    return text;
}

std::string formatterErrorDiagnostic(const std::exception_ptr& error) {
    try {
        // Rethrowing is the way to inspect an exception_ptr. AIFormatterError is tried before
        // std::exception so that its diagnostic form is used, and anything else reads "unknown
        // error".
        std::rethrow_exception(error);
    } catch (const AIFormatterError& e) {
        return e.diagnosticDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace sorvano
