#pragma once
// A compiled ICU regular expression with its replacement template, shareable between threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace sorvano {

class RegexRule {
public:
    /// For fixed patterns of the program: a pattern that does not compile is a programming fault and throws std::logic_error.
    RegexRule(std::string_view pattern, std::string_view replacement, uint32_t flags = 0);

    /// Replaces every match; "$1" in the template stands for the first captured group.
    icu::UnicodeString replaceAll(const icu::UnicodeString& text) const;
    std::string replaceAll(const std::string& text) const;

private:
    std::shared_ptr<const icu::RegexPattern> pattern_;
    icu::UnicodeString replacement_;
};

}  // namespace sorvano
