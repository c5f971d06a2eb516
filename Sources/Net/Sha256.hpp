#pragma once

#include <filesystem>
#include <string>

namespace sorvano::net {

/// Lowercase hex SHA-256 of a file's bytes, read in blocks. Throws NetError ("fileFailed") when the
/// file cannot be read.
std::string sha256OfFile(const std::filesystem::path& path);

}  // namespace sorvano::net
