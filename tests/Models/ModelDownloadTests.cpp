// Speech-model downloads through the manager: the hub road with its manifest, the Whisper road,
// cancellation, deletion, the disk-space check and the jobs the views hold.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ModelManagerFixture.hpp"
#include "Models/ModelManagerError.hpp"
#include "Net/NetError.hpp"
#include "Net/Sha256.hpp"

namespace sorvano {
namespace {

namespace fs = std::filesystem;
using test::LoopbackServer;

using test::Gate;

/// Runs `download` on a worker and `cancel` once the server holds a chunk; returns what the
/// download threw once it has ended, then lets the held connection go.
std::exception_ptr cancelWhenHeld(Gate& reached, Gate& gate, const std::function<void()>& download,
                                  const std::function<void()>& cancel) {
    // Written by the worker and read only after join, so no further synchronisation is needed.
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            download();
        } catch (...) {
            failure = std::current_exception();
        }
        reached.open();  // a download that failed before the server held it must not leave us waiting
    });
    // The cancel must come after the server holds the second chunk, so the download is
    // mid-transfer rather than not yet started.
    reached.waitOpen();
    cancel();
    // Joining first means the download has returned or thrown before the held handler is released.
    worker.join();
    // Had the gate opened earlier, the handler's false return could end the connection and the
    // download might fail with a network error instead of the cancel.
    gate.open();
    return failure;
}

class ModelDownloadTest : public test::ModelManagerFixture {
protected:
    // The server's handler threads may still be leaving a held chunk when a test's body ends: what
    // they use lives in the fixture, and the server stops before it goes.
    Gate reached;
    Gate gate;
    std::atomic<bool> holding{false};
    void TearDown() override { server.stop(); }
    // a is 3000 bytes. b drops the pattern's first 7 bytes and appends 7, so it is 4993 + 7 = 5000
    // bytes and the model totals 8000.
    const std::string a = test::patternBytes(3000);
    const std::string b = test::patternBytes(5000).substr(7) + "1234567";
    // Built with a digest for each file's contents. SetUp removes b.bin's digest, so every
    // download in this fixture needs the manifest unless a test puts it back.
    ModelInfo model = test::hubModel("test-model", {{"a.bin", a}, {"b.bin", b}});

    void SetUp() override { model.fileInfos[1].sha256.reset(); }  // b.bin's digest is in the manifest

    // The handler copies the JSON, so the string may go out of scope once this returns.
    void serveManifest(const std::string& json) {
        server.server().Get(test::hubPath(model, "checksums.json"),
                            [json](const httplib::Request&, httplib::Response& r) { r.set_content(json, "application/json"); });
    }

    // The per-model folder that downloads write into and deletion removes.
    fs::path folder() const { return defaultModelsFolder() / "test-model"; }

    /// b.bin's second chunk request is held open until `gate` opens; `reached` is set when it arrives.
    void serveWithHeldSecondChunk(Gate& reached, Gate& gate, std::atomic<bool>& holding) {
        serveModel(model, {{"a.bin", a}});
        server.server().Get(test::hubPath(model, "b.bin"), [&, this](const httplib::Request& q, httplib::Response& r) {
            auto range = server.takeRange(q);
            // Requests that start at 0 are answered normally, as are all requests while holding is
            // off, so the first 1024-byte chunk of b.bin always arrives.
            if (!holding || !range || range->first == 0) return LoopbackServer::answerRange(range, r, b);
            r.status = 206;
            // A 206 claiming 1024-2047 of 5000 bytes. The provider opens `reached`, waits for
            // `gate` and returns false, so no byte of this chunk is written.
            r.set_header("Content-Range", "bytes 1024-2047/5000");
            r.set_content_provider(1024, "application/octet-stream",
                                   [&reached, &gate](size_t, size_t, httplib::DataSink&) {
                                       reached.open();
                                       gate.waitOpen();
                                       return false;
                                   });
        });
    }
};

