#pragma once
// Whether a Qt program can reach the display its platform plugin would open. Qt ends the process
// (SIGABRT) when the plugin cannot connect; programs ask first and say why instead.

#include <optional>
#include <string>

namespace sorvano {

/// None when the display can be reached (or the platform needs none, such as "offscreen");
/// otherwise why not, for example "no X display (DISPLAY is not set)".
std::optional<std::string> displayUnavailableReason();

}  // namespace sorvano
