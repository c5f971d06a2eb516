#pragma once
// Xlib connections of the desktop services. Each service owns its own (Xlib connections are not
// shared between threads). Protocol errors on these connections (a window closed while we read it, a
// key another client grabbed) are recorded for the caller instead of ending the process, which is
// what Xlib does by default.

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace sorvano::x11 {

struct ProtocolError {
    unsigned char errorCode = 0;
    unsigned char requestCode = 0;
};

/// XOpenDisplay (empty name: $DISPLAY) with errors recorded; null when the server cannot be reached.
Display* openDisplay(const std::string& name);
void closeDisplay(Display* display);
/// Errors received on the connection since the last call, oldest first. Call XSync first to collect
/// those of requests already sent.
std::vector<ProtocolError> takeErrors(Display* display);

}  // namespace sorvano::x11