TEST_F(ModelDownloadTest, FetchesEveryFileVerifiedWithDigestsFromTheManifest) {
    std::string upper = test::sha256Of(b);
    // An uppercase digest in the manifest still verifies b.bin, so digest comparison ignores case.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // a.bin's manifest value is not a digest at all. The download still succeeds, so the
    // catalogue's digest is the one used for a.bin.
    serveManifest(R"({"b.bin": ")" + upper + R"(", "a.bin": "ignored, the catalogue's digest wins"})");
    serveModel(model, {{"a.bin", a}, {"b.bin", b}});
    server.start();
    auto manager = this->manager({model});
    std::vector<double> progress;
    // Records the model's fraction on each change signal. Signals after the entry is removed add
    // nothing.
    QObject::connect(manager.get(), &ModelManaging::downloadProgressChanged, [&] {
        auto found = manager->downloadProgress().find("test-model");
        if (found != manager->downloadProgress().end()) progress.push_back(found->second);
    });

    manager->downloadModel("test-model");
    executor.pump();
    EXPECT_EQ(test::readFileBytes(folder() / "a.bin"), a);
    EXPECT_EQ(test::readFileBytes(folder() / "b.bin"), b);
    EXPECT_FALSE(fs::exists(folder() / "b.bin.partial"));
    // Like everything else in the data folder, the models are the user's alone.
    EXPECT_EQ(test::fileMode(defaultModelsFolder()), 0700u);
    EXPECT_EQ(test::fileMode(folder()), 0700u);
    EXPECT_EQ(test::fileMode(folder() / "a.bin"), 0600u);
    EXPECT_EQ(test::fileMode(folder() / "b.bin"), 0600u);
    EXPECT_TRUE(manager->isModelInstalled("test-model"));
    EXPECT_TRUE(manager->downloadProgress().empty());
    ASSERT_FALSE(progress.empty());
    // The series must start at 0, end at 1 and never go back.
    EXPECT_EQ(progress.front(), 0.0);
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // a.bin ends at 3000 / 8000 of the model.
    EXPECT_NE(std::find(progress.begin(), progress.end(), 3000.0 / 8000.0), progress.end());
    // The server is asked in 1024-byte ranges: a.bin takes 3 requests (3000 bytes) and b.bin takes
    // 5 (5000 bytes).
    EXPECT_EQ(server.rangesSeen().size(), 3u + 5u);

    // An installed model is verified again, and nothing is fetched.
    manager->downloadModel("test-model");
    executor.pump();
    // Still 8: verifying an installed model reads local files only.
    EXPECT_EQ(server.rangesSeen().size(), 8u);
    EXPECT_TRUE(manager->isModelInstalled("test-model"));
    EXPECT_TRUE(manager->downloadProgress().empty());
}

// b.bin has neither a catalogue digest nor a manifest entry.
TEST_F(ModelDownloadTest, AFileMissingFromTheManifestStopsBeforeItsFirstByte) {
    serveManifest(R"({"other.bin": "00"})");
    serveModel(model, {{"a.bin", a}, {"b.bin", b}});
    server.start();
    auto manager = this->manager({model});
    try {
        manager->downloadModel("test-model");
        FAIL();
    } catch (const ModelManagerError& error) {
        // The error comes out of downloadModel itself. a.bin, which has a digest, is already
        // written, so files are checked in order, each just before its own fetch.
        EXPECT_EQ(std::string(error.what()), "Missing checksum for file: test-model/b.bin");
    }
    executor.pump();
    EXPECT_TRUE(fs::exists(folder() / "a.bin")) << "files before it are already in place";
    EXPECT_FALSE(fs::exists(folder() / "b.bin.partial"));
    EXPECT_TRUE(manager->downloadProgress().empty());
    EXPECT_FALSE(manager->isModelInstalled("test-model"));
}

TEST_F(ModelDownloadTest, CancellingDuringTheSecondFileKeepsWhatArrived) {
    serveManifest(R"({"b.bin": ")" + test::sha256Of(b) + R"("})");
    // Set before the handler is registered, so the first run holds b.bin's second chunk.
    holding = true;
    serveWithHeldSecondChunk(reached, gate, holding);
    server.start();
    auto manager = this->manager({model});

    auto failure = cancelWhenHeld(reached, gate, [&] { manager->downloadModel("test-model"); },
                                  [&] { manager->cancelDownload("test-model"); });
    executor.pump();

    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const DownloadCancelled& cancelled) {
        // whileWaiting() is false: the cancel hit a download that was already transferring, not
        // one queued for its turn.
        EXPECT_FALSE(cancelled.whileWaiting()) << "it had its turn and fetched";
    } catch (...) {
        ADD_FAILURE() << "not cancelled";
    }
    EXPECT_EQ(test::readFileBytes(folder() / "a.bin"), a);
    // Only the first 1024-byte chunk reached the partial file. The held chunk added nothing.
    EXPECT_EQ(test::readFileBytes(folder() / "b.bin.partial"), b.substr(0, 1024));
    EXPECT_TRUE(manager->downloadProgress().empty());
    EXPECT_FALSE(manager->isModelInstalled("test-model"));

    // The mark is gone: the next download resumes the partial file and finishes.
    holding = false;
    manager->downloadModel("test-model");
    executor.pump();
    EXPECT_EQ(server.rangesSeen().back(), "bytes=4096-4999");
    EXPECT_EQ(test::readFileBytes(folder() / "b.bin"), b);
    EXPECT_TRUE(manager->isModelInstalled("test-model"));
}

