// One download, deletion or repair of a model at a time, across threads and processes: the lock
// beside the model's folder, held here as another process's download holds it (a lock file opened
// twice is locked twice, also within one process).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "ModelManagerFixture.hpp"
#include "Models/ModelFolderLock.hpp"
#include "Models/ModelManagerError.hpp"

namespace sorvano {
namespace {

namespace fs = std::filesystem;

// Fixture whose catalogue adds one hub model with a single 3000-byte file, and whose whisperFiles
// table declares ggml-base.bin by the size and digest of its 20,000 served bytes. Both a catalogue
// model and a Whisper model can then be downloaded from the loopback server.
class ModelFolderLockTest : public test::ModelManagerFixture {
protected:
    // The server is stopped here, before the fixture's members are destroyed, so no handler still
    // serving a range outlives the bodies it reads.
    void TearDown() override { server.stop(); }
    const std::string a = test::patternBytes(3000);
    const std::string ggml = test::patternBytes(20'000);
    ModelInfo model = test::hubModel("test-model", {{"a.bin", a}});

    ModelManagerOptions lockOptions() {
        auto catalogue = defaultModelRegistry();
        catalogue.push_back(model);
        auto options = this->options(catalogue);
        // The expected size and SHA-256 of ggml-base.bin are taken from the served bytes, so the
        // same bytes written by hand in the next test count as a finished download.
        options.whisperFiles = {{"ggml-base.bin", {static_cast<int64_t>(ggml.size()), test::sha256Of(ggml)}}};
        return options;
    }

    // Builds the holder description the manager is expected to put in its messages. The pid is
    // this test's own, because the lock here is held inside the test process.
    std::string underWay(const std::string& id) const {
        return "download of " + id + " is under way (process " + std::to_string(::getpid()) + ")";
    }
};

TEST_F(ModelFolderLockTest, ADownloadWaitsForTheOneUnderWaySayingSoAndThenFetchesNothingItBrought) {
    serveModel(model, {{"a.bin", a}});
    server.server().Get("/ggerganov/whisper.cpp/resolve/main/ggml-base.bin",
                        [this](const httplib::Request& q, httplib::Response& r) { server.serveRange(q, r, ggml); });
    server.start();
    ModelManager manager(lockOptions(), executor);
    struct Road {
        std::string id;
        std::string file;
        std::string body;
    };
    // There are two roads through the same wait-then-find path: the catalogue model with a.bin,
    // and the Whisper model susurra-base with ggml-base.bin.
    for (const Road& road : {Road{"test-model", "a.bin", a}, Road{"susurra-base", "ggml-base.bin", ggml}}) {
        SCOPED_TRACE(road.id);
        // Holding the download lock beside the model's folder stands in for another process's
        // download, so the manager's download must wait instead of fetching.
        auto other = std::make_unique<ModelFolderLock>(defaultModelsFolder(), road.id, ModelFolderUse::download);
        ASSERT_TRUE(other->tryAcquire());
        const std::string waiting = "Another " + underWay(road.id) + "; waiting...";
        // This is the condition the executor is driven until: the manager has published a waiting
        // message for this id.
        auto waits = [&] { return manager.downloadWaits().count(road.id) > 0; };

        // Stopped (its job cancelled) or cancelled by the model's id (a window's Cancel) while it waits,
        // it ends as a cancelled download, its words gone.
        for (const bool byId : {false, true}) {
            std::stop_source stop;
            // The download runs on its own thread because it blocks on the held lock, while this
            // thread drives the executor that publishes its state.
            auto ended = std::async(std::launch::async, [&] { manager.downloadModel(road.id, stop.get_token()); });
            executor.runUntil(waits);
            EXPECT_EQ(manager.downloadWaits().at(road.id), waiting);
            if (byId) {
                manager.cancelDownload(road.id);
            } else {
                stop.request_stop();
            }
            // get rethrows what downloadModel threw. whileWaiting being true shows that the cancel
            // came before the lock was ever taken.
            try {
                ended.get();
                ADD_FAILURE() << "not cancelled";
            } catch (const DownloadCancelled& cancelled) {
                EXPECT_TRUE(cancelled.whileWaiting()) << "it never had its turn, so it fetched nothing";
            }
            // Pumping runs the updates posted as the download ended, so the cleared waiting
            // message and progress entry are visible.
            executor.pump();
            EXPECT_TRUE(manager.downloadWaits().empty());
            EXPECT_TRUE(manager.downloadProgress().empty());
        }

        // The other download puts the file in place and ends: the waiting one finds it and is done.
        auto download = std::async(std::launch::async, [&] { manager.downloadModel(road.id); });
        executor.runUntil(waits);
        // Putting the model's file in place stands in for the other download finishing before it
        // lets go of the lock.
        fs::create_directories(defaultModelsFolder() / road.id);
        test::writeFileBytes(defaultModelsFolder() / road.id / road.file, road.body);
        // Destroying the lock object releases it. The waiting download then takes its turn, finds
        // the file already there and returns without throwing.
        other.reset();
        EXPECT_NO_THROW(download.get());
        executor.pump();
        EXPECT_TRUE(manager.isModelInstalled(road.id));
        EXPECT_TRUE(manager.downloadWaits().empty());
    }
    // Checked once after both roads, so it also covers the two cancelled attempts on each road.
    EXPECT_TRUE(server.rangesSeen().empty()) << "nothing the other download brought is fetched again";
}

// A deletion under a download leaves half a model, which the download then reports installed.
TEST_F(ModelFolderLockTest, AModelIsNotDeletedWhileADownloadOfItIsUnderWay) {
    auto manager = this->manager({model});
    const fs::path folder = defaultModelsFolder() / "test-model";
    fs::create_directories(folder);
    test::writeFileBytes(folder / "a.bin", a);
    // Refreshing first makes the model count as installed, so the refusal below cannot come from
    // it being absent.
    manager->refreshInstalledModels();
    {
        // Held the way a download holds it; the manager's delete must try the same lock and fail
        // at once.
        ModelFolderLock download(defaultModelsFolder(), "test-model", ModelFolderUse::download);
        ASSERT_TRUE(download.tryAcquire());
        try {
            manager->deleteModel("test-model");
            ADD_FAILURE() << "deleted";
        } catch (const ModelManagerError& error) {
            EXPECT_EQ(error.kind(), ModelManagerError::Case::modelInUse);
            EXPECT_EQ(std::string(error.what()), "Cannot delete test-model: a " + underWay("test-model") + ".");
        }
        // The refused delete left both the file's bytes and the installed state as they were.
        EXPECT_EQ(test::readFileBytes(folder / "a.bin"), a);
        EXPECT_TRUE(manager->isModelInstalled("test-model"));
    }
    // The lock was released when the scope ended, so this delete goes through.
    manager->deleteModel("test-model");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(manager->isModelInstalled("test-model"));
    // The lock file outlives the deleted folder it sits beside and is readable and writable by its
    // owner only.
    EXPECT_EQ(test::fileMode(ModelFolderLock::lockPath(defaultModelsFolder(), "test-model")), 0600u);
}

TEST_F(ModelFolderLockTest, ALinkOrAPipeInPlaceOfTheLockFileIsNeverOpenedThrough) {
    serveModel(model, {{"a.bin", a}});
    server.start();
    auto manager = this->manager({model});
    const fs::path lock = ModelFolderLock::lockPath(defaultModelsFolder(), "test-model");
    const fs::path outside = dir / "elsewhere";
    // Each row puts something other than a regular file at the lock path. outsideBytes tells
    // whether a real file sits at the link target.
    const struct {
        const char* name;
        std::function<void()> make;
        const char* reason;
        std::optional<std::string> outsideBytes;  // none: nothing is there, before or after
    } rows[] = {
        {"a link to a file elsewhere", [&] { fs::create_symlink(outside, lock); }, "it is a symbolic link", "precious"},
        {"a link to nothing yet", [&] { fs::create_symlink(outside, lock); }, "it is a symbolic link", std::nullopt},
        {"a named pipe", [&] { ::mkfifo(lock.c_str(), 0600); }, "it is a named pipe, not a regular file", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from nothing at either path, so no row sees what the previous one left.
        fs::remove(lock);
        fs::remove(outside);
        if (row.outsideBytes) test::writeFileBytes(outside, *row.outsideBytes);
        row.make();
        const std::string refused = "Cannot use the lock file " + lock.string() + ": " + row.reason;
        try {
            test::withoutWaitingOn(lock, [&] { manager->downloadModel("test-model"); });
            ADD_FAILURE() << "downloaded";
        } catch (const ModelManagerError& error) {
            // A download wraps the refusal and adds its own failure sentence, while a delete
            // reports the refusal alone.
            EXPECT_EQ(std::string(error.what()), refused + ". Downloading test-model failed.");
        }
        try {
            test::withoutWaitingOn(lock, [&] { manager->deleteModel("test-model"); });
            ADD_FAILURE() << "deleted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), refused);
        }
        // symlink_status is used so that a link to nothing still counts as present.
        EXPECT_TRUE(fs::exists(fs::symlink_status(lock))) << "what was there is left as it was";
        if (row.outsideBytes) {
            EXPECT_EQ(test::readFileBytes(outside), *row.outsideBytes) << "the file elsewhere is untouched";
        } else {
            EXPECT_FALSE(fs::exists(outside)) << "no file is made where a link points";
        }
        // Refused before it began, the download wrote no model file.
        EXPECT_FALSE(fs::exists(defaultModelsFolder() / "test-model" / "a.bin"));
    }
    // No row led to a request to the hub.
    EXPECT_TRUE(server.rangesSeen().empty()) << "nothing is asked for";
}

}  // namespace
}  // namespace sorvano
