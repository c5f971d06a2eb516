#pragma once
// A speech catalogue read from a JSON file, in place of the built-in one (the models tool's
// --catalogue, and test hubs). Shape:
//   [{"id": "...", "name": "...", "description": "...", "engine": "parakeet" | "susurra",
//     "repository": "owner/name", "revision": "main",
//     "files": [{"filename": "...", "sizeBytes": 123, "sha256": "...", "downloadPath": "..."}]}]
// "sizeBytes" of an entry defaults to the sum of its files. Names that could leave the model's
// folder are refused.

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "Models/ModelCatalogue.hpp"

namespace sorvano {

class CatalogueFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A catalogue lists a few models in a few kilobytes; a larger file is not one.
inline constexpr size_t kMaxCatalogueBytes = 16 * 1024 * 1024;

std::vector<ModelInfo> parseCatalogue(std::string_view json);
/// Throws CatalogueFileError when the file cannot be read, saying why ("cannot read the catalogue
/// PATH: it is a named pipe, not a regular file"), or is not a valid catalogue.
std::vector<ModelInfo> loadCatalogueFile(const std::filesystem::path& path);

}  // namespace sorvano
