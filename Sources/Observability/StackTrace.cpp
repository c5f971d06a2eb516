/*
 * Captures the calling thread's return addresses with backtrace and turns them into text lines
 * with backtrace_symbols. Each line's mangled name, inside the parentheses, is rewritten into its
 * readable C++ form.
 */
#include "Observability/StackTrace.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace sorvano {
namespace {

// "binary(_ZN7sorvano3fooEv+0x1c) [0x55d0]" -> "binary(sorvano::foo()+0x1c) [0x55d0]"
std::string demangleFrame(const std::string& frame) {
    auto open = frame.find('(');
    auto plus = frame.find('+', open == std::string::npos ? 0 : open);
    // With no parenthesis, or nothing between it and the plus (an offset-only frame), the line is
    // kept as given.
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
    std::string mangled = frame.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
    // A nonzero status means the text is not a mangled name, so the raw line stands.
    if (status != 0 || !demangled) return frame;
    return frame.substr(0, open + 1) + demangled.get() + frame.substr(plus);
}

}  // namespace

std::string currentStackTrace(int skipFrames) {
    constexpr int kMaxFrames = 128;
    void* addresses[kMaxFrames];
    int count = ::backtrace(addresses, kMaxFrames);
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(addresses, count), &std::free);
    std::string trace;
    // With skipFrames 2, indices 0 to 2 are left out and the trace starts at index 3; a negative
    // count skips nothing extra.
    int first = 1 + (skipFrames > 0 ? skipFrames : 0);  // this function's own frame first
    for (int i = first; i < count; ++i) {
        if (!trace.empty()) trace += '\n';
        // Without a symbol table, each frame falls back to its address as a decimal number.
        trace += symbols ? demangleFrame(symbols.get()[i]) : std::to_string(reinterpret_cast<uintptr_t>(addresses[i]));
    }
    return trace;
}

}  // namespace sorvano
