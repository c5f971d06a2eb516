#pragma once
// printf-style formatting into a std::string, for log lines with numbers.

#include <cstdio>
#include <string>

namespace sorvano {

template <typename... Args>
std::string formatString(const char* pattern, Args... args) {
    int size = std::snprintf(nullptr, 0, pattern, args...);
    if (size <= 0) return {};
    std::string text(static_cast<size_t>(size), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, args...);
    return text;
}

}  // namespace sorvano
