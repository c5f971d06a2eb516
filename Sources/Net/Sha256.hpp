#pragma once

#include <filesystem>
#include <string>

namespace sorvano::net {

/// Lowercase hex SHA-256 of a regular file's bytes, read in blocks. Throws NetError ("fileFailed") when
/// the file cannot be read, or is a link, a named pipe, a device or a folder (see openRegularFile).
std::string sha256OfFile(const std::filesystem::path& path);

}  // namespace sorvano::net
