/*
 * Sets the marking root-window property on construction and deletes it on destruction, so the
 * object's lifetime is the marked stretch.
 */
#include "Desktop/Insertion/SyntheticInputSpan.hpp"

#include <X11/Xatom.h>
#include <unistd.h>

namespace sorvano {

SyntheticInputSpan::SyntheticInputSpan(Display* display) : display_(display) {
    // The mark's value is this process's id, one 32-bit CARDINAL held in a long as Xlib's format
    // 32 expects.
    const long pid = ::getpid();
    XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, syntheticInputProperty, False),
                    XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
}

SyntheticInputSpan::~SyntheticInputSpan() {
    XSync(display_, False);
    XDeleteProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, syntheticInputProperty, False));
    XFlush(display_);
}

}  // namespace sorvano
