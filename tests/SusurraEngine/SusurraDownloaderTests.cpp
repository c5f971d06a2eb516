// The model downloader against a hub on 127.0.0.1.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "LoopbackServer.hpp"
#include "Net/Http.hpp"
#include "Net/Sha256.hpp"
#include "SusurraEngine/SusurraDownloader.hpp"
#include "SusurraEngine/SusurraEngine.hpp"
#include "SusurraEngine/WhisperRecognizer.hpp"
#include "SusurraTestSupport.hpp"

namespace sorvano {
namespace {

namespace fs = std::filesystem;
using test::LoopbackServer;
using test::TempDir;

// Fixture that serves one model file from a loopback hub into a temporary folder. Each test
// publishes the listed size and digest, registers its route and then starts the server before it
// calls the downloader with settings.
class DownloaderTest : public ::testing::Test {
protected:
    // Only this route is served, so a download that succeeds must have asked for exactly this
    // path.
    const std::string modelPath = "/ggerganov/whisper.cpp/resolve/main/ggml-base.bin";
    // 300,000 pattern bytes: enough for the cancellation test's 4096-byte chunks to pass its
    // 20,000-byte cut-off several chunks before the end.
    std::string body = test::patternBytes(300'000);
    LoopbackServer server;
    TempDir dir;
    // The folder the downloader is pointed at. Most tests do not create it, so the downloader has
    // to create its parents.
    fs::path folder = dir / "Models" / "openai_whisper-base";
    // Carries the hub address, the listed files and the cancel flag. publish replaces files, so
    // after a second publish only the last listing counts.
    SusurraDownloadSettings settings;

    // The server's URL is read before start, so settings can point at it at set-up; each test adds
    // its routes and starts the server afterwards.
    void SetUp() override { settings.hubBaseURL = server.url("/"); }

    /// Publishes `bytes` as the base model with the digest of `published` (the same bytes unless given).
    void publish(const std::string& bytes, std::optional<std::string> published = std::nullopt) {
        body = bytes;
        // body is what gets served and listed is what gets published; passing a different
        // published is how a digest mismatch is staged.
        std::string listed = published.value_or(bytes);
        test::writeFileBytes(dir / "listed", listed);
        // A single listed file: the size and SHA-256 of listed, which the downloader checks
        // against what arrives.
        settings.files = {{"ggml-base.bin", {static_cast<int64_t>(listed.size()), net::sha256OfFile(dir / "listed")}}};
    }

    void serveModel() {
        // The handler captures this and reads body when a request comes in, so a publish after
        // serveModel changes what is served.
        server.server().Get(modelPath, [this](const httplib::Request& req, httplib::Response& res) {
            // serveBody answers ranged requests, as the resume test's bytes=123456- shows, and the
            // tests count requests through rangesSeen.
            server.serveBody(req, res, body);
        });
    }
};

TEST_F(DownloaderTest, DownloadsVerifiesAndMovesIntoPlace) {
    publish(body);
    serveModel();
    server.start();
    std::string result = SusurraDownloader::download("openai_whisper-base", folder.string(), settings);
    EXPECT_EQ(fs::path(result), folder);
    EXPECT_EQ(test::readFileBytes(folder / "ggml-base.bin"), body);
    // The download arrives under the .partial name and only a verified file takes the final name.
    EXPECT_FALSE(fs::exists(folder / "ggml-base.bin.partial"));

    // A verified file already in place is kept without asking the hub again.
    SusurraDownloader::download("openai_whisper-base", folder.string(), settings);
    // Still one request after the second call: the file in place was verified on disk rather than
    // fetched again.
    EXPECT_EQ(server.rangesSeen().size(), 1u);
}

TEST_F(DownloaderTest, ResumesFromAPartialFile) {
    publish(body);
    serveModel();
    server.start();
    fs::create_directories(folder);
    // 123,456 bytes are already on disk, so only the remainder should be requested.
    test::writeFileBytes(folder / "ggml-base.bin.partial", body.substr(0, 123'456));
    SusurraDownloader::download("openai_whisper-base", folder.string(), settings);
    // There is exactly one request, open-ended from byte 123456: the kept bytes are not fetched
    // again.
    EXPECT_EQ(server.rangesSeen(), std::vector<std::string>{"bytes=123456-"});
    EXPECT_EQ(test::readFileBytes(folder / "ggml-base.bin"), body);
    EXPECT_FALSE(fs::exists(folder / "ggml-base.bin.partial"));
}

TEST_F(DownloaderTest, DigestMismatchDeletesThePartialAndFailsClearly) {
    std::string tampered = body;
    // Flipping one byte keeps the size at 300,000 but changes the digest.
    tampered[1000] ^= 0x5A;
    publish(tampered, body);  // the hub serves other bytes than the ones listed, at the same size
    serveModel();
    server.start();
    try {
        SusurraDownloader::download("openai_whisper-base", folder.string(), settings);
        FAIL() << "expected a digest mismatch";
    } catch (const SusurraDownloadError& error) {
        EXPECT_EQ(error.kind(), SusurraDownloadError::Case::digestMismatch);
        EXPECT_EQ(std::string(error.what()),
                  "The downloaded ggml-base.bin does not match its published size and SHA-256 digest; it was deleted.");
    }
    // After a mismatch neither the partial file nor the final file remains.
    EXPECT_FALSE(fs::exists(folder / "ggml-base.bin.partial"));
    EXPECT_FALSE(fs::exists(folder / "ggml-base.bin"));

    // A corrupt file already in place is replaced by a good download.
    publish(body);
    // The listing is now correct again, so a wrong file under the final name must be caught by its
    // digest and replaced, not kept.
    test::writeFileBytes(folder / "ggml-base.bin", tampered);
    SusurraDownloader::download("openai_whisper-base", folder.string(), settings);
    EXPECT_EQ(test::readFileBytes(folder / "ggml-base.bin"), body);
}

// Each row plants a link or a named pipe where the downloader writes or reads. The test checks the
// outcome and that nothing outside the folder is changed or created.
TEST_F(DownloaderTest, WhatIsNoRegularFileInPlaceOfTheFilesIsNeverWrittenOrReadThrough) {
    publish(body);
    serveModel();
    server.start();
    const fs::path partial = folder / "ggml-base.bin.partial", target = folder / "ggml-base.bin";
    const fs::path outside = dir / "elsewhere.bin";
    const struct {
        const char* name;
        std::function<void()> make;
        std::optional<std::string> reason;  // why the partial file is refused; none: the model arrives
        // Bytes written to outside before the row runs; when empty, outside is not created, so a
        // link to it dangles.
        std::string outsideBytes;
    } rows[] = {
        {"a partial file that links to a file elsewhere", [&] { fs::create_symlink(outside, partial); },
         "it is a symbolic link", "precious"},
        {"a partial file that links to nothing yet", [&] { fs::create_symlink(outside, partial); },
         "it is a symbolic link", ""},
        {"a named pipe in place of the partial file", [&] { ::mkfifo(partial.c_str(), 0600); },
         "it is a named pipe, not a regular file", "precious"},
        // A verified model behind a link is not taken: the link is replaced by the model itself.
        {"a model file that links to the model elsewhere", [&] { fs::create_symlink(outside, target); }, std::nullopt,
         body},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty folder and no outside file, so no row sees another's
        // leftovers.
        fs::remove_all(folder);
        fs::remove(outside);
        fs::create_directories(folder);
        if (!row.outsideBytes.empty()) test::writeFileBytes(outside, row.outsideBytes);
        row.make();
        // The server keeps running across rows and rangesSeen keeps earlier entries, so requests
        // are counted from here.
        const size_t requests = server.rangesSeen().size();
        // This matters for the named-pipe row: opening a FIFO blocks until its other end is
        // opened.
        const std::string outcome = test::withoutWaitingOn(partial, [&]() -> std::string {
            try {
                SusurraDownloader::download("openai_whisper-base", folder.string(), settings);
                return "installed";
            } catch (const net::NetError& error) {
                // Joining errorCase and what lets one comparison check both the kind and the
                // message.
                return error.errorCase() + ": " + error.what();
            }
        });
        if (row.reason) {
            EXPECT_EQ(outcome, "fileFailed: Cannot write " + partial.string() + ": " + *row.reason);
            // The refusal comes before any request to the hub.
            EXPECT_EQ(server.rangesSeen().size(), requests) << "nothing is asked for";
            // symlink_status looks at the link or pipe itself, so a dangling link still counts as
            // present.
            EXPECT_TRUE(fs::exists(fs::symlink_status(partial))) << "what was there is left as it was";
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        } else {
            EXPECT_EQ(outcome, "installed");
            // A regular file here shows that the link was replaced and not written through.
            EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
            EXPECT_TRUE(test::readFileBytes(target) == body);
        }
        // For the dangling link, outside must still not exist: nothing was created through the
        // link.
        if (row.outsideBytes.empty()) {
            EXPECT_FALSE(fs::exists(outside)) << "no file is made where a link points";
        } else {
            EXPECT_TRUE(test::readFileBytes(outside) == row.outsideBytes) << "the file elsewhere is untouched";
        }
    }
}

// The first download is cancelled mid-stream and keeps what it received in the .partial file; the
// second resumes from the end of those bytes.
TEST_F(DownloaderTest, CancellationKeepsThePartialForLater) {
    publish(body);
    // The first download's flag is raised by the slow connection's own body provider, which may go
    // on running after the client has gone; the second download gets a flag of its own, which
    // nothing raises, so a late write of the first provider cannot cancel it. Both flags outlive
    // the test body, since the provider may still run until the server stops.
    auto firstCancel = std::make_shared<std::atomic<bool>>(false);
    // While slow is true the route streams in delayed chunks and raises the first flag; clearing
    // it makes the same route serve normally. The handler holds its own copy of both shared
    // pointers.
    auto slow = std::make_shared<std::atomic<bool>>(true);
    server.server().Get(modelPath, [this, firstCancel, slow](const httplib::Request& req, httplib::Response& res) {
        if (!*slow) {
            server.serveBody(req, res, body);
            return;
        }
        server.takeRangeStart(req);
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this, firstCancel](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= 20'000) *firstCancel = true;  // the user gives up mid-way
                                     // Chunks start at offsets 0, 4096, 8192 and so on. The first
                                     // at or past 20,000 is 20,480, the sixth of about 74, and the
                                     // delay gives the client time to see the flag between chunks.
                                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                     // Each call writes at most 4096 bytes, and body.size() -
                                     // offset shortens the last chunk.
                                     sink.write(body.data() + offset, std::min<size_t>(4096, body.size() - offset));
                                     return true;
                                 });
    });
    server.start();
    // Once the provider raises this flag, the download is expected to end with a cancelled
    // NetError.
    settings.cancel = firstCancel.get();
    try {
        SusurraDownloader::download("openai_whisper-base", folder.string(), settings);
        FAIL() << "expected cancellation";
    } catch (const net::NetError& error) {
        EXPECT_TRUE(error.isCancelled()) << error.what();
    }
    EXPECT_FALSE(fs::exists(folder / "ggml-base.bin"));
    auto kept = test::readFileBytes(folder / "ggml-base.bin.partial");
    EXPECT_GT(kept.size(), 0u);
    // The kept bytes must be a prefix of body, with no gap and no stray bytes from the aborted
    // stream.
    EXPECT_EQ(kept, body.substr(0, kept.size()));

    *slow = false;
    std::atomic<bool> secondCancel{false};
    settings.cancel = &secondCancel;
    SusurraDownloader::download("openai_whisper-base", folder.string(), settings);
    EXPECT_EQ(test::readFileBytes(folder / "ggml-base.bin"), body);
    // The last request starts exactly where the kept partial ends, so the partial was resumed, not
    // discarded.
    EXPECT_EQ(server.rangesSeen().back(), "bytes=" + std::to_string(kept.size()) + "-");
}

// tiny.en is refused as unknown and the path-like and empty names throw WhisperError, all before
// any request. Only openai_whisper-small reaches the hub.
TEST_F(DownloaderTest, UnknownInvalidAndMissingModelsAreRefused) {
    // Every path answers 404, so any request that does reach the hub fails with that status.
    server.server().Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("Entry not found", "text/plain");
    });
    server.start();
    try {
        SusurraDownloader::download("tiny.en", folder.string(), settings);
        FAIL();
    } catch (const SusurraDownloadError& error) {
        EXPECT_EQ(error.kind(), SusurraDownloadError::Case::unknownModel);
    }
    for (const char* variant : {"../../etc/passwd", "a/b", ".hidden", ""}) {
        EXPECT_THROW(SusurraDownloader::download(variant, folder.string(), settings), WhisperError) << variant;
    }
    EXPECT_TRUE(server.rangesSeen().empty()) << "nothing was asked of the hub";

