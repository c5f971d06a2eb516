// sorvano-models as a user runs it, against a hub on 127.0.0.1: a download killed outright resumes
// where it stopped, Ctrl-C keeps what arrived, and the looking verbs read the folder.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "ModelTestSupport.hpp"
#include "Models/ModelFolderLock.hpp"
#include "Spawn.hpp"

namespace sorvano {
namespace {

namespace fs = std::filesystem;
using test::LoopbackServer;

constexpr int64_t kToolChunk = 33'554'432;

/// Polls until the condition holds, for at most a minute (a deadline for a loaded machine); says
/// whether it held.
bool holdsSoon(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class ModelsToolTest : public ::testing::Test {
protected:
    test::TempDir dir;
    LoopbackServer server;

    void SetUp() override {
        if (!test::toolBuilt("sorvano-models")) GTEST_SKIP() << "sorvano-models is not built";
    }
    // A download still held at the hub is let go, or the hub could not stop.
    void TearDown() override {
        if (!heldHub_) return;
        heldHub_->first.open();
        heldHub_->later.open();
    }

    /// A catalogue of one model "big" with one file, served by this test's hub; without its digest,
    /// the download asks the hub's checksums.json for it.
    fs::path catalogue(const std::string& body, bool listDigest = true) {
        fs::path file = dir / "catalogue.json";
        const std::string digest = listDigest ? R"(, "sha256": ")" + test::sha256Of(body) + "\"" : "";
        test::writeFileBytes(file, R"([{"id": "big", "repository": "acme/big", "revision": "r1", "files": [
            {"filename": "big.bin", "sizeBytes": )" + std::to_string(body.size()) + digest + "}]}]");
        return file;
    }

    /// The tool's environment, as the words of env(1) before it: no models folder named from outside,
    /// and the application's data in the test's folder. Each run gets it: this process may not change
    /// its own environment while the hub's threads run.
    std::vector<std::string> toolEnvironment() const {
        return {"env", "-u", "SORVANO_MODELS_DIR", "XDG_DATA_HOME=" + (dir / "data").string()};
    }

    /// Runs the tool with a command-line tail (quoted by the caller) to its end.
    test::ToolRun runModels(const std::string& arguments) const {
        std::string environment;
        for (const auto& word : toolEnvironment()) environment += "'" + word + "' ";
        return test::runTool("sorvano-models", arguments, environment);
    }

    std::vector<std::string> downloadArguments(const fs::path& catalogueFile) {
        std::vector<std::string> argv = toolEnvironment();
        argv.insert(argv.end(), {test::toolPath("sorvano-models").string(), "download", "big", "--hub", server.url("/"),
                                 "--catalogue", catalogueFile.string(), "--models-dir", (dir / "models").string()});
        return argv;
    }

    /// The bytes the download holds on disk, in whatever file it keeps them.
    uintmax_t bytesOnDisk() const {
        uintmax_t total = 0;
        std::error_code ec;
        for (fs::directory_iterator it(dir / "models" / "big", ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code sizeError;
            uintmax_t size = it->file_size(sizeError);
            if (!sizeError) total += size;
        }
        return total;
    }

    struct HeldHub {
        test::Gate first, later;
        std::atomic<int> requests{0};
    };
    /// Serves the body, holding each answer until the test lets it go: the first request's until
    /// `first` opens, every later one's until `later` does.
    std::shared_ptr<HeldHub> serveHeldAnswers(const std::string& body) {
        heldHub_ = std::make_shared<HeldHub>();
        server.server().Get("/acme/big/resolve/r1/big.bin", [this, body, hub = heldHub_](const httplib::Request& q,
                                                                                      httplib::Response& r) {
            const int request = ++hub->requests;
            LoopbackServer::answerRange(server.takeRange(q), r, body);
            const std::string answer = std::move(r.body);
            r.body.clear();
            r.set_content_provider(answer.size(), "application/octet-stream",
                                   [answer, request, hub](size_t offset, size_t, httplib::DataSink& sink) {
                                       if (offset == 0) (request == 1 ? hub->first : hub->later).waitOpen();
                                       return sink.write(answer.data() + offset,
                                                         std::min<size_t>(65536, answer.size() - offset));
                                   });
        });
        server.start();
        return heldHub_;
    }

    struct HeldDownload {
        std::shared_ptr<HeldHub> hub;
        fs::path catalogue;
        pid_t first = -1;  // -1 when it never asked the hub
    };
    /// Serves big's body holding the answers, and starts the download that the first one goes to,
    /// logging to first.log: it holds the model's lock once it has asked.
    HeldDownload startHeldDownload(const std::string& body) {
        HeldDownload held{serveHeldAnswers(body), catalogue(body)};
        held.first = test::spawnProcess(downloadArguments(held.catalogue), {}, dir / "first.log");
        if (held.first > 0 && holdsSoon([&] { return held.hub->requests >= 1; })) return held;
        if (held.first > 0) test::stopProcess(held.first);
        ADD_FAILURE() << "the first download never reached the hub: " << test::fileTail(dir / "first.log");
        held.first = -1;
        return held;
    }

    std::string waitingFor(pid_t holder) const {
        return "Another download of big is under way (process " + std::to_string(holder) + "); waiting...\n";
    }

    /// Serves the body; the first request for the second chunk sends `sentFirst` bytes, waits until
    /// the tool has written them, then is held until `gate` opens.
    void serveHoldingSecondChunk(const std::string& body, std::promise<void>& reached, std::shared_future<void> gate,
                                 size_t sentFirst = 0) {
        auto held = std::make_shared<std::atomic<bool>>(false);
        server.server().Get("/acme/big/resolve/r1/big.bin", [&, body, held, gate, sentFirst](const httplib::Request& q,
                                                                                               httplib::Response& r) {
            auto range = server.takeRange(q);
            if (!range || range->first != kToolChunk || held->exchange(true)) return LoopbackServer::answerRange(range, r, body);
            r.status = 206;
            r.set_header("Content-Range", "bytes " + std::to_string(kToolChunk) + "-" + std::to_string(body.size() - 1) +
                                              "/" + std::to_string(body.size()));
            r.set_content_provider(body.size() - kToolChunk, "application/octet-stream",
                                   [this, &reached, gate, body, sentFirst](size_t offset, size_t, httplib::DataSink& sink) {
                                       if (offset < sentFirst) {
                                           return sink.write(body.data() + kToolChunk + offset,
                                                             std::min<size_t>(65536, sentFirst - offset));
                                       }
                                       while (bytesOnDisk() < kToolChunk + sentFirst) {
                                           std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                       }
                                       reached.set_value();
                                       gate.wait();
                                       return false;
                                   });
        });
        server.start();
    }

private:
    std::shared_ptr<HeldHub> heldHub_;
};

