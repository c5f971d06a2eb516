#pragma once

#include <string>

namespace sorvano {

/// The calling thread's stack, one frame per line, innermost first, C++ names demangled where the
/// frame carries a symbol. `skipFrames` leaves out that many frames above the caller of this function.
std::string currentStackTrace(int skipFrames = 0);

}  // namespace sorvano
