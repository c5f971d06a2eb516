/*
 * Redacts text with a fixed sequence of steps: a literal home-folder replacement, then two ICU
 * regex passes whose compiled patterns are built once on first use and shared. JSON documents are
 * walked recursively, and only string values are passed through the same text rule. When no home
 * folder is given, it is looked up from the environment or the password database.
 */
#include "Observability/Redaction.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include <unicode/regex.h>
#include <unicode/utext.h>

namespace sorvano {
namespace {

/// A compiled ICU pattern; compiled once and shared, since compiled patterns are immutable.
class CompiledPattern {
public:
    // Thrown logic_error escapes from the first call that needs this pattern, since construction
    // happens inside a function-local static.
    explicit CompiledPattern(const char* pattern) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
        if (U_FAILURE(status)) throw std::logic_error(std::string("bad redaction pattern: ") + pattern);
    }

    /// Replaces every match, working on byte offsets of the UTF-8 text so that everything between
    /// matches is copied unchanged.
    std::string replaceAll(const std::string& text, std::string_view replacement) const {
        UErrorCode status = U_ZERO_ERROR;
        // UText over the UTF-8 bytes, so the matcher's 64-bit native indexes are byte offsets into
        // text and can be used directly with append.
        UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        // On any ICU failure the input is returned untouched rather than partly redacted.
        if (U_FAILURE(status)) return text;
        std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(status));
        if (U_FAILURE(status)) {
            utext_close(utext);
            return text;
        }
        matcher->reset(utext);
        std::string out;
        size_t copied = 0;
        // If a status check fails midway, the loop stops and the unmatched tail is still appended
        // below.
        while (matcher->find(status) && U_SUCCESS(status)) {
            auto start = static_cast<size_t>(matcher->start64(status));
            auto end = static_cast<size_t>(matcher->end64(status));
            if (U_FAILURE(status)) break;
            // Copies the gap since the previous match, then the replacement; e.g. "a 123456789 b"
            // gives "a " plus "[REDACTED_NUMBER]", then " b" after the loop.
            out.append(text, copied, start - copied).append(replacement);
            copied = end;
        }
        // The matcher is released before the UText it reads from is closed.
        matcher.reset();
        utext_close(utext);
        // No match was found, so the original string is returned without rebuilding it.
        if (copied == 0 && out.empty()) return text;
        out.append(text, copied, std::string::npos);
        return out;
    }

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
};

const CompiledPattern& emailPattern() {
    // Function-local static: compiled once, and initialization is thread-safe under C++11.
    static const CompiledPattern pattern(Redaction::kEmailPattern);
    return pattern;
}

const CompiledPattern& numberPattern() {
    static const CompiledPattern pattern(Redaction::kNumberPattern);
    return pattern;
}

// The needle must not be empty, or find keeps returning the same position forever; sanitize only
// calls this with a non-empty home folder.
std::string replaceLiteral(std::string_view text, std::string_view needle, std::string_view replacement) {
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
        out.append(text.substr(from, at - from)).append(replacement);
        // Scanning resumes after the whole match, so overlapping occurrences are not
        // double-replaced; e.g. needle "/Users/u" turns "/Users/u/x" into "~/x" and "/Users/ux"
        // into "~x".
        from = at + needle.size();
    }
    out.append(text.substr(from));
    return out;
}

nlohmann::json sanitizeValue(const nlohmann::json& value, std::string_view homeFolder) {
    if (value.is_string()) return Redaction::sanitize(value.get_ref<const std::string&>(), homeFolder);
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(sanitizeValue(element, homeFolder));
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        // Keys are copied as they are; only values recurse.
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sanitizeValue(it.value(), homeFolder);
        return out;
    }
    // Numbers, booleans and null pass through unchanged.
    return value;
}

}  // namespace

std::string Redaction::sanitize(std::string_view text) { return sanitize(text, currentHomeFolder()); }

std::string Redaction::sanitize(std::string_view text, std::string_view homeFolder) {
    // The home folder goes first, so a home path such as "/home/123456789" is still found
    // literally before the number pass would rewrite its digits.
    std::string result = homeFolder.empty() ? std::string(text) : replaceLiteral(text, homeFolder, "~");
    result = emailPattern().replaceAll(result, kEmailReplacement);
    return numberPattern().replaceAll(result, kNumberReplacement);
}

nlohmann::json Redaction::sanitizeStrings(const nlohmann::json& document) {
    return sanitizeStrings(document, currentHomeFolder());
}

nlohmann::json Redaction::sanitizeStrings(const nlohmann::json& document, std::string_view homeFolder) {
    return sanitizeValue(document, homeFolder);
}

std::string Redaction::currentHomeFolder() {
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf returns -1 when the size is indeterminate, so a 16384-byte buffer is used
        // instead.
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
        struct passwd entry {};
        struct passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
            home = found->pw_dir;
        }
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home == "/") home.clear();
    return home;
}

}  // namespace sorvano
