// Finding model files on disk, and the rules that make a model count as installed.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ASR/ParakeetModelFiles.hpp"
#include "ModelManagerFixture.hpp"
#include "Models/ModelPathResolver.hpp"

namespace sorvano {
namespace {

namespace fs = std::filesystem;

// Makes an empty file, creating any missing parent folders.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    test::writeFileBytes(path, "");
}

// A resolver over three places under one temporary folder: an environment folder, a models folder
// and a bundle.
class ResolverTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path env = dir / "env";
    fs::path models = dir / "Models";
    fs::path bundle = dir / "bundle";

    // Passing false leaves the environment folder unset, so only the models folder and the bundle
    // are searched.
    ModelPathResolver resolver(bool withEnvironment = true) const {
        ModelSearchPlaces places;
        if (withEnvironment) places.environmentFolder = env;
        places.modelsDirectory = models;
        places.bundleDirectory = bundle;
        return ModelPathResolver(places);
    }
    // Writes an empty file under the first candidate name for each of the four roles.
    void catalogueSetIn(const fs::path& folder) const {
        for (const char* name : {"encoder-model.onnx", "decoder_joint-model.onnx", "vocab.txt", "silero_vad.onnx"}) {
            touch(folder / name);
        }
    }
    // Returns the ModelPathError message or "found". Other exceptions are not caught and fail the
    // test.
    std::string missing(const std::function<void()>& lookup) const {
        try {
            lookup();
        } catch (const ModelPathError& error) {
            return error.what();
        }
        return "found";
    }
};

TEST_F(ResolverTest, TheEnvironmentFolderIsTriedForEveryNameFirst) {
    // Only the encoder is in the environment folder; the other roles still resolve from the
    // model's folder, since the fallback is per name.
    touch(env / "encoder.onnx");
    catalogueSetIn(models / "parakeet-tdt-0.6b");
    ModelPaths paths = resolver().resolve("parakeet-tdt-0.6b");
    EXPECT_EQ(paths.encoderPath, (env / "encoder.onnx").string());
    EXPECT_EQ(paths.decoderPath, (models / "parakeet-tdt-0.6b" / "decoder_joint-model.onnx").string());

    // Defined but empty: as if it were not there.
    fs::remove(env / "encoder.onnx");
    EXPECT_EQ(resolver().resolve("parakeet-tdt-0.6b").encoderPath,
              (models / "parakeet-tdt-0.6b" / "encoder-model.onnx").string());
}

TEST_F(ResolverTest, TheModelFolderWinsOverTheRootAndTheBundleServesOnlySomeRoles) {
    catalogueSetIn(models);
    catalogueSetIn(models / "parakeet-tdt-0.6b");
    // The root also has a full set, but the model's folder is preferred.
    EXPECT_EQ(resolver(false).resolve("parakeet-tdt-0.6b").vocabularyPath,
              (models / "parakeet-tdt-0.6b" / "vocab.txt").string());
    // Without an id, only the roots are searched.
    EXPECT_EQ(resolver(false).resolve(std::nullopt).vocabularyPath, (models / "vocab.txt").string())
        << "without an id only the roots are searched";

    // Each name is tried everywhere before the next: a bundled first-choice VAD beats a second
    // choice in the model's folder.
    fs::remove(models / "silero_vad.onnx");
    fs::remove(models / "parakeet-tdt-0.6b" / "silero_vad.onnx");
    touch(models / "parakeet-tdt-0.6b" / "silero_vad_v5.onnx");
    touch(bundle / "silero_vad.onnx");
    EXPECT_EQ(resolver(false).resolve("parakeet-tdt-0.6b").vadModelPath, (bundle / "silero_vad.onnx").string());

    // An encoder only in the bundle is not found.
    fs::remove_all(models);
    catalogueSetIn(bundle);
    // The message lists the encoder candidates in search order and points at the models folder,
    // not at the bundle.
    EXPECT_EQ(missing([&] { resolver(false).resolve("parakeet-tdt-0.6b"); }),
              "Model not found: encoder-model.onnx or encoder-parakeet-tdt-0.6b-v2.onnx or encoder.onnx. Please place "
              "model files in " + models.string() + "/");
}

