#include "SusurraEngine/ComputeThreads.hpp"

#include <unistd.h>

#include <cstdlib>

namespace sorvano {

void restartWithSleepingComputeThreads(char** argv) {
    if (const char* chosen = std::getenv("OMP_WAIT_POLICY"); chosen && *chosen) return;
    if (::setenv("OMP_WAIT_POLICY", "passive", 1) != 0) return;
    // The running program's own file, however it was started (a relative path, a name found on PATH).
    ::execv("/proc/self/exe", argv);
}

}  // namespace sorvano