    try {
        SusurraDownloader::download("openai_whisper-small", folder.string(), settings);
        FAIL();
    } catch (const net::NetError& error) {
        EXPECT_EQ(error.statusCode(), 404);
    }
}

// ggmlFileName drops an openai_whisper- prefix where there is one and wraps the rest as
// ggml-<name>.bin.
TEST(SusurraModelFiles, VariantNamesMapToGgmlFiles) {
    EXPECT_EQ(ggmlFileName("large-v3-turbo"), "ggml-large-v3-turbo.bin");
    EXPECT_EQ(ggmlFileName("openai_whisper-small"), "ggml-small.bin");
    EXPECT_EQ(ggmlFileName("openai_whisper-base"), "ggml-base.bin");
    EXPECT_EQ(ggmlFileName("medium.en"), "ggml-medium.en.bin");
    const auto& published = publishedModelFiles();
    EXPECT_EQ(published.at("ggml-base.bin").size, 147'951'465);
    EXPECT_EQ(published.at("ggml-large-v3-turbo.bin").sha256,
              "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69");
}

// With no folder given, the engine uses modelsBase/openai_whisper-base, the fixture's folder,
// downloads into it and then loads the model.
TEST_F(DownloaderTest, EngineWithoutFolderDownloadsItsVariantThenLoads) {
    // A generated model that whisper.cpp can load, so the transcribe call after the download shows
    // that the downloaded file really loads.
    test::makeWhisperModel(dir / "generated.bin");
    publish(test::readFileBytes(dir / "generated.bin"));
    serveModel();
    server.start();

    SusurraEngineOptions options;
    options.modelsBase = dir / "Models";
    options.download = settings;
    SusurraEngine engine("openai_whisper-base", std::nullopt, options);
    engine.loadModels();
    EXPECT_EQ(test::readFileBytes(folder / "ggml-base.bin"), body);
    EXPECT_NO_THROW(engine.transcribe(SampleArray(16000, 0.0f)));

    // Loading again finds the file in place.
    SusurraEngine again("openai_whisper-base", std::nullopt, options);
    again.loadModels();
    // The second engine found the verified file and asked the hub for nothing more.
    EXPECT_EQ(server.rangesSeen().size(), 1u);
}

}  // namespace
}  // namespace sorvano