TEST_F(ResolverTest, WhisperModelsAreFoundInTheirFolderWithARootVAD) {
    touch(models / "susurra-small" / "ggml-small.bin");
    // The ggml file is there, but no VAD is in a root place.
    EXPECT_EQ(missing([&] { resolver().resolveSusurra("susurra-small"); }),
              "Model not found: silero_vad.onnx or silero_vad_v5.onnx. Please place model files in " +
                  models.string() + "/");
    touch(models / "susurra-small" / "silero_vad.onnx");
    EXPECT_NE(missing([&] { resolver().resolveSusurra("susurra-small"); }), "found")
        << "a VAD in the model's own folder is not looked at";
    // The second VAD name in the environment folder is enough.
    touch(env / "silero_vad_v5.onnx");
    SusurraModelPaths paths = resolver().resolveSusurra("susurra-small");
    EXPECT_EQ(paths.modelFolder, (models / "susurra-small").string());
    EXPECT_EQ(paths.vadModelPath, (env / "silero_vad_v5.onnx").string());

    // A missing Whisper model folder is reported by the model's id.
    EXPECT_EQ(missing([&] { resolver().resolveSusurra("susurra-base"); }),
              "Model not found: susurra-base. Please place model files in " + models.string() + "/");
}

TEST_F(ResolverTest, IdsThatAreNotOneFolderNameFindNothing) {
    catalogueSetIn(dir.path());  // what "../" would reach from the models folder
    touch(models / "x" / "ggml.bin");
    // Every id is refused, including "../Models/x", which would reach the real x folder with a
    // model file in it.
    for (const char* id : {"..", ".", "", "x/..", "../Models/x"}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(resolver().resolve(std::string(id)), ModelPathError);
        EXPECT_THROW(resolver().resolveSusurra(id), ModelPathError);
    }
}

TEST_F(ResolverTest, TheEngineToolsShareTheCandidateNames) {
    catalogueSetIn(models / "parakeet-tdt-0.6b");
    // The engine's own locate is given the models folder, while the resolver finds the same files
    // through the model id.
    ParakeetModelFiles files = ParakeetModelFiles::locate(models);
    ModelPaths paths = resolver(false).resolve("parakeet-tdt-0.6b");
    EXPECT_EQ(files.encoderPath, paths.encoderPath);
    EXPECT_EQ(files.decoderPath, paths.decoderPath);
    EXPECT_EQ(files.vocabularyPath, paths.vocabularyPath);
}