TEST_F(ModelsToolTest, ADownloadKilledAfterItsFirstChunkResumesFromThePartialFile) {
    const std::string body = test::patternBytes(kToolChunk + 8'388'608);
    std::promise<void> reached, open;
    serveHoldingSecondChunk(body, reached, open.get_future().share());
    const fs::path file = catalogue(body);

    pid_t pid = test::spawnProcess(downloadArguments(file), {}, dir / "first.log");
    ASSERT_GT(pid, 0);
    reached.get_future().wait();  // the first chunk is in the partial file before the second is asked for
    ::kill(pid, SIGKILL);
    EXPECT_EQ(test::waitForExit(pid), 128 + SIGKILL);
    open.set_value();
    EXPECT_EQ(fs::file_size(dir / "models" / "big" / "big.bin.partial"), static_cast<uintmax_t>(kToolChunk));

    size_t before = server.rangesSeen().size();
    auto run = runModels("download big --hub '" + server.url("/") + "' --catalogue '" +
                         file.string() + "' --models-dir '" + (dir / "models").string() + "'");
    EXPECT_EQ(run.status, 0) << run.err;
    auto ranges = server.rangesSeen();
    ASSERT_GT(ranges.size(), before);
    EXPECT_EQ(ranges[before], "bytes=33554432-" + std::to_string(body.size() - 1));
    EXPECT_EQ(test::sha256Of(test::readFileBytes(dir / "models" / "big" / "big.bin")), test::sha256Of(body));
    EXPECT_FALSE(fs::exists(dir / "models" / "big" / "big.bin.partial"));
}