TEST_F(ModelDownloadTest, AManifestThatDripsStallsAndAStopOrACancelEndsItsFetch) {
    const std::string manifest = R"({"b.bin": ")" + test::sha256Of(b) + R"("})";
    // Two bytes every 100 ms, while `held` is off; while on, nothing, until the row's gate opens.
    std::atomic<bool> held{false};
    std::shared_ptr<Gate> rowReached, rowGate;
    // Each request's provider captures the current rowReached/rowGate by value, so a request keeps
    // the gates of the row that was active when it arrived.
    server.server().Get(test::hubPath(model, "checksums.json"), [&](const httplib::Request&, httplib::Response& r) {
        r.set_content_provider(manifest.size(), "application/json",
                               [&, reachedHere = rowReached, gateHere = rowGate](size_t offset, size_t,
                                                                                 httplib::DataSink& sink) {
                                   if (held) {
                                       // A request from the first part, still being answered when its
                                       // client gave up, has no row to report to.
                                       if (!reachedHere) return false;
                                       reachedHere->open();
                                       gateHere->waitOpen();
                                       return false;
                                   }
                                   // 2 bytes every 100 ms is 20 bytes a second, well under the
                                   // 1024 bytes per second the stall rule below demands.
                                   std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                   const size_t bytes = std::min<size_t>(2, manifest.size() - offset);
                                   return sink.write(manifest.data() + offset, bytes);
                               });
    });
    serveModel(model, {{"a.bin", a}, {"b.bin", b}});
    server.start();

    // The stall rule becomes "at least 1024 bytes within each 1 s".
    stall = {std::chrono::seconds(1), 1024};
    try {
        this->manager({model})->downloadModel("test-model");
        FAIL() << "a manifest at 20 bytes a second is a stall";
    } catch (const ModelManagerError& error) {
        EXPECT_EQ(std::string(error.what()), "The download from " + server.url("").substr(7) +
                                                 " stalled: less than 1 KiB arrived in 1 s. Downloading "
                                                 "test-model/checksums.json failed.");
    }
    // The manifest is fetched before any file, so its failure leaves no range requests.
    EXPECT_TRUE(server.rangesSeen().empty()) << "no file is asked for";

    // A silent manifest is left when the download is stopped or cancelled, without waiting for the
    // stall rule's minute.
    stall = net::kDownloadStall;
    // From here the manifest handler sends nothing until the row's gate opens.
    held = true;
    // One manager serves both rows, so the second row also checks that the first row's cancel did
    // not leave a mark behind.
    auto manager = this->manager({model});
    const struct {
        const char* name;
        std::function<void(std::stop_source&)> end;
    } rows[] = {
        {"the download's stop token", [](std::stop_source& stop) { stop.request_stop(); }},
        {"cancelDownload", [&](std::stop_source&) { manager->cancelDownload("test-model"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Fresh gates for each row: the first row's gate is already open, and reusing it would not
        // hold the second request.
        rowReached = std::make_shared<Gate>();
        rowGate = std::make_shared<Gate>();
        std::stop_source stop;
        auto failure = cancelWhenHeld(
            *rowReached, *rowGate, [&] { manager->downloadModel("test-model", stop.get_token()); },
            [&] { row.end(stop); });
        ASSERT_TRUE(failure);
        EXPECT_THROW(std::rethrow_exception(failure), DownloadCancelled);
        executor.pump();
        EXPECT_TRUE(manager->downloadProgress().empty());
        // The manifest never arrived, so a.bin was not fetched either.
        EXPECT_FALSE(fs::exists(folder() / "a.bin"));
    }
}

TEST_F(ModelDownloadTest, ACancelBeforeTheDownloadIsForgottenWhenItStarts) {
    serveManifest(R"({"b.bin": ")" + test::sha256Of(b) + R"("})");
    serveModel(model, {{"a.bin", a}, {"b.bin", b}});
    server.start();
    auto manager = this->manager({model});
    // Cancelling a model that is not downloading leaves nothing to stop the download started next.
    manager->cancelDownload("test-model");
    manager->downloadModel("test-model");
    executor.pump();
    EXPECT_TRUE(manager->isModelInstalled("test-model"));
}

TEST_F(ModelDownloadTest, TheDiskSpaceCheckWantsTwiceTheModelBeforeAnyRequest) {
    serveModel(model, {{"a.bin", a}, {"b.bin", b}});
    server.start();
    // With both digests in the catalogue no manifest is needed, and none is served here.
    model.fileInfos[1].sha256 = test::sha256Of(b);
    // 2 × 8000 − 1 = 15'999 bytes. Both 16'000 and 15'999 format as "16 kB", which is why the
    // message shows equal numbers.
    capacity = 2 * model.sizeBytes - 1;
    {
        auto manager = this->manager({model});
        try {
            manager->downloadModel("test-model");
            FAIL();
        } catch (const ModelManagerError& error) {
            EXPECT_EQ(error.kind(), ModelManagerError::Case::insufficientDiskSpace);
            EXPECT_EQ(std::string(error.what()), "Insufficient disk space: 16 kB required, 16 kB available");
        }
        // The check runs before any request and before any state is published.
        EXPECT_EQ(executor.pending(), 0u) << "nothing was published";
        EXPECT_TRUE(server.rangesSeen().empty());
    }
    // Exactly twice the model's size passes, so the need is compared as "at most what is
    // available".
    capacity = 2 * model.sizeBytes;  // exactly enough
    auto manager = this->manager({model});
    manager->downloadModel("test-model");
    executor.pump();
    EXPECT_TRUE(manager->isModelInstalled("test-model"));

    // The published Parakeet model needs twice its size, whatever is already on disk.
    capacity = 5'025'984'937;
    auto parakeet = this->manager();
    try {
        parakeet->downloadModel("parakeet-tdt-0.6b");
        FAIL();
    } catch (const ModelManagerError& error) {
        EXPECT_STREQ(error.what(), "Insufficient disk space: 5.03 GB required, 5.03 GB available");
    }

    // Twice a size past half the range does not wrap around to a small need.
    capacity = uint64_t{1} << 40;
    ModelInfo vast = test::hubModel("vast", {{"x.bin", "x"}});
    vast.sizeBytes = uint64_t{1} << 63;
    auto unwrapped = this->manager({vast});
    try {
        unwrapped->downloadModel("vast");
        FAIL();
    } catch (const ModelManagerError& error) {
        EXPECT_STREQ(error.what(), "Insufficient disk space: 18.4 EB required, 1.1 TB available");
    }

    // The real volume cannot hold an absurd model.
    capacity.reset();
    ModelInfo huge = test::hubModel("huge", {{"x.bin", "x"}});
    huge.sizeBytes = uint64_t{1} << 62;
    auto real = this->manager({huge});
    EXPECT_THROW(real->downloadModel("huge"), ModelManagerError);
}

TEST_F(ModelDownloadTest, AModelsFolderThatCannotBeWrittenIsNamedAtOnce) {
    // A 1 MiB tmpfs made read-only after a folder for the hub model is created, so one row has an
    // existing model folder and the others do not.
    auto disk = test::TmpfsMount::make(dir / "disk", 1 << 20);
    if (!disk) GTEST_SKIP() << "mounting a read-only file system needs root";
    fs::create_directories(disk->path() / "Installed" / "test-model");
    disk->makeReadOnly();
    serveManifest(R"({"b.bin": ")" + test::sha256Of(b) + R"("})");
    serveModel(model, {{"a.bin", a}, {"b.bin", b}});
    // Served so the susurra row would show any request it made.
    server.server().Get("/ggerganov/whisper.cpp/resolve/main/ggml-base.bin",
                        [this](const httplib::Request& q, httplib::Response& r) { server.serveRange(q, r, a); });
    server.start();
    struct Row {
        fs::path models;
        std::string id;
        std::string message;
    };
    const fs::path models = disk->path() / "Models", installed = disk->path() / "Installed";
    // When the models folder is missing, creating it fails and the message names the folder and
    // the model. When the model folder exists, writing the first partial file fails and the
    // message names that file.
    for (const Row& row : std::vector<Row>{
             {models, "test-model",
              "Cannot create the folder " + models.string() + ": Read-only file system. Downloading test-model failed."},
             {installed, "test-model",
              "Cannot write " + (installed / "test-model" / "a.bin.partial").string() +
                  ": Read-only file system. Downloading test-model/a.bin failed."},
             {models, "susurra-base",
              "Cannot create the folder " + models.string() + ": Read-only file system. Downloading susurra-base failed."},
         }) {
        SCOPED_TRACE(row.message);
        modelsDirectory = row.models;
        // The default catalogue supplies susurra-base, and the hub model is added to it.
        auto catalogue = defaultModelRegistry();
        catalogue.push_back(model);
        auto manager = this->manager(catalogue);
        try {
            manager->downloadModel(row.id);
            FAIL();
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), row.message);
        }
        executor.pump();
        EXPECT_TRUE(pauses.empty()) << "no attempt is repeated";
        EXPECT_TRUE(server.rangesSeen().empty()) << "nothing is fetched";
        EXPECT_TRUE(manager->downloadProgress().empty());
        EXPECT_FALSE(manager->isModelInstalled(row.id));
    }
}

TEST(ModelManagerError, DiskSpaceTextShowsByteCountsRequiredFirst) {
    // 9'896'834'714 bytes formats as "9.9 GB" and 1'000'000'000 as "1 GB", the required amount
    // before the available one.
    EXPECT_EQ(std::string(ModelManagerError::insufficientDiskSpace(9'896'834'714, 1'000'000'000).what()),
              "Insufficient disk space: 9.9 GB required, 1 GB available");
    EXPECT_EQ(std::string(ModelManagerError::invalidFileSize("m/f", 10, 12).what()),
              "Invalid downloaded size for m/f: expected 10 bytes, got 12");
}

TEST_F(ModelDownloadTest, OnlyCatalogueModelsInTheirOwnFolderAreDeletedOrFetched) {
    server.start();
    // A catalogue entry whose id is ".." must still be refused.
    ModelInfo dotted = test::hubModel("..", {{"x.bin", "x"}});
    auto manager = this->manager({model, dotted});
    // One file beside the models folder and one inside it: deleting with a path-like id must
    // remove neither.
    test::writeFileBytes(dir / "data" / "Sorvano" / "keep.txt", "precious");
    test::writeFileBytes(defaultModelsFolder() / "keep.txt", "precious");
    // Every id here, including the catalogued "..", is expected to fail with modelNotFound for
    // delete and with an exception for download.
    for (const char* id : {"", ".", "..", "a/../..", "../Models", "unknown"}) {
        SCOPED_TRACE(id);
        try {
            manager->deleteModel(id);
            FAIL();
        } catch (const ModelManagerError& error) {
            EXPECT_EQ(error.kind(), ModelManagerError::Case::modelNotFound);
        }
        EXPECT_THROW(manager->downloadModel(id), ModelManagerError);
    }
    EXPECT_EQ(test::readFileBytes(defaultModelsFolder() / "keep.txt"), "precious");
    EXPECT_EQ(test::readFileBytes(dir / "data" / "Sorvano" / "keep.txt"), "precious");
    EXPECT_TRUE(server.rangesSeen().empty());

    // A catalogue model: its folder goes, and the id leaves the installed set.
    fs::create_directories(folder());
    test::writeFileBytes(folder() / "a.bin", a);
    test::writeFileBytes(folder() / "b.bin", b);
    // Files placed by hand count as installed only after a refresh.
    manager->refreshInstalledModels();
    ASSERT_TRUE(manager->isModelInstalled("test-model"));
    manager->deleteModel("test-model");
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_FALSE(manager->isModelInstalled("test-model"));
    // With its folder already gone, deleting a catalogue model again does not throw.
    manager->deleteModel("test-model");  // no folder: nothing to do
    EXPECT_EQ(test::readFileBytes(defaultModelsFolder() / "keep.txt"), "precious");
}

TEST_F(ModelDownloadTest, CatalogueFileNamesThatLeaveTheModelFolderAreRefused) {
    // A catch-all route answers any path with "owned", so any escaped address would show up in
    // rangesSeen.
    server.server().Get(R"(/.*)", [this](const httplib::Request& q, httplib::Response& r) {
        server.takeRange(q);
        r.set_content("owned", "application/octet-stream");
    });
    server.start();
    struct Row {
        const char* filename;
        std::optional<std::string> downloadPath;
        const char* message;
    };
    // A file name that is not one safe component, or a download path climbing out of the
    // repository, leaves the model without a download URL.
    for (const Row& row : std::vector<Row>{
             {"../escape.bin", std::nullopt, "No download URL for model: evil/../escape.bin"},
             {"sub/inner.bin", std::nullopt, "No download URL for model: evil/sub/inner.bin"},
             {"..", std::nullopt, "No download URL for model: evil/.."},
             {"fine.bin", "../../other/repo/file", "No download URL for model: evil/fine.bin"},
         }) {
        SCOPED_TRACE(row.filename);
        ModelInfo evil = test::hubModel("evil", {{"ok.bin", "ok"}, {row.filename, "owned"}});
        evil.fileInfos[1].downloadPath = row.downloadPath;
        auto manager = this->manager({evil});
        try {
            manager->downloadModel("evil");
            FAIL();
        } catch (const ModelManagerError& error) {
            EXPECT_EQ(std::string(error.what()), row.message);
        }
        EXPECT_FALSE(fs::exists(defaultModelsFolder() / "escape.bin"));
        // ok.bin is first and harmless, yet the model folder is not created, so every file is
        // checked before anything is written.
        EXPECT_FALSE(fs::exists(defaultModelsFolder() / "evil")) << "refused before anything is created";
    }
    EXPECT_TRUE(server.rangesSeen().empty());
}

class WhisperDownloadTest : public test::ModelManagerFixture {
protected:
    // The server's handler threads may still be leaving a held chunk when a test's body ends: what
    // they use lives in the fixture, and the server stops before it goes.
    Gate reached;
    Gate gate;
    std::atomic<bool> holding{false};
    void TearDown() override { server.stop(); }
    const std::string ggml = test::patternBytes(20'000);
    const std::string path = "/ggerganov/whisper.cpp/resolve/main/ggml-base.bin";
    fs::path folder() const { return defaultModelsFolder() / "susurra-base"; }

    ModelManagerOptions whisperOptions() {
        auto options = this->options();
        // whisperFiles maps a file name to its expected size and SHA-256, which the download
        // checks against.
        options.whisperFiles = {{"ggml-base.bin", {static_cast<int64_t>(ggml.size()), test::sha256Of(ggml)}}};
        return options;
    }
};

TEST_F(WhisperDownloadTest, PublishesOneStepAndInstallsTheModel) {
    server.server().Get(path, [this](const httplib::Request& q, httplib::Response& r) { server.serveBody(q, r, ggml); });
    server.start();
    ModelManager manager(whisperOptions(), executor);
    std::vector<ProgressMap> seen;
    QObject::connect(&manager, &ModelManaging::downloadProgressChanged,
                     [&] { seen.push_back(manager.downloadProgress()); });
    manager.cancelDownload("susurra-base");  // an earlier cancel does not stop a new download
    manager.downloadModel("susurra-base");
    executor.pump();
    // The single-file download publishes one step at 0.01, then an empty map once it ends.
    EXPECT_EQ(seen, (std::vector<ProgressMap>{{{"susurra-base", 0.01}}, {}}));
    EXPECT_TRUE(manager.isModelInstalled("susurra-base"));
    EXPECT_EQ(test::readFileBytes(folder() / "ggml-base.bin"), ggml);
    EXPECT_EQ(test::fileMode(folder()), 0700u);
    EXPECT_EQ(test::fileMode(folder() / "ggml-base.bin"), 0600u);
}

TEST_F(WhisperDownloadTest, AFailedDownloadLeavesNoProgressAndInstallsNothing) {
    server.server().Get(path, [this](const httplib::Request& q, httplib::Response& r) {
        server.takeRangeStart(q);
        r.status = 404;
    });
    server.start();
    ModelManager manager(whisperOptions(), executor);
    try {
        manager.downloadModel("susurra-base");
        ADD_FAILURE() << "expected a failure";
    } catch (const ModelManagerError& error) {
        // Worded as a Parakeet file's failure is: the cause first, then the file.
        EXPECT_EQ(std::string(error.what()), server.url("").substr(std::string("http://").size()) +
                                                 " does not have the file (HTTP 404). Downloading "
                                                 "susurra-base/ggml-base.bin failed.");
    }
    executor.pump();
    EXPECT_TRUE(manager.downloadProgress().empty());
    EXPECT_FALSE(manager.isModelInstalled("susurra-base"));
}

TEST_F(WhisperDownloadTest, CancellingStopsTheTransferAndInstallsNothing) {
    server.server().Get(path, [&, this](const httplib::Request& q, httplib::Response& r) {
        // Takes the range header so the server's record stays consistent. The provider then sends
        // the first 5000 bytes and, on the next call, holds until the gate opens.
        server.takeRangeStart(q);
        r.set_content_provider(ggml.size(), "application/octet-stream",
                               [&, this](size_t offset, size_t, httplib::DataSink& sink) {
                                   // The first call writes 5000 bytes and returns true to
                                   // continue. Later calls signal `reached` and then end the
                                   // response.
                                   if (offset == 0) {
                                       sink.write(ggml.data(), 5000);
                                       return true;
                                   }
                                   reached.open();
                                   gate.waitOpen();
                                   return false;
                               });
    });
    server.start();
    ModelManager manager(whisperOptions(), executor);
    auto failure = cancelWhenHeld(reached, gate, [&] { manager.downloadModel("susurra-base"); },
                                  [&] { manager.cancelDownload("susurra-base"); });
    executor.pump();
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), DownloadCancelled);
    EXPECT_FALSE(manager.isModelInstalled("susurra-base"));
    EXPECT_TRUE(manager.downloadProgress().empty());
    EXPECT_FALSE(fs::exists(folder() / "ggml-base.bin"));
    // What arrived before the cancel stays for a resume; the cancel may also beat the first bytes.
    const std::string partial = test::readFileBytes(folder() / "ggml-base.bin.partial");
    EXPECT_LE(partial.size(), 5000u);
    // Whatever stays in the partial file must be a prefix of the model, so a resume can append to
    // it.
    EXPECT_TRUE(partial == ggml.substr(0, partial.size())) << "the partial file is not the start of the model";
}

