#pragma once

#include <string>

namespace sorvano {

/// A random version-4 UUID in upper-case text form ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
std::string makeUUID();
bool isUUID(const std::string& text);

}  // namespace sorvano
