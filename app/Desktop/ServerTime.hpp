#pragma once
// X server times are milliseconds in 32 bits: they wrap after about 49.7 days, and a window, with what
// is recorded of it, may live longer. They are compared as the server compares them: of the times
// around one, the half of the range before it is earlier, the other half later.

#include <X11/Xlib.h>

#include <cstdint>

namespace sorvano::x11 {

inline bool earlier(Time time, Time than) {
    return static_cast<int32_t>(static_cast<uint32_t>(time) - static_cast<uint32_t>(than)) < 0;
}

}  // namespace sorvano::x11