TEST_F(WhisperDownloadTest, ADripIsAStallAndWhatArrivedIsKept) {
    server.server().Get(path, [this](const httplib::Request& q, httplib::Response& r) {
        server.takeRangeStart(q);
        r.set_content_provider(ggml.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                   // 2 bytes every 100 ms is 20 bytes a second against a
                                   // 1024-byte-per-second rule.
                                   std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                   return sink.write(ggml.data() + offset, 2);
                               });
    });
    server.start();
    stall = {std::chrono::seconds(1), 1024};
    ModelManager manager(whisperOptions(), executor);
    try {
        manager.downloadModel("susurra-base");
        FAIL();
    } catch (const ModelManagerError& error) {
        EXPECT_EQ(std::string(error.what()), "The download from " + server.url("").substr(std::string("http://").size()) +
                                                 " stalled: less than 1 KiB arrived in 1 s. Downloading "
                                                 "susurra-base/ggml-base.bin failed.");
    }
    executor.pump();
    EXPECT_FALSE(manager.isModelInstalled("susurra-base"));
    const std::string kept = test::readFileBytes(folder() / "ggml-base.bin.partial");
    // At least some bytes arrived before the stall, and they are kept as a prefix for a resume.
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(kept, ggml.substr(0, kept.size()));
}