struct StopSignal {
    int signal;
    int status;
};

class StopSignalTest : public ModelsToolTest, public ::testing::WithParamInterface<StopSignal> {};

TEST_P(StopSignalTest, StopsTheDownloadKeepsWhatArrivedAndTheNextRunFinishesIt) {
    const std::string body = test::patternBytes(kToolChunk + 3'000'000);
    constexpr size_t sentFirst = 1'000'000;
    std::promise<void> reached, open;
    serveHoldingSecondChunk(body, reached, open.get_future().share(), sentFirst);
    const fs::path file = catalogue(body), folder = dir / "models" / "big";
    pid_t pid = test::spawnProcess(downloadArguments(file), {}, dir / "tool.log");
    ASSERT_GT(pid, 0);
    reached.get_future().wait();
    ::kill(pid, GetParam().signal);
    int status = test::waitForExit(pid);
    open.set_value();
    EXPECT_EQ(status, GetParam().status) << test::fileTail(dir / "tool.log");
    EXPECT_NE(test::fileTail(dir / "tool.log").find("next download of big resumes it"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder / "big.bin"));
    EXPECT_FALSE(fs::exists(folder / "big.bin.partial.chunk")) << "nothing is left beside the partial file";
    // The bytes of the second chunk that reached the tool before the signal are kept too.
    const uintmax_t kept = fs::file_size(folder / "big.bin.partial");
    EXPECT_EQ(kept, static_cast<uintmax_t>(kToolChunk + sentFirst));

    const size_t before = server.rangesSeen().size();
    auto run = runModels("download big --hub '" + server.url("/") + "' --catalogue '" +
                         file.string() + "' --models-dir '" + (dir / "models").string() + "'");
    EXPECT_EQ(run.status, 0) << run.err;
    auto ranges = server.rangesSeen();
    ASSERT_GT(ranges.size(), before);
    EXPECT_EQ(ranges[before], "bytes=" + std::to_string(kept) + "-" + std::to_string(body.size() - 1));
    EXPECT_EQ(test::sha256Of(test::readFileBytes(folder / "big.bin")), test::sha256Of(body));
    EXPECT_FALSE(fs::exists(folder / "big.bin.partial"));
}

INSTANTIATE_TEST_SUITE_P(CtrlCAndSigterm, StopSignalTest,
                         ::testing::Values(StopSignal{SIGINT, 130}, StopSignal{SIGTERM, 128 + SIGTERM}),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param.signal)); });