TEST_F(ResolverTest, AModelFileThatIsThereButNoRegularFileIsNamedWithWhatItIs) {
    // A folder and an encoder path defined together; each row replaces the encoder with something
    // else.
    const fs::path folder = models / "parakeet-tdt-0.6b", encoder = folder / "encoder-model.onnx";
    const std::string candidates = "encoder-model.onnx or encoder-parakeet-tdt-0.6b-v2.onnx or encoder.onnx";
    const struct {
        const char* name;
        std::function<void()> make;
        std::optional<std::string> reason;  // none: the file is taken
    } rows[] = {
        {"a named pipe", [&] { ::mkfifo(encoder.c_str(), 0600); }, "it is a named pipe, not a regular file"},
        {"a link to a device", [&] { fs::create_symlink("/dev/null", encoder); }, "it is a device, not a regular file"},
        {"a folder", [&] { fs::create_directory(encoder); }, "it is a folder"},
        // Model files are only read: one kept elsewhere and linked in is taken.
        {"a link to a model file elsewhere", [&] { touch(dir / "elsewhere.onnx");
                                                   fs::create_symlink(dir / "elsewhere.onnx", encoder); },
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row rebuilds a full set from nothing and then takes out the encoder, so only the
        // row's replacement differs.
        fs::remove_all(models);
        catalogueSetIn(folder);
        fs::remove(encoder);
        row.make();
        std::string located;
        try {
            located = ParakeetModelFiles::locate(models).encoderPath;
        } catch (const std::runtime_error& error) {
            located = error.what();
        }
        const std::string resolved = missing([&] { resolver(false).resolve("parakeet-tdt-0.6b"); });
        // The link to a regular file is accepted by both.
        if (!row.reason) {
            EXPECT_EQ(located, encoder.string());
            EXPECT_EQ(resolved, "found");
            continue;
        }
        // Both messages carry the same reason; the resolver's adds it in parentheses after its
        // usual text.
        const std::string why = encoder.string() + " is there, but " + *row.reason;
        EXPECT_EQ(located, "No Parakeet encoder (" + candidates + ") in " + models.string() + ": " + why);
        EXPECT_EQ(resolved, "Model not found: " + candidates + ". Please place model files in " + models.string() +
                                "/ (" + why + ")");
    }
}

class InstalledTest : public test::ModelManagerFixture {
protected:
    // This is the catalogue's first entry, which these tests install under the id
    // parakeet-tdt-0.6b.
    ModelInfo parakeet = defaultModelRegistry()[0];
};

TEST_F(InstalledTest, ACustomFolderCountsOnlyTheCatalogueFilesInTheModelFolder) {
    ModelManagerOptions custom = options();
    custom.modelsDirectory = dir / "custom";
    for (const auto& file : parakeet.fileInfos) touch(dir / "custom" / file.filename);  // at the root: not counted
    ModelManager manager(custom, executor);
    EXPECT_FALSE(manager.isModelInstalled("parakeet-tdt-0.6b"));
    EXPECT_FALSE(manager.areDefaultModelFilesAvailable());

    // The catalogue's file names placed inside the model's own folder under the custom root.
    for (const auto& file : parakeet.fileInfos) touch(dir / "custom" / "parakeet-tdt-0.6b" / file.filename);
    // areDefaultModelFilesAvailable looks at the disk at once, while isModelInstalled reads the
    // set stored at the last refresh.
    EXPECT_TRUE(manager.areDefaultModelFilesAvailable()) << "a fresh look, before any refresh";
    EXPECT_FALSE(manager.isModelInstalled("parakeet-tdt-0.6b"));
    manager.refreshInstalledModels();
    EXPECT_TRUE(manager.isModelInstalled("parakeet-tdt-0.6b"));
    EXPECT_FALSE(manager.isModelInstalled("not-in-the-catalogue"));
}

TEST_F(InstalledTest, TheDefaultFolderAlsoCountsAHandPlacedModel) {
    // Files placed by hand at the root of the default folder under other candidate names, with the
    // VAD only in the bundle.
    for (const char* name : {"encoder.onnx", "decoder.onnx", "vocabulary.txt"}) touch(defaultModelsFolder() / name);
    touch(dir / "bundle" / "silero_vad_v5.onnx");
    auto manager = this->manager();
    EXPECT_TRUE(manager->usesDefaultModelsDirectory());
    // With the default folder, these root files make the model count as installed without any
    // refresh.
    EXPECT_TRUE(manager->isModelInstalled("parakeet-tdt-0.6b"));
    EXPECT_TRUE(manager->areDefaultModelFilesAvailable());
}

TEST_F(InstalledTest, WhisperModelsNeedAModelFileDirectlyInTheirFolder) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> place;
        bool installed;
    };
    const std::vector<Row> rows = {
        {"a ggml file", [](const fs::path& f) { touch(f / "ggml-base.bin"); }, true},
        {"an empty folder", [](const fs::path& f) { fs::create_directories(f); }, false},
        {"a model file one folder down", [](const fs::path& f) { touch(f / "nested" / "ggml-base.bin"); }, false},
        {"a folder named like a model file", [](const fs::path& f) { fs::create_directories(f / "x.bin"); }, false},
        {"a file where the folder should be", [](const fs::path& f) { touch(f); }, false},
        {"a partial download", [](const fs::path& f) { touch(f / "ggml-base.bin.partial"); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(defaultModelsFolder());
        row.place(defaultModelsFolder() / "susurra-base");
        auto manager = this->manager();
        // The manager's view and the static check on the folder agree for every row.
        EXPECT_EQ(manager->isModelInstalled("susurra-base"), row.installed);
        EXPECT_EQ(ModelManager::isSusurraModelInstalled(defaultModelsFolder() / "susurra-base"), row.installed);
    }
}

TEST_F(InstalledTest, CatalogueAndDefaults) {
    auto manager = this->manager();
    EXPECT_EQ(manager->availableModels(), defaultModelRegistry());
    EXPECT_EQ(manager->formatterModels(), defaultFormatterModelRegistry());
    // Constructing the manager creates the models folder.
    EXPECT_TRUE(fs::is_directory(defaultModelsFolder())) << "the models folder is created";
    EXPECT_EQ(manager->defaultFormatterModelId(), "qwen3-0.6b-4bit");
    // A new manager has no download progress entries.
    EXPECT_TRUE(manager->downloadProgress().empty());
}

}  // namespace
}  // namespace sorvano
