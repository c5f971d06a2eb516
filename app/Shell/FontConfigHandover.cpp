#include "app/Shell/FontConfigHandover.hpp"

#include <fontconfig/fontconfig.h>

namespace sorvano {

FontConfigHandover::~FontConfigHandover() {
    // Every window and font engine is gone by now: nothing looks a font up again in this process.
    FcConfig* empty = FcConfigCreate();
    if (!empty) return;
    FcConfigSetCurrent(empty);     // takes a reference of its own, and drops the loaded configuration
    FcConfigDestroy(empty);        // so that the platform's own release frees it
}

}  // namespace sorvano
