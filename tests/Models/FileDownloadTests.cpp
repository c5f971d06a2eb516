// One file fetched in explicit ranges from a hub on 127.0.0.1: the answers a server may give, and
// what is left on disk after each.

#include <gtest/gtest.h>

#include <optional>

#include "ModelTestSupport.hpp"
#include "Models/ModelManagerError.hpp"
#include "Models/ResumableFileDownload.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

namespace fs = std::filesystem;
using test::LoopbackServer;
using test::TempDir;
using Handler = std::function<void(LoopbackServer&, const httplib::Request&, httplib::Response&)>;

const std::string kBody = test::patternBytes(10'000);
constexpr uint64_t kChunk = 4096;

std::string tampered(std::string bytes) {
    bytes[bytes.size() / 2] ^= 0x5A;
    return bytes;
}

/// One file download against a fresh server, with pauses recorded instead of waited.
struct Download {
    LoopbackServer server;
    TempDir dir;
    DownloadSessions sessions;
    ModelIntegrity integrity{dir.path(), DecoderRepairDescriptor::production()};
    std::vector<int> pauses;
    std::vector<double> progress;
    std::function<void()> onPause;

    fs::path finalPath() const { return dir / "f.bin"; }
    fs::path partialPath() const { return dir / "f.bin.partial"; }

    void serve(Handler handler) {
        server.server().Get(R"(/.*)", [this, handler](const httplib::Request& req, httplib::Response& res) {
            handler(server, req, res);
        });
        server.start();
    }

    /// Runs the download; returns the error text, or nothing on success.
    std::optional<std::string> run(double base = 0.25, double fraction = 0.5) {
        FileDownloadContext context{sessions, integrity, [this](double value) { progress.push_back(value); },
                                    [this](std::chrono::seconds pause, std::stop_token) {
                                        pauses.push_back(static_cast<int>(pause.count()));
                                        if (onPause) onPause();
                                    },
                                    {}, kChunk};
        FileDownloadRequest request{"m", {"f.bin", kBody.size(), test::sha256Of(kBody), std::nullopt},
                                    test::sha256Of(kBody), server.url("/m/f.bin"), dir.path(), base, fraction};
        try {
            performFileDownload(context, request);
            return std::nullopt;
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    }
};

struct Case {
    const char* name;
    std::optional<std::string> partial;  // bytes in f.bin.partial before the call
    std::optional<std::string> final;    // bytes in f.bin before the call
    Handler handler;
    std::optional<std::string> error;    // the whole message; none means the file arrives
    std::vector<std::string> ranges;
    std::vector<int> pauses;
};

void wholeBody(LoopbackServer& server, const httplib::Request& req, httplib::Response& res) {
    server.takeRange(req);
    res.status = 200;
    res.set_content(kBody, "application/octet-stream");
}

/// The message of a download that failed three times: its cause first, then the file. "HOST" stands
/// for the test server's address.
std::string failedThrice(const std::string& cause) { return "HOST " + cause + ". Downloading m/f.bin failed."; }

TEST(FileDownload, ServerAnswersTable) {
    const Handler ranged = [](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) {
        s.serveRange(q, r, kBody);
    };
    int cuts = 0;
    const std::vector<Case> cases = {
        {"ranges honoured", {}, {}, ranged, {}, {"bytes=0-4095", "bytes=4096-8191", "bytes=8192-9999"}, {}},
        {"a whole 200 to the first range replaces the partial file", {}, {}, wholeBody, {}, {"bytes=0-4095"}, {}},
        {"a 200 at an offset fails each attempt", kBody.substr(0, 4096), {}, wholeBody,
         failedThrice("answered with something other than the file (HTTP 200)"), {"bytes=4096-8191", "bytes=4096-8191", "bytes=4096-8191"}, {2, 4}},
        {"416 fails each attempt", {}, {},
         [](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) {
             s.takeRange(q);
             r.status = 416;
         },
         failedThrice("refused the part of the file asked for (HTTP 416)"), {"bytes=0-4095", "bytes=0-4095", "bytes=0-4095"}, {2, 4}},
        {"an empty 206 fails the attempt instead of being asked for again", {}, {},
         [](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) {
             s.takeRange(q);
             r.status = 206;
             r.set_header("Content-Range", "bytes 0-4095/10000");
         },
         failedThrice("sent nothing for bytes 0-4095"), {"bytes=0-4095", "bytes=0-4095", "bytes=0-4095"},
         {2, 4}},
        {"a 206 that does not start at the offset is not appended", kBody.substr(0, 4096), {},
         [](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) {
             s.takeRange(q);
             r.status = 206;
             r.set_header("Content-Range", "bytes 0-4095/10000");
             r.set_content(kBody.substr(0, 4096), "application/octet-stream");
         },
         failedThrice("sent a part of the file that does not continue it"),
         {"bytes=4096-8191", "bytes=4096-8191", "bytes=4096-8191"}, {2, 4}},
        {"a redirect keeps the range", {}, {},
         [](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) {
             if (q.path == "/m/f.bin") {
                 s.takeRange(q);
                 r.set_redirect("/cdn/f.bin", 302);
                 return;
             }
             s.serveRange(q, r, kBody);
         },
         {},
         {"bytes=0-4095", "bytes=0-4095", "bytes=4096-8191", "bytes=4096-8191", "bytes=8192-9999", "bytes=8192-9999"},
         {}},
        {"a cut body is fetched again after a pause", {}, {},
         [&cuts](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) {
             if (cuts++ > 0) return s.serveRange(q, r, kBody);
             s.takeRange(q);
             r.status = 206;
             r.set_header("Content-Range", "bytes 0-4095/10000");
             r.set_content_provider(4096, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
                 sink.write(kBody.data(), 100);
                 return false;  // the connection drops with 3996 bytes outstanding
             });
         },
         {}, {"bytes=0-4095", "bytes=0-4095", "bytes=4096-8191", "bytes=8192-9999"}, {2}},
        {"a complete partial file failing its digest is deleted and fetched again", tampered(kBody), {}, ranged, {},
         {"bytes=0-4095", "bytes=4096-8191", "bytes=8192-9999"}, {2}},
        {"an oversized partial file restarts from byte 0", kBody + "tail", {}, ranged, {},
         {"bytes=0-4095", "bytes=4096-8191", "bytes=8192-9999"}, {}},
        {"a complete valid partial file needs no request", kBody, {}, ranged, {}, {}, {}},
        {"a valid final file needs no request", {}, kBody, ranged, {}, {}, {}},
        {"a final file of the right size with another digest fails at once", {}, tampered(kBody), ranged,
         "Checksum mismatch for model: expected " + test::sha256Of(kBody) + ", got " + test::sha256Of(tampered(kBody)),
         {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cuts = 0;
        Download download;
        if (c.partial) test::writeFileBytes(download.partialPath(), *c.partial);
        if (c.final) test::writeFileBytes(download.finalPath(), *c.final);
        download.serve(c.handler);
        auto error = download.run();
        auto expected = c.error;
        if (expected && expected->rfind("HOST ", 0) == 0)
            expected->replace(0, 4, download.server.url("").substr(std::string("http://").size()));
        EXPECT_EQ(error, expected);
        EXPECT_EQ(download.server.rangesSeen(), c.ranges);
        EXPECT_EQ(download.pauses, c.pauses);
        EXPECT_EQ(download.sessions.activeCount(), 0u);
        EXPECT_FALSE(fs::exists(download.dir / "f.bin.partial.chunk")) << "no chunk file is left behind";
        if (!c.error) {
            EXPECT_EQ(test::readFileBytes(download.finalPath()), kBody);
            EXPECT_FALSE(fs::exists(download.partialPath()));
            ASSERT_FALSE(download.progress.empty());
            EXPECT_DOUBLE_EQ(download.progress.back(), 0.75);
        } else if (c.final) {
            EXPECT_EQ(test::readFileBytes(download.finalPath()), *c.final) << "the final file is left alone";
        } else if (c.partial) {
            EXPECT_EQ(test::readFileBytes(download.partialPath()), *c.partial) << "the partial file is kept";
        }
    }
}

TEST(FileDownload, ProgressFollowsThePartialFile) {
    Download download;
    test::writeFileBytes(download.partialPath(), kBody.substr(0, 5000));
    download.serve([](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) { s.serveRange(q, r, kBody); });
    ASSERT_EQ(download.run(0.25, 0.5), std::nullopt);
    // The resume offset first, then the partial file's size after each chunk.
    EXPECT_EQ(download.progress, (std::vector<double>{0.25 + 0.5 * 0.5, 0.25 + 0.5 * 0.9096, 0.75}));
}

TEST(FileDownload, CancellingDuringThePauseEndsAsCancellation) {
    Download download;
    test::writeFileBytes(download.partialPath(), kBody.substr(0, 100));
    download.serve([](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) {
        s.takeRange(q);
        r.status = 503;
    });
    download.onPause = [&] {
        download.sessions.markCancelled("m");
        for (auto& session : download.sessions.takeActiveSessions("m")) session->store(true);
    };
    EXPECT_EQ(download.run(), std::string(DownloadCancelled().what()));
    EXPECT_EQ(download.server.rangesSeen().size(), 1u) << "the next attempt asks for nothing";
    EXPECT_EQ(download.pauses, std::vector<int>{2});
    EXPECT_EQ(download.sessions.activeCount(), 0u);
    EXPECT_EQ(test::readFileBytes(download.partialPath()), kBody.substr(0, 100));
}

TEST(FileDownload, AFailedWriteKeepsThePartialFileAndSaysWhy) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to stand for a full disk";
    const Handler ranged = [](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) {
        s.serveRange(q, r, kBody);
    };
    {
        // The chunk cannot be stored: the attempt fails, the partial file stays, the next attempt resumes.
        Download download;
        test::writeFileBytes(download.partialPath(), kBody.substr(0, 4096));
        fs::create_symlink("/dev/full", download.dir / "f.bin.partial.chunk");
        download.serve(ranged);
        ScopedLogCapture log;
        EXPECT_EQ(download.run(), std::nullopt);
        EXPECT_TRUE(log.contains("No space left on device")) << log.text();
        EXPECT_EQ(download.server.rangesSeen(), (std::vector<std::string>{"bytes=4096-8191", "bytes=4096-8191",
                                                                           "bytes=8192-9999"}));
        EXPECT_EQ(test::readFileBytes(download.finalPath()), kBody);
    }
    {
        // The partial file itself cannot grow: every attempt fails, and the last says why.
        Download download;
        fs::create_symlink("/dev/full", download.partialPath());
        download.serve(ranged);
        EXPECT_EQ(download.run(), "Cannot write f.bin.partial: No space left on device. Downloading m/f.bin failed.");
        EXPECT_TRUE(fs::is_symlink(download.partialPath())) << "the partial file is kept";
        EXPECT_FALSE(fs::exists(download.finalPath()));
    }
}

TEST(FileDownload, ProgressArithmetic) {
    struct Row {
        double base, fraction;
        uint64_t bytes, total;
        double expected;
    };
    const double encoder = 41'770'866.0 / 2'512'992'469.0;
    for (const Row& row : std::vector<Row>{
             {0, 0.5, 50, 100, 0.25},
             {0.5, 0.5, 300, 100, 1.0},      // more than the file: the share stops at the file's end
             {0.25, 0.5, 10, 0, 0.25},       // no size: no share
             {0.9, 0.5, 100, 100, 1.0},      // clamped above
             {-0.5, 0.25, 0, 100, 0.0},      // clamped below
             {0, encoder, 41'770'866, 41'770'866, encoder},
         }) {
        EXPECT_DOUBLE_EQ(modelProgress(row.base, row.fraction, row.bytes, row.total), row.expected);
    }
}

}  // namespace
}  // namespace sorvano