TEST_F(ModelsToolTest, APartialFileThatIsNoRegularFileEndsTheDownloadAtOnceSayingWhat) {
    const std::string body = test::patternBytes(100'000);
    server.server().Get("/acme/big/resolve/r1/big.bin", [&, body](const httplib::Request& q, httplib::Response& r) {
        server.serveRange(q, r, body);
    });
    server.start();
    const fs::path file = catalogue(body), folder = dir / "models" / "big", partial = folder / "big.bin.partial";
    const fs::path outside = dir / "elsewhere";
    const struct {
        const char* name;
        std::function<void()> make;
        const char* reason;
    } rows[] = {
        {"a named pipe", [&] { ::mkfifo(partial.c_str(), 0600); }, "it is a named pipe, not a regular file"},
        {"a link out of the models folder", [&] { fs::create_symlink(outside, partial); }, "it is a symbolic link"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir / "models");
        fs::create_directories(folder);
        test::writeFileBytes(outside, "precious");
        row.make();
        const fs::path log = dir / (std::string(row.name) + ".log");
        pid_t pid = test::spawnProcess(downloadArguments(file), {}, log);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(test::waitForExitOrKill(pid), 1) << test::fileTail(log);
        const std::string said = "\nsorvano-models download: Cannot write " + partial.string() + ": " + row.reason +
                                 ". Downloading big/big.bin failed.\n";
        EXPECT_TRUE(test::fileTail(log).ends_with(said)) << test::fileTail(log);
        EXPECT_TRUE(test::readFileBytes(outside) == "precious") << "the file elsewhere is untouched";
        EXPECT_FALSE(fs::exists(folder / "big.bin"));
    }
    EXPECT_TRUE(server.rangesSeen().empty()) << "nothing is asked for";
}

TEST_F(ModelsToolTest, SigtermEndsADownloadWhoseChecksumManifestDrips) {
    const std::string body = test::patternBytes(1000);
    const std::string manifest = R"({"big.bin": ")" + test::sha256Of(body) + R"("})";
    auto reached = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    // Two bytes a second: under the stall rule's 64 KiB a minute, so only the signal ends it soon.
    server.server().Get("/acme/big/resolve/r1/checksums.json", [manifest, reached, once](const httplib::Request&,
                                                                                        httplib::Response& r) {
        r.set_content_provider(manifest.size(), "application/json",
                               [manifest, reached, once](size_t offset, size_t, httplib::DataSink& sink) {
                                   std::call_once(*once, [&] { reached->set_value(); });
                                   std::this_thread::sleep_for(std::chrono::seconds(1));
                                   const size_t bytes = std::min<size_t>(2, manifest.size() - offset);
                                   return sink.write(manifest.data() + offset, bytes);
                               });
    });
    server.start();
    pid_t pid = test::spawnProcess(downloadArguments(catalogue(body, false)), {}, dir / "tool.log");
    ASSERT_GT(pid, 0);
    reached->get_future().wait();
    ::kill(pid, SIGTERM);
    EXPECT_EQ(test::waitForExitOrKill(pid), 128 + SIGTERM) << test::fileTail(dir / "tool.log");
    EXPECT_NE(test::fileTail(dir / "tool.log").find("Stopped; what arrived is kept"), std::string::npos)
        << test::fileTail(dir / "tool.log");
}

TEST_F(ModelsToolTest, AHubLimitedTo100KBPerSecondIsWaitedFor) {
    const std::string body = test::patternBytes(400'000);
    server.server().Get("/acme/big/resolve/r1/big.bin", [&, body](const httplib::Request& q, httplib::Response& r) {
        auto range = server.takeRange(q);
        LoopbackServer::answerRange(range, r, body);
        const std::string answer = r.body;
        r.body.clear();
        r.set_content_provider(answer.size(), "application/octet-stream",
                               [answer, start = std::chrono::steady_clock::now()](size_t offset, size_t,
                                                                                  httplib::DataSink& sink) {
                                   std::this_thread::sleep_until(start + std::chrono::microseconds(offset * 10));
                                   return sink.write(answer.data() + offset, std::min<size_t>(1000, answer.size() - offset));
                               });
    });
    server.start();
    auto run = runModels("download big --hub '" + server.url("/") + "' --catalogue '" +
                         catalogue(body).string() + "' --models-dir '" +
                         (dir / "models").string() + "'");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Installed big in " + (dir / "models" / "big").string() + "\n");
    EXPECT_EQ(test::readFileBytes(dir / "models" / "big" / "big.bin"), body);
}

// The application's first-run download and this tool can meet on one model. The hub holds each
// download's answer until the test lets it go, so the two overlap every time: the first is answered
// and ends, then the second is let go.
TEST_F(ModelsToolTest, TwoDownloadsOfOneModelTakeTurnsAndTheSecondFindsItInstalled) {
    const std::string body = test::patternBytes(300'000);
    const HeldDownload held = startHeldDownload(body);
    const auto& hub = held.hub;
    const auto& file = held.catalogue;
    const pid_t first = held.first;
    ASSERT_GT(first, 0);
    const fs::path folder = dir / "models" / "big";
    const pid_t second = test::spawnProcess(downloadArguments(file), {}, dir / "second.log");
    ASSERT_GT(second, 0);
    const std::string waiting = waitingFor(first);
    // The second waits, saying so, or has reached the hub beside the first.
    EXPECT_TRUE(holdsSoon([&] {
        return test::readFileBytes(dir / "second.log").find(waiting) != std::string::npos || hub->requests >= 2;
    }));

    hub->first.open();
    EXPECT_EQ(test::waitForExitOrKill(first), 0) << test::fileTail(dir / "first.log");
    EXPECT_NE(test::readFileBytes(dir / "first.log").find("Installed big in " + folder.string() + "\n"),
              std::string::npos);
    ASSERT_EQ(test::sha256Of(test::readFileBytes(folder / "big.bin")), test::sha256Of(body)) << "installed as said";

    test::DepartureWatch watch(folder);
    hub->later.open();
    EXPECT_EQ(test::waitForExitOrKill(second), 0) << test::fileTail(dir / "second.log");
    const std::string said = test::readFileBytes(dir / "second.log");
    EXPECT_NE(said.find(waiting), std::string::npos) << said;
    EXPECT_NE(said.find("Installed big in " + folder.string() + "\n"), std::string::npos) << said;
    EXPECT_EQ(watch.departed(), std::vector<std::string>{}) << "the installed file was never taken away";
    EXPECT_EQ(hub->requests, 1) << "the second download fetched nothing";
    EXPECT_EQ(test::sha256Of(test::readFileBytes(folder / "big.bin")), test::sha256Of(body));
    EXPECT_FALSE(fs::exists(folder / "big.bin.partial"));
}

// A download stopped while it only waited for another one has fetched nothing: it says so, rather than
// promising to resume what never arrived, and ends as any stopped download does. The first one is held
// at the hub all along and is not disturbed.
TEST_F(ModelsToolTest, ADownloadStoppedWhileItWaitsForAnotherSaysItStoppedWaitingAndFetchedNothing) {
    const std::string body = test::patternBytes(300'000);
    const HeldDownload held = startHeldDownload(body);
    const auto& hub = held.hub;
    const auto& file = held.catalogue;
    const pid_t first = held.first;
    ASSERT_GT(first, 0);

    for (const StopSignal stop : {StopSignal{SIGINT, 130}, StopSignal{SIGTERM, 128 + SIGTERM}}) {
        const std::string name = sigabbrev_np(stop.signal);
        SCOPED_TRACE(name);
        const fs::path log = dir / (name + ".log");
        const pid_t second = test::spawnProcess(downloadArguments(file), {}, log);
        ASSERT_GT(second, 0);
        ASSERT_TRUE(holdsSoon([&] { return test::readFileBytes(log).find(waitingFor(first)) != std::string::npos; }))
            << test::fileTail(log);
        ::kill(second, stop.signal);
        EXPECT_EQ(test::waitForExitOrKill(second), stop.status) << test::fileTail(log);
        // Said once, and nothing else: the wait and how it ended.
        EXPECT_EQ(test::readFileBytes(log),
                  waitingFor(first) + "Stopped waiting for the other download of big; nothing was fetched.\n");
    }
    EXPECT_EQ(hub->requests, 1) << "the stopped downloads asked the hub for nothing";

    hub->first.open();
    EXPECT_EQ(test::waitForExitOrKill(first), 0) << test::fileTail(dir / "first.log");
    EXPECT_EQ(test::sha256Of(test::readFileBytes(dir / "models" / "big" / "big.bin")), test::sha256Of(body));
}

// A deletion or a repair under a download would leave half a model, which the download then reports
// installed, or judge one that is still arriving. The lock is held here as a download holds it.
TEST_F(ModelsToolTest, DeleteAndRepairRefuseWhileADownloadOfTheModelIsUnderWay) {
    const std::string body = test::patternBytes(1000);
    const fs::path folder = dir / "models" / "big";
    fs::create_directories(folder);
    test::writeFileBytes(folder / "big.bin", body);
    const std::string model = " big --catalogue '" + catalogue(body).string() + "' --models-dir '" +
                              (dir / "models").string() + "'";
    {
        ModelFolderLock download(dir / "models", "big", ModelFolderUse::download);
        ASSERT_TRUE(download.tryAcquire());
        for (const std::string verb : {"delete", "repair"}) {
            auto run = runModels(verb + model);
            EXPECT_EQ(run.status, 1) << run.out;
            EXPECT_EQ(run.err, "sorvano-models " + verb + ": Cannot " + verb +
                                   " big: a download of big is under way (process " + std::to_string(::getpid()) +
                                   ").\n");
        }
        EXPECT_TRUE(test::readFileBytes(folder / "big.bin") == body) << "the model is left as it was";
    }
    auto run = runModels("repair" + model);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    run = runModels("delete" + model);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ModelsToolTest, LookingVerbsReadTheModelsFolder) {
    server.start();
    const std::string models = " --models-dir '" + (dir / "models").string() + "'";
    // Nothing installed: each verb says so, naming the folder it looked in; without --models-dir that
    // is the application's own, under XDG_DATA_HOME.
    auto run = runModels("installed" + models);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "No speech model is installed in " + (dir / "models").string() + "\n");
    run = runModels("resolve");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Please place model files in " + (dir / "data" / "Sorvano" / "Models").string() + "/"),
              std::string::npos)
        << run.err;

    fs::create_directories(dir / "models" / "parakeet-tdt-0.6b");
    for (const char* name : {"encoder-model.onnx", "encoder-model.onnx.data", "decoder_joint-model.onnx", "vocab.txt",
                             "silero_vad.onnx"}) {
        test::writeFileBytes(dir / "models" / "parakeet-tdt-0.6b" / name, "x");
    }
    fs::create_directories(dir / "models" / "susurra-base");
    test::writeFileBytes(dir / "models" / "susurra-base" / "ggml-base.bin", "x");
    run = runModels("installed" + models);
    EXPECT_EQ(run.out, "parakeet-tdt-0.6b\nsusurra-base\n");
    run = runModels("list" + models);
    EXPECT_NE(run.out.find("  * susurra-base  Susurra Base  148 MB  (susurra)"), std::string::npos) << run.out;

    run = runModels("resolve" + models);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("parakeet-tdt-0.6b/decoder_joint-model.onnx"), std::string::npos) << run.out;

    run = runModels("repair" + models);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Model file size mismatch for encoder-model.onnx (expected 41.8 MB, got 1 bytes)"),
              std::string::npos)
        << run.out;

    run = runModels("delete ..' '" + models);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Model not found: .. "), std::string::npos) << run.err;
    run = runModels("delete susurra-base" + models);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(fs::exists(dir / "models" / "susurra-base"));
    EXPECT_TRUE(fs::exists(dir / "models" / "parakeet-tdt-0.6b"));

    run = runModels("download" + models);
    EXPECT_EQ(run.status, 2) << "a model id is needed";

    test::writeFileBytes(dir / "vast.json", R"([{"id": "vast", "sizeBytes": 18446744073709551615}])");
    run = runModels("list --catalogue '" + (dir / "vast.json").string() + "'" + models);
    EXPECT_NE(run.out.find("    vast  vast  18.4 EB  (parakeet)"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace sorvano