TEST_F(WhisperDownloadTest, AServerIgnoringRangeWithAnOversizedBodyLeavesTheDiskAsItWas) {
    auto disk = test::TmpfsMount::make(dir / "disk", 4 << 20);
    if (!disk) GTEST_SKIP() << "mounting a small file system needs root";
    server.server().Get(path, [this](const httplib::Request& q, httplib::Response& r) {
        server.takeRangeStart(q);
        // The answer ignores Range and never ends. The client must stop at the file's 20'000 bytes
        // on its own.
        r.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
            static const std::string block = test::patternBytes(64 * 1024);
            return sink.write(block.data(), block.size());  // without end, until the client stops reading
        });
    });
    server.start();
    modelsDirectory = disk->path() / "Models";
    ModelManager manager(whisperOptions(), executor);
    fs::create_directories(modelsDirectory.value() / "susurra-base");
    // A 5000-byte partial from an earlier download is seeded, so a resume request is sent.
    test::writeFileBytes(modelsDirectory.value() / "susurra-base" / "ggml-base.bin.partial", ggml.substr(0, 5000));
    // The used space is taken before the download so any bytes of the oversized answer left behind
    // would show.
    const uint64_t before = disk->usedBytes();
    try {
        manager.downloadModel("susurra-base");
        FAIL();
    } catch (const ModelManagerError& error) {
        EXPECT_EQ(std::string(error.what()), server.url("").substr(std::string("http://").size()) +
                                                 " sent more than the file's 20000 bytes. Downloading "
                                                 "susurra-base/ggml-base.bin failed.");
    }
    executor.pump();
    EXPECT_FALSE(manager.isModelInstalled("susurra-base"));
    // The oversized answer must not replace or extend the earlier partial.
    EXPECT_EQ(test::readFileBytes(modelsDirectory.value() / "susurra-base" / "ggml-base.bin.partial"),
              ggml.substr(0, 5000))
        << "what an earlier answer brought stays";
    EXPECT_LE(disk->usedBytes(), before) << "nothing of the answer stays on the disk";
}

