// The published Parakeet files, when SORVANO_MODELS_DIR points at a folder holding them: they
// resolve, pass the integrity report and match the catalogue's digests. Skipped otherwise.

#include <gtest/gtest.h>

#include <cstdlib>

#include "ModelTestSupport.hpp"
#include "Models/ModelManager.hpp"

namespace sorvano {
namespace {

namespace fs = std::filesystem;

TEST(RealModelFiles, ResolveCheckAndVerify) {
    const char* folder = std::getenv("SORVANO_MODELS_DIR");
    if (!folder || !*folder) GTEST_SKIP() << "SORVANO_MODELS_DIR is not set";
    ModelInfo parakeet = defaultModelRegistry()[0];
    fs::path models(folder);
    if (!fs::exists(models / parakeet.id / parakeet.fileInfos[0].filename)) {
        GTEST_SKIP() << "no " << parakeet.id << " folder with the published files in SORVANO_MODELS_DIR";
    }
    ModelPaths paths = ModelPathResolver().resolve(parakeet.id);
    EXPECT_EQ(fs::path(paths.encoderPath), models / parakeet.id / "encoder-model.onnx");

    ImmediateExecutor executor;
    ModelManagerOptions options;
    options.modelsDirectory = models;
    ModelManager manager(options, executor);
    ASSERT_TRUE(manager.isModelInstalled(parakeet.id));
    EXPECT_EQ(manager.parakeetIntegrityIssue(parakeet.id), std::nullopt);
    for (const auto& file : parakeet.fileInfos) {
        EXPECT_NO_THROW(verifyChecksum(models / parakeet.id / file.filename, *file.sha256)) << file.filename;
    }
}

}  // namespace
}  // namespace sorvano
