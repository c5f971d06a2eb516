#pragma once
// Xlib connections of the desktop services. Each service owns its own (Xlib connections are not
// shared between threads). Protocol errors on these connections (a window closed while we read it, a
// key another client grabbed) are recorded for the caller instead of ending the process, which is
// what Xlib does by default. So is the loss of the connection (the server ended, as at logout): Xlib
// would end the process from whichever thread noticed first, under a dictation still on its way to
// the history; instead every request fails from then on, and each service ends its waits on it (see
// `connectionLost`).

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
/// Whether the connection has gone with its server: nothing more comes on it, and nothing asked of it
/// is done. Known once a request or a read of the connection has met its end.
bool connectionLost(Display* display);

}  // namespace sorvano::x11