TEST_F(ModelDownloadTest, JobsReportOneOutcomeAfterThePublishedState) {
    serveManifest(R"({"b.bin": ")" + test::sha256Of(b) + R"("})");
    serveWithHeldSecondChunk(reached, gate, holding);
    server.start();
    auto manager = this->manager({model});

    struct Outcome {
        ModelDownloadJob::Outcome outcome;
        QString text;
        bool installed;
    };
    std::vector<Outcome> outcomes;
    auto watch = [&](const std::shared_ptr<ModelDownloadJob>& job) {
        QObject::connect(job.get(), &ModelDownloadJob::finished,
                         [&, id = job->modelId()](ModelDownloadJob::Outcome outcome, const QString& text) {
                             outcomes.push_back({outcome, text, manager->isModelInstalled(id)});
                         });
        // Pumps the executor until the job reports finished, so the outcome signal is delivered
        // before watch returns.
        executor.runUntil([&] { return job->isFinished(); });
    };

    // An unknown id ends the job as failed, with the error's text. Nothing is thrown to the
    // caller.
    watch(manager->startDownload("no-such-model"));
    watch(manager->startDownload("test-model"));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].outcome, ModelDownloadJob::Outcome::failed);
    EXPECT_EQ(outcomes[0].text, "Model not found: no-such-model");
    EXPECT_EQ(outcomes[1].outcome, ModelDownloadJob::Outcome::succeeded);
    EXPECT_TRUE(outcomes[1].text.isEmpty());
    // The installed set is updated before `finished` is emitted.
    EXPECT_TRUE(outcomes[1].installed) << "the installed set changed before the outcome";

    // Deleting the model forces a real download again, and holding now blocks b.bin's second
    // chunk.
    manager->deleteModel("test-model");
    holding = true;
    auto job = manager->startDownload("test-model");
    reached.waitOpen();
    job->cancel();
    // A second cancel must not add a second outcome: exactly three are expected below.
    job->cancel();
    watch(job);
    // Opened only after the job has finished, so it is the cancel, not the held handler ending the
    // connection, that ends the transfer.
    gate.open();
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[2].outcome, ModelDownloadJob::Outcome::cancelled);
    EXPECT_FALSE(outcomes[2].installed);
    EXPECT_TRUE(manager->downloadProgress().empty());
}

}  // namespace
}  // namespace sorvano
