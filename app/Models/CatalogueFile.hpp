#pragma once
// A speech catalogue read from a JSON file, in place of the built-in one (the models tool's
// --catalogue, and test hubs). Shape:
//   [{"id": "...", "name": "...", "description": "...", "engine": "parakeet" | "susurra",
//     "repository": "owner/name", "revision": "main",
//     "files": [{"filename": "...", "sizeBytes": 123, "sha256": "...", "downloadPath": "..."}]}]
// "sizeBytes" of an entry defaults to the sum of its files. Names that could leave the model's
// folder are refused.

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

std::vector<ModelInfo> parseCatalogue(std::string_view json);
/// Throws CatalogueFileError when the file cannot be read or is not a valid catalogue.
std::vector<ModelInfo> loadCatalogueFile(const std::filesystem::path& path);

}  // namespace sorvano
