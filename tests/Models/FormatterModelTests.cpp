// Formatter models: ready markers, the hub cache that also makes a model ready, and deletion.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ModelManagerFixture.hpp"
#include "Models/ModelManagerError.hpp"

namespace sorvano {
namespace {

namespace fs = std::filesystem;

// Each manager reads the fixture's clock and environment, so marker times and cache folders are
// fixed by the test.
class FormatterModelTest : public test::ModelManagerFixture {
protected:
    // Seconds since the Unix epoch, written into each marker's createdAt as UTC text; adding 60
    // moves it one minute.
    double clock = 1'800'000'000;
    // Ready markers are written here, one JSON file per model id.
    fs::path markers() const { return dir / "data" / "Sorvano" / "FormatterModels"; }
    // Default hub cache when no hub variable is set, under the fixture's home folder.
    fs::path cache() const { return dir / "home" / ".cache" / "huggingface" / "hub"; }

    // Variables in extra override the fixture's environment, so one test can build managers with
    // different settings.
    std::unique_ptr<ModelManager> manager(EnvironmentMap extra = {}) {
        auto options = this->options();
        options.now = [this] { return clock; };
        for (auto& [key, value] : extra) options.environment[key] = value;
        return std::make_unique<ModelManager>(options, executor);
    }
};

TEST_F(FormatterModelTest, PreparingWritesTheMarkerAndPublishesOneStep) {
    auto manager = this->manager();
    std::vector<ProgressMap> progress;
    QObject::connect(manager.get(), &ModelManaging::formatterDownloadProgressChanged,
                     [&] { progress.push_back(manager->formatterDownloadProgress()); });
    manager->downloadFormatterModel("qwen3-0.6b-4bit");
    executor.pump();
    // One publish with the model at 0.01, then one with an empty map once the marker is written.
    EXPECT_EQ(progress, (std::vector<ProgressMap>{{{"qwen3-0.6b-4bit", 0.01}}, {}}));
    EXPECT_TRUE(manager->isFormatterModelAvailable("qwen3-0.6b-4bit"));
    auto marker = nlohmann::json::parse(test::readFileBytes(markers() / "qwen3-0.6b-4bit.ready.json"));
    EXPECT_EQ(marker, (nlohmann::json{{"modelId", "qwen3-0.6b-4bit"},
                                      {"huggingFaceModelId", "mlx-community/Qwen3-0.6B-4bit"},
                                      {"createdAt", "2027-01-15T08:00:00Z"}}));

    // Again, later: a new time, still ready.
    clock += 60;
    manager->downloadFormatterModel("qwen3-0.6b-4bit");
    executor.pump();
    marker = nlohmann::json::parse(test::readFileBytes(markers() / "qwen3-0.6b-4bit.ready.json"));
    EXPECT_EQ(marker["createdAt"], "2027-01-15T08:01:00Z");
    EXPECT_TRUE(manager->isFormatterModelAvailable("qwen3-0.6b-4bit"));

    // An unknown id throws at once, before anything is queued.
    try {
        manager->downloadFormatterModel("susurra-small");
        FAIL();
    } catch (const ModelManagerError& error) {
        EXPECT_STREQ(error.what(), "Model not found: susurra-small");
    }
    EXPECT_EQ(executor.pending(), 0u) << "nothing was published for an unknown id";
    EXPECT_EQ(manager->formatterHuggingFaceId("qwen3-1.7b-4bit"), "mlx-community/Qwen3-1.7B-4bit");
    EXPECT_EQ(manager->formatterHuggingFaceId("susurra-small"), std::nullopt);
}

TEST_F(FormatterModelTest, AMarkerThatCannotBeWrittenLeavesNoProgress) {
    fs::create_directories(markers().parent_path());
    // A plain file where the marker folder belongs makes writing the marker fail.
    test::writeFileBytes(markers(), "a file where the folder belongs");
    auto manager = this->manager();
    EXPECT_ANY_THROW(manager->downloadFormatterModel("qwen3-0.6b-4bit"));
    // Pumps anyway to show that the failure queued no progress update.
    executor.pump();
    EXPECT_TRUE(manager->formatterDownloadProgress().empty());
    EXPECT_FALSE(manager->isFormatterModelAvailable("qwen3-0.6b-4bit"));
}

TEST_F(FormatterModelTest, TheHubCacheMakesAModelReadyAndDeletingRemovesBoth) {
    const fs::path folder = cache() / "models--mlx-community--Qwen3-1.7B-4bit";
    // A cache folder with a snapshots subfolder is enough to make this model ready, without any
    // marker.
    fs::create_directories(folder / "snapshots");
    auto manager = this->manager();
    EXPECT_TRUE(manager->isFormatterModelAvailable("qwen3-1.7b-4bit"));
    EXPECT_FALSE(manager->isFormatterModelAvailable("qwen3-0.6b-4bit"));

    manager->downloadFormatterModel("qwen3-1.7b-4bit");
    executor.pump();
    manager->deleteFormatterModel("qwen3-1.7b-4bit");
    // Deleting removes both the cache folder and the marker.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(markers() / "qwen3-1.7b-4bit.ready.json"));
    EXPECT_FALSE(manager->isFormatterModelAvailable("qwen3-1.7b-4bit"));
    // Deleting again, or deleting an unknown id, must not throw.
    manager->deleteFormatterModel("qwen3-1.7b-4bit");  // neither left: nothing to do
    manager->deleteFormatterModel("unknown");
}

TEST_F(FormatterModelTest, TheHubCacheFollowsTheHubClientsVariables) {
    FormatterModelInfo model = defaultFormatterModelRegistry()[0];
    const std::string name = "models--mlx-community--Qwen3-0.6B-4bit";
    struct Row {
        EnvironmentMap extra;
        fs::path expected;
    };
    // HF_HUB_CACHE wins over HF_HOME, whose hub subfolder wins over
    // XDG_CACHE_HOME/huggingface/hub, which wins over the home cache.
    for (const Row& row : std::vector<Row>{
             {{}, cache() / name},
             {{{"XDG_CACHE_HOME", (dir / "xdg").string()}}, dir / "xdg" / "huggingface" / "hub" / name},
             {{{"HF_HOME", (dir / "hf").string()}}, dir / "hf" / "hub" / name},
             {{{"HF_HOME", (dir / "hf").string()}, {"HF_HUB_CACHE", (dir / "hc").string()}}, dir / "hc" / name},
         }) {
        EXPECT_EQ(manager(row.extra)->formatterHubCacheFolder(model), row.expected);
    }
}

}  // namespace
}  // namespace sorvano
