/*
 * Sets up raw input events of the input extension on an X connection: checks that version 2.1 or
 * later is available, finds the devices XTest posts through, and selects raw events on the root
 * window. The three functions are independent; a caller typically checks the opcode first, then
 * selects events and uses the device ids to tell posted keys from real ones.
 */
#include "Desktop/RawInput.hpp"

#include <X11/extensions/XInput2.h>

#include <cstring>

namespace sorvano::x11 {

std::optional<int> rawInputOpcode(Display* display) {
    // The request asks for 2.2; the server replies with the version it will use, and 2.0 is
    // refused since raw events from every device need 2.1.
    int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success || (major == 2 && minor < 1))
        return std::nullopt;
    return opcode;
}

std::set<int> xtestDevices(Display* display) {
    std::set<int> devices;
    int count = 0;
    if (XIDeviceInfo* all = XIQueryDevice(display, XIAllDevices, &count)) {
        for (int i = 0; i < count; ++i)
            if ((all[i].use == XISlaveKeyboard || all[i].use == XISlavePointer) && all[i].name &&
                std::strstr(all[i].name, "XTEST"))
                devices.insert(all[i].deviceid);
        XIFreeDeviceInfo(all);
    }
    return devices;
}

void selectRawEvents(Display* display, std::initializer_list<int> types) {
    // One zeroed bit per event type up to XI_LASTEVENT, so only the requested types are set.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (const int type : types) XISetMask(bits, type);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
}

}  // namespace sorvano::x11
