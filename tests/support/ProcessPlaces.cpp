/*
 * Sets, and reads back, the environment variables that point this process's bus and sound clients
 * at their servers. Each reader strips the prefix that the setter writes.
 */
#include "ProcessPlaces.hpp"

#include <cstdlib>
#include <string>

namespace sorvano::test {
namespace {

std::filesystem::path socketAfter(const char* variable, const std::string& prefix) {
    const char* value = std::getenv(variable);
    if (!value) return {};
    const std::string address(value);
    // A different scheme or a list of addresses gives empty, and so does a relative path below.
    // For example, "unix:path=/r/bus" gives "/r/bus".
    if (address.rfind(prefix, 0) != 0 || address.find_first_of(",;") != std::string::npos) return {};
    std::filesystem::path socket = address.substr(prefix.size());
    return socket.is_absolute() ? socket : std::filesystem::path();
}

}  // namespace

void placeThisProcessServers(const std::filesystem::path& runtime) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (runtime / "bus").string()).c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + (runtime / "pulse" / "native").string()).c_str(), 1);
}

std::filesystem::path sessionBusSocketOfThisProcess() { return socketAfter("DBUS_SESSION_BUS_ADDRESS", "unix:path="); }

std::filesystem::path soundServerSocketOfThisProcess() { return socketAfter("PULSE_SERVER", "unix:"); }

}  // namespace sorvano::test
