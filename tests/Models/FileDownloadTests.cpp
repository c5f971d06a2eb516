// One file fetched in explicit ranges from a hub on 127.0.0.1: the answers a server may give, and
// what is left on disk after each.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <thread>

#include "ModelTestSupport.hpp"
#include "Models/ModelManagerError.hpp"
#include "Models/ResumableFileDownload.hpp"
#include "Net/Http.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

namespace fs = std::filesystem;
using test::LoopbackServer;
using test::TempDir;
using Handler = std::function<void(LoopbackServer&, const httplib::Request&, httplib::Response&)>;

// Ten thousand bytes split by kChunk into three ranges, 0-4095, 4096-8191 and 8192-9999, which is
// where most expected range lists below come from.
const std::string kBody = test::patternBytes(10'000);
constexpr uint64_t kChunk = 4096;

// Flips bits in the middle byte (index 5000 for kBody), so the copy keeps its size but no longer
// matches the digest.
std::string tampered(std::string bytes) {
    bytes[bytes.size() / 2] ^= 0x5A;
    return bytes;
}

/// One file download against a fresh server, with pauses recorded instead of waited.
struct Download {
    // Declared before integrity, which is built from dir.path(); members start in declaration
    // order, so the folder must come first.
    TempDir dir;
    LoopbackServer server;
    DownloadSessions sessions;
    // Built from the temporary folder, so each Download checks files in its own folder and no
    // other.
    ModelIntegrity integrity{dir.path(), DecoderRepairDescriptor::production()};
    // Seconds of each pause the download asked for; the pause callback records them instead of
    // sleeping, so retries run at once.
    std::vector<int> pauses;
    // Every value the progress callback reported, in order.
    std::vector<double> progress;
    // Runs inside the pause callback after the pause is recorded, so a test can act between two
    // attempts.
    std::function<void()> onPause;
    // The file served by servePaced and serveDrip, and the file whose size and digest run() puts
    // in the request.
    std::string body = kBody;
    uint64_t chunk = kChunk;
    // Passed into the download context; the unsteady-link table narrows it to 1 KiB per second.
    net::StallRule stall = net::kDownloadStall;
    /// Opened when the test is over: a body provider holding its connection lets go.
    test::Gate released;
    /// The most bytes the download's folder held at any sample.
    std::atomic<uint64_t> peakDiskUse{0};

    // Opens the gate first so a provider blocked in waitOpen returns false, then stops the server.
    ~Download() {
        released.open();
        server.stop();
    }

    fs::path finalPath() const { return dir / "f.bin"; }
    fs::path partialPath() const { return dir / "f.bin.partial"; }

    /// Notes what the folder holds now; body providers call it before each write.
    void sampleDiskUse() {
        // Counts only regular files directly in the folder; an iteration error ends the walk and a
        // size error is ignored.
        uint64_t used = 0;
        std::error_code ec;
        for (fs::directory_iterator it(dir.path(), ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code sizeError;
            if (it->is_regular_file(sizeError)) used += it->file_size(sizeError);
        }
        // Raises the peak only when this sample is larger; a failed compare_exchange_weak reloads
        // seen, so the loop ends once the stored peak is at least used.
        uint64_t seen = peakDiskUse.load();
        while (used > seen && !peakDiskUse.compare_exchange_weak(seen, used)) {
        }
    }

    // Sends every GET path to the handler with this server, then starts it; it must run before
    // run(), which asks the server for its URL.
    void serve(Handler handler) {
        server.server().Get(R"(/.*)", [this, handler](const httplib::Request& req, httplib::Response& res) {
            handler(server, req, res);
        });
        server.start();
    }

    /// Runs the download; returns the error text, or nothing on success.
    std::optional<std::string> run(double base = 0.25, double fraction = 0.5) {
        // The progress callback appends each value, and the pause callback records the pause
        // instead of sleeping, so a failing case with three attempts finishes without real waits.
        FileDownloadContext context{sessions,
                                    integrity,
                                    [this](double value) { progress.push_back(value); },
                                    [this](std::chrono::seconds pause, std::stop_token) {
                                        pauses.push_back(static_cast<int>(pause.count()));
                                        if (onPause) onPause();
                                    },
                                    {},
                                    chunk,
                                    stall};
        // Model "m", file "f.bin", with the body's size and SHA-256, fetched from /m/f.bin into
        // the temporary folder; base and fraction set the share of overall progress.
        FileDownloadRequest request{"m", {"f.bin", body.size(), test::sha256Of(body), std::nullopt},
                                    test::sha256Of(body), server.url("/m/f.bin"), dir.path(), base, fraction};
        // Any std::exception becomes its message, so a case compares one optional string.
        try {
            performFileDownload(context, request);
            return std::nullopt;
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    }
};

// One row of the server-answers table: files seeded before the call, the server's behaviour, and
// the exact outcome expected.
struct Case {
    const char* name;
    std::optional<std::string> partial;  // bytes in f.bin.partial before the call
    std::optional<std::string> final;    // bytes in f.bin before the call
    Handler handler;
    std::optional<std::string> error;    // the whole message; none means the file arrives
    // The Range header of every request the server saw, in order.
    std::vector<std::string> ranges;
    // Pause lengths in seconds; {2, 4} means three attempts, with the pause doubling after each
    // failure.
    std::vector<int> pauses;
};

// Records the range asked for, then ignores it and answers 200 with the whole body.
void wholeBody(LoopbackServer& server, const httplib::Request& req, httplib::Response& res) {
    server.takeRange(req);
    res.status = 200;
    res.set_content(kBody, "application/octet-stream");
}

/// The message of a download that failed: its cause first, then the file. "HOST" stands for the
/// test server's address.
std::string failedThrice(const std::string& cause) { return cause + ". Downloading m/f.bin failed."; }

std::string withHost(std::optional<std::string> text, const LoopbackServer& server) {
    if (!text) return {};
    if (auto at = text->find("HOST"); at != std::string::npos)
        text->replace(at, 4, server.url("").substr(std::string("http://").size()));
    return *text;
}

// Each case starts from a fresh folder and server; the expected ranges show which offset each
// attempt resumed from.
TEST(FileDownload, ServerAnswersTable) {
    const Handler ranged = [](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) {
        s.serveRange(q, r, kBody);
    };
    // Lets the cut-body handler cut only its first answer; the loop resets it for every case.
    int cuts = 0;
    const std::vector<Case> cases = {
        {"ranges honoured", {}, {}, ranged, {}, {"bytes=0-4095", "bytes=4096-8191", "bytes=8192-9999"}, {}},
        {"a whole 200 to the first range replaces the partial file", {}, {}, wholeBody, {}, {"bytes=0-4095"}, {}},
        {"a 200 at an offset fails each attempt", kBody.substr(0, 4096), {}, wholeBody,
         failedThrice("HOST answered with something other than the file (HTTP 200)"), {"bytes=4096-8191", "bytes=4096-8191", "bytes=4096-8191"}, {2, 4}},
        {"416 fails each attempt", {}, {},
         [](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) {
             // A 416 with no body: each attempt asks for the same range 0-4095 and fails.
             s.takeRange(q);
             r.status = 416;
         },
         failedThrice("HOST refused the part of the file asked for (HTTP 416)"), {"bytes=0-4095", "bytes=0-4095", "bytes=0-4095"}, {2, 4}},
        {"an empty 206 fails the attempt instead of being asked for again", {}, {},
         [](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) {
             // Claims bytes 0-4095 but sends no body, so the attempt fails instead of the range
             // being asked for again within it.
             s.takeRange(q);
             r.status = 206;
             r.set_header("Content-Range", "bytes 0-4095/10000");
         },
         failedThrice("HOST sent nothing for bytes 0-4095"), {"bytes=0-4095", "bytes=0-4095", "bytes=0-4095"},
         {2, 4}},
        {"a 206 that does not start at the offset is not appended", kBody.substr(0, 4096), {},
         [](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) {
             // The 4096 bytes already on disk make the download ask for 4096-8191, but this answer
             // claims to start at 0, so nothing is appended.
             s.takeRange(q);
             r.status = 206;
             r.set_header("Content-Range", "bytes 0-4095/10000");
             r.set_content(kBody.substr(0, 4096), "application/octet-stream");
         },
         failedThrice("HOST sent a part of the file that does not continue it"),
         {"bytes=4096-8191", "bytes=4096-8191", "bytes=4096-8191"}, {2, 4}},
        {"a redirect keeps the range", {}, {},
         [](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) {
             // The first hop records the range and redirects; the follow-up to /cdn/f.bin records
             // it again, so each range appears twice and shows the header survived the redirect.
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
        {"a cut body keeps what arrived, and the next attempt continues from it", {}, {},
         [&cuts](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) {
             // Every answer after the first is a normal ranged one.
             if (cuts++ > 0) return s.serveRange(q, r, kBody);
             s.takeRange(q);
             r.status = 206;
             r.set_header("Content-Range", "bytes 0-4095/10000");
             r.set_content_provider(4096, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
                 // 100 bytes go out and the provider stops, so the next attempt asks for 100-4195
                 // (100 + 4096 - 1), then 4196-8291, then 8292-9999, after a single 2 s pause.
                 sink.write(kBody.data(), 100);
                 return false;  // the connection drops with 3996 bytes outstanding
             });
         },
         {}, {"bytes=0-4095", "bytes=100-4195", "bytes=4196-8291", "bytes=8292-9999"}, {2}},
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
    // Cases run one after another in the same test, each with its own Download, so files and
    // servers never carry over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset so the cut-body case cuts its first answer again.
        cuts = 0;
        Download download;
        // Seeded before the server starts, so the download finds them when it begins.
        if (c.partial) test::writeFileBytes(download.partialPath(), *c.partial);
        if (c.final) test::writeFileBytes(download.finalPath(), *c.final);
        download.serve(c.handler);
        auto error = download.run();
        // Expected messages go through withHost, because the server's port is only known once it
        // runs.
        EXPECT_EQ(error, c.error ? std::optional(withHost(c.error, download.server)) : std::nullopt);
        EXPECT_EQ(download.server.rangesSeen(), c.ranges);
        EXPECT_EQ(download.pauses, c.pauses);
        // No download session may be left registered, whatever the outcome.
        EXPECT_EQ(download.sessions.activeCount(), 0u);
        // The chunk file next to the partial file must be gone whether the download succeeded or
        // failed.
        EXPECT_FALSE(fs::exists(download.dir / "f.bin.partial.chunk")) << "no chunk file is left behind";
        if (!c.error) {
            EXPECT_EQ(test::readFileBytes(download.finalPath()), kBody);
            EXPECT_FALSE(fs::exists(download.partialPath()));
            ASSERT_FALSE(download.progress.empty());
            // A finished download reports base + fraction, 0.25 + 0.5 = 0.75.
            EXPECT_DOUBLE_EQ(download.progress.back(), 0.75);
        } else if (c.final) {
            EXPECT_EQ(test::readFileBytes(download.finalPath()), *c.final) << "the final file is left alone";
        } else if (c.partial) {
            EXPECT_EQ(test::readFileBytes(download.partialPath()), *c.partial) << "the partial file is kept";
        }
    }
}

// Each row puts something other than a regular file where the partial or final file goes, and also
// checks the file kept in the subfolder "elsewhere".
TEST(FileDownload, WhatIsNoRegularFileInPlaceOfTheFilesIsNeverWrittenOrReadThrough) {
    const Handler ranged = [](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) {
        s.serveRange(q, r, kBody);
    };
    struct Row {
        const char* name;
        std::function<void(Download&, const fs::path& outside)> make;
        // Text after "Cannot write <partial path>: " in the expected error.
        std::optional<std::string> reason;  // why the partial file is refused; none: the file arrives
        std::string outsideBytes;          // what the file elsewhere holds before and after
    };
    // Three rows place a link at the partial file, one places a named pipe there, and the last
    // places a link at the final file.
    const std::vector<Row> rows = {
        {"a partial file that links to a shorter file elsewhere",
         [](Download& d, const fs::path& outside) { fs::create_symlink(outside, d.partialPath()); },
         "it is a symbolic link", "precious"},
        {"a partial file that links to a longer file elsewhere",
         [](Download& d, const fs::path& outside) { fs::create_symlink(outside, d.partialPath()); },
         "it is a symbolic link", kBody + "precious"},
        {"a partial file that links to nothing yet",
         [](Download& d, const fs::path& outside) { fs::create_symlink(outside, d.partialPath()); },
         "it is a symbolic link", ""},
        {"a named pipe in place of the partial file",
         [](Download& d, const fs::path&) { ::mkfifo(d.partialPath().c_str(), 0600); },
         "it is a named pipe, not a regular file", "precious"},
        // The final file is only ever replaced by a rename, which replaces a link and not its target.
        {"a final file that links to a file of the right size elsewhere",
         [](Download& d, const fs::path& outside) { fs::create_symlink(outside, d.finalPath()); }, std::nullopt,
         tampered(kBody)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Download download;
        // The file links point to lives in a subfolder, so what the download does to it can be
        // checked.
        const fs::path outside = download.dir / "elsewhere" / "f.bin";
        fs::create_directory(download.dir / "elsewhere");
        // An empty outsideBytes leaves no file there, so that row's link dangles.
        if (!row.outsideBytes.empty()) test::writeFileBytes(outside, row.outsideBytes);
        row.make(download, outside);
        download.serve(ranged);
        auto error = test::withoutWaitingOn(download.partialPath(), [&] { return download.run(); });
        if (row.reason) {
            // The refusal names the partial path and the reason, then the file, with no retries.
            EXPECT_EQ(error, "Cannot write " + download.partialPath().string() + ": " + *row.reason +
                                 ". Downloading m/f.bin failed.");
            EXPECT_TRUE(download.server.rangesSeen().empty()) << "nothing is asked for";
            EXPECT_TRUE(download.pauses.empty()) << "trying again would fail the same way";
            // symlink_status looks at the link itself, so a dangling link still counts as present.
            EXPECT_TRUE(fs::exists(fs::symlink_status(download.partialPath()))) << "what was there is left as it was";
        } else {
            EXPECT_EQ(error, std::nullopt);
            // The rename replaced the link with a regular file instead of writing through it.
            EXPECT_EQ(fs::symlink_status(download.finalPath()).type(), fs::file_type::regular);
            EXPECT_TRUE(test::readFileBytes(download.finalPath()) == kBody);
        }
        // A dangling link must not have caused its target to be created.
        if (row.outsideBytes.empty()) {
            EXPECT_FALSE(fs::exists(outside)) << "no file is made where a link points";
        } else {
            EXPECT_TRUE(test::readFileBytes(outside) == row.outsideBytes) << "the file elsewhere is untouched";
        }
    }
}

// Once the final file is there it stays there: the verified partial file replaces it by the rename
// alone, never after a removal that leaves a moment (or, when the rename fails, for good) without it.
// A link in its place is what the rename replaces, not the file it points to.
TEST(FileDownload, TheFinalFileIsReplacedByTheRenameAlone) {
    // A link in place of the final file points at a file of the right size but with another
    // digest.
    Download download;
    const fs::path outside = download.dir / "elsewhere" / "f.bin";
    fs::create_directory(download.dir / "elsewhere");
    test::writeFileBytes(outside, tampered(kBody));
    fs::create_symlink(outside, download.finalPath());
    download.serve([](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) { s.serveRange(q, r, kBody); });
    // Records the names that leave the folder during the run; only the partial file may leave, by
    // its rename onto f.bin.
    test::DepartureWatch watch(download.dir.path());
    ASSERT_EQ(download.run(), std::nullopt);
    EXPECT_EQ(watch.departed(), std::vector<std::string>{"f.bin.partial"}) << "only the partial file left, renamed";
    EXPECT_EQ(fs::symlink_status(download.finalPath()).type(), fs::file_type::regular);
    EXPECT_TRUE(test::readFileBytes(download.finalPath()) == kBody);
    EXPECT_TRUE(test::readFileBytes(outside) == tampered(kBody)) << "the file the link pointed to is untouched";
}

// 5000 of 10000 bytes already on disk: the download resumes at 5000, asks for 5000-9095, then
// 9096-9999.
TEST(FileDownload, ProgressFollowsThePartialFile) {
    Download download;
    test::writeFileBytes(download.partialPath(), kBody.substr(0, 5000));
    download.serve([](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) { s.serveRange(q, r, kBody); });
    // base 0.25 and fraction 0.5: 5000 bytes give 0.25 + 0.5 * 0.5 = 0.5, 9096 give 0.7048, and
    // all 10000 give 0.75.
    ASSERT_EQ(download.run(0.25, 0.5), std::nullopt);
    // The resume offset first, then the partial file's size after each chunk.
    EXPECT_EQ(download.progress, (std::vector<double>{0.25 + 0.5 * 0.5, 0.25 + 0.5 * 0.9096, 0.75}));
}

// Every answer is 503, so the first attempt fails; cancelling inside the first pause must end the
// download before a second request.
TEST(FileDownload, CancellingDuringThePauseEndsAsCancellation) {
    Download download;
    test::writeFileBytes(download.partialPath(), kBody.substr(0, 100));
    download.serve([](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) {
        s.takeRange(q);
        r.status = 503;
    });
    // Marks model "m" cancelled and sets the flag of each of its active sessions, as a cancel
    // arriving during the pause would.
    download.onPause = [&] {
        download.sessions.markCancelled("m");
        for (auto& session : download.sessions.takeActiveSessions("m")) session->store(true);
    };
    EXPECT_EQ(download.run(), std::string(DownloadCancelled().what()));
    EXPECT_EQ(download.server.rangesSeen().size(), 1u) << "the next attempt asks for nothing";
    EXPECT_EQ(download.pauses, std::vector<int>{2});
    EXPECT_EQ(download.sessions.activeCount(), 0u);
    // A 503 brings no body, so the 100 bytes already on disk stay as they were.
    EXPECT_EQ(test::readFileBytes(download.partialPath()), kBody.substr(0, 100));
}

// With a full disk the write error ends the download with no pause and no second request.
TEST(FileDownload, AFullDiskEndsTheDownloadAtOnceAndKeepsWhatArrived) {
    Download download;
    auto disk = test::TmpfsMount::make(download.dir / "disk", 64 * 1024);
    // A small tmpfs is needed so the disk can really fill; without root the mount fails and the
    // test is skipped.
    if (!disk) GTEST_SKIP() << "mounting a small file system needs root";
    download.serve([](LoopbackServer& s, const httplib::Request& q, httplib::Response& r) { s.serveRange(q, r, kBody); });
    // Built directly because the files must live on the small mount, not in the Download's own
    // folder; progress is ignored and the stall rule is left at its default.
    FileDownloadContext context{download.sessions, download.integrity, [](double) {},
                                [&](std::chrono::seconds pause, std::stop_token) {
                                    download.pauses.push_back(static_cast<int>(pause.count()));
                                },
                                {}, kChunk};
    FileDownloadRequest request{"m", {"f.bin", kBody.size(), test::sha256Of(kBody), std::nullopt},
                                test::sha256Of(kBody), download.server.url("/m/f.bin"), disk->path(), 0, 1};
    // 4096 bytes are written before the disk is filled, so the download resumes at 4096 and its
    // first write fails.
    test::writeFileBytes(disk->path() / "f.bin.partial", kBody.substr(0, 4096));
    disk->fill();
    try {
        performFileDownload(context, request);
        // Reached only if no error was thrown, which fails the test.
        FAIL();
    } catch (const ModelManagerError& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot write " + (disk->path() / "f.bin.partial").string() +
                                                 ": No space left on device. Downloading m/f.bin failed.");
    }
    EXPECT_TRUE(download.pauses.empty()) << "trying again at once would fail the same way";
    EXPECT_EQ(download.server.rangesSeen().size(), 1u);
    // The bytes that were already there survive the failed write.
    EXPECT_EQ(test::readFileBytes(disk->path() / "f.bin.partial"), kBody.substr(0, 4096)) << "the partial file is kept";
    EXPECT_FALSE(fs::exists(disk->path() / "f.bin"));
}

/// Answers a range request at `bytesPerSecond`, in slices; `cutAfter` ends the connection once
/// that many bytes of the answer went out, `holdAfter` goes silent until the download is over.
struct Pace {
    // When positive, the answer goes out in 1000-byte slices, each sent no earlier than its offset
    // divided by this rate after the start.
    int64_t bytesPerSecond = 0;  // 0: as fast as the link goes
    // Offset into the answer at which the provider stops, dropping the connection.
    std::optional<size_t> cutAfter;
    // Offset into the answer at which the provider waits for the gate and then stops.
    std::optional<size_t> holdAfter;
};

// Lets answerRange build the ranged answer; anything but 206 goes out as built, while a 206 body
// is moved into a provider that paces, cuts or holds it.
void servePaced(Download& download, const httplib::Request& q, httplib::Response& r, const Pace& pace) {
    auto range = download.server.takeRange(q);
    LoopbackServer::answerRange(range, r, download.body);
    if (r.status != 206) return;
    // Copied into the provider, which runs after this function returns; download is captured by
    // reference and outlives the server, which its destructor stops.
    const std::string answer = r.body;
    r.body.clear();
    r.set_content_provider(answer.size(), "application/octet-stream",
                           [&download, answer, pace, start = std::chrono::steady_clock::now()](
                               size_t offset, size_t, httplib::DataSink& sink) {
                               // Blocks the connection until the Download is destroyed, so the
                               // client sees no more bytes and its stall rule trips.
                               if (pace.holdAfter && offset >= *pace.holdAfter) {
                                   download.released.waitOpen();
                                   return false;
                               }
                               if (pace.cutAfter && offset >= *pace.cutAfter) return false;
                               // end is the last offset this answer may reach: the answer's size,
                               // reduced by holdAfter or cutAfter when set.
                               size_t end = answer.size();
                               if (pace.holdAfter) end = std::min(end, *pace.holdAfter);
                               if (pace.cutAfter) end = std::min(end, *pace.cutAfter);
                               // Unpaced answers write everything up to end at once.
                               size_t slice = pace.bytesPerSecond > 0 ? 1000 : end - offset;
                               size_t length = std::min(slice, end - offset);
                               if (pace.bytesPerSecond > 0) {
                                   // Example: at 100'000 bytes per second, the slice at offset
                                   // 50'000 waits until 0.5 s after the first call.
                                   std::this_thread::sleep_until(
                                       start + std::chrono::microseconds(static_cast<int64_t>(offset) * 1'000'000 /
                                                                         pace.bytesPerSecond));
                               }
                               // Sampled before each write, so the peak includes what the client
                               // has already stored.
                               download.sampleDiskUse();
                               return sink.write(answer.data() + offset, length);
                           });
}

/// A whole-resource answer that ignores the range: `size` bytes of another resource, announced
/// or not, until the client stops reading.
void serveOversized(Download& download, const httplib::Request& q, httplib::Response& r, size_t size,
                    bool announced) {
    // Records the range but answers 200 with a different 64 KiB pattern repeated, ignoring the
    // range.
    download.server.takeRange(q);
    r.status = 200;
    auto provider = [&download, size](size_t offset, size_t, httplib::DataSink& sink) {
        // Built once and shared by every call of this function.
        static const std::string block = test::patternBytes(64 * 1024);
        download.sampleDiskUse();
        // Past size the stream ends; 8'000'000 is far beyond the 10000-byte file, so the client
        // must stop reading first.
        if (offset >= size) {
            sink.done();
            return true;
        }
        return sink.write(block.data(), std::min(block.size(), size - offset));
    };
    // Announced bodies carry their size as Content-Length; unannounced ones are chunked, with no
    // length for the client to check up front.
    if (announced) {
        r.set_content_provider(size, "application/octet-stream",
                               [provider](size_t offset, size_t length, httplib::DataSink& sink) {
                                   return provider(offset, length, sink);
                               });
    } else {
        r.set_chunked_content_provider("application/octet-stream",
                                       [provider](size_t offset, httplib::DataSink& sink) {
                                           return provider(offset, 0, sink);
                                       });
    }
}

/// Two bytes every 100 ms, for as long as the client reads.
void serveDrip(Download& download, const httplib::Request& q, httplib::Response& r) {
    // Two bytes per 100 ms is 20 bytes per second, far below the 1 KiB in 1 s the table's stall
    // rule requires, so every attempt stalls.
    auto range = download.server.takeRange(q);
    LoopbackServer::answerRange(range, r, download.body);
    const std::string answer = r.body;
    r.body.clear();
    r.set_content_provider(answer.size(), "application/octet-stream",
                           [&download, answer](size_t offset, size_t, httplib::DataSink& sink) {
                               download.sampleDiskUse();
                               std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               // Every call sleeps first, so the body trickles for as long as the
                               // client keeps the connection.
                               return sink.write(answer.data() + offset, std::min<size_t>(2, answer.size() - offset));
                           });
}

// Each row runs against a fresh server with a 1 s, 1 KiB stall rule; timing-dependent rows check
// only a prefix of the ranges.
TEST(FileDownload, UnsteadyLinksAndHostileServersTable) {
    using Serve = std::function<void(Download&, const httplib::Request&, httplib::Response&)>;
    struct Row {
        const char* name;
        size_t size;
        uint64_t chunk;
        Serve serve;
        std::optional<std::string> error;  // none: the file arrives
        std::vector<std::string> firstRanges;  // the ranges asked for begin with these
        std::optional<size_t> requests;
        std::optional<std::vector<int>> pauses;
    };
    // The message matches the stall rule set below, 1024 bytes in 1 s.
    const std::string stalled = failedThrice("The download from HOST stalled: less than 1 KiB arrived in 1 s");
    // Counts requests so the stall row holds only its first answer; reset for every row.
    int requests = 0;
    const std::vector<Row> rows = {
        // Only the outcome is certain here: on a busy machine a starved server may still trip a stall.
        {"a steady 100 KB/s link finishes a file of several chunks, each slower than the stall time", 300'000, 131'072,
         [](Download& d, auto& q, auto& r) { servePaced(d, q, r, {100'000, {}, {}}); }, {}, {}, {}, {}},
        {"a stall keeps what arrived, and the next attempt continues from it", 10'000, 4096,
         [&requests](Download& d, auto& q, auto& r) {
             // The first answer holds after 3000 bytes and stalls; later answers are whole, so the
             // retry asks for 3000-7095 and then 7096-9999.
             servePaced(d, q, r, {0, {}, requests++ == 0 ? std::optional<size_t>(3000) : std::nullopt});
         },
         {}, {"bytes=0-4095", "bytes=3000-7095", "bytes=7096-9999"}, 3, std::vector<int>{2}},
        {"a link that drops every 1500 bytes still finishes: each attempt gets somewhere", 10'000, 4096,
         [](Download& d, auto& q, auto& r) { servePaced(d, q, r, {0, 1500, {}}); }, {},
         {"bytes=0-4095", "bytes=1500-5595", "bytes=3000-7095", "bytes=4500-8595", "bytes=6000-9999", "bytes=7500-9999",
          "bytes=9000-9999"},
         7, std::vector<int>{2, 2, 2, 2, 2, 2}},
        {"a dripping server stalls every attempt; the drops that arrived are kept", 10'000, 4096,
         [](Download& d, auto& q, auto& r) { serveDrip(d, q, r); }, stalled, {"bytes=0-4095"}, 3,
         std::vector<int>{2, 4}},
        {"a server that ignores Range with an oversized announced body fills nothing", 10'000, 4096,
         [](Download& d, auto& q, auto& r) { serveOversized(d, q, r, 8'000'000, true); },
         failedThrice("HOST sent more than the file's 10000 bytes"),
         {"bytes=0-4095", "bytes=0-4095", "bytes=0-4095"}, 3, std::vector<int>{2, 4}},
        {"a server that ignores Range with an oversized unannounced body fills nothing", 10'000, 4096,
         [](Download& d, auto& q, auto& r) { serveOversized(d, q, r, 8'000'000, false); },
         failedThrice("HOST sent more than the file's 10000 bytes"),
         {"bytes=0-4095", "bytes=0-4095", "bytes=0-4095"}, 3, std::vector<int>{2, 4}},
    };
    // Each row gets its own Download, body size, chunk size and stall rule before the server
    // starts.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        requests = 0;
        Download download;
        download.body = test::patternBytes(row.size);
        download.chunk = row.chunk;
        // One second and 1024 bytes, the rule the stall message names.
        download.stall = {std::chrono::seconds(1), 1024};
        // Captures row and download by reference; both outlive the server, which the Download's
        // destructor stops.
        download.serve([&download, &row](LoopbackServer&, const httplib::Request& q, httplib::Response& r) {
            row.serve(download, q, r);
        });
        auto error = download.run();
        // One last sample after the run, so the files as left at the end count toward the peak.
        download.sampleDiskUse();
        EXPECT_EQ(error, row.error ? std::optional(withHost(row.error, download.server)) : std::nullopt);
        auto ranges = download.server.rangesSeen();
        if (row.requests) EXPECT_EQ(ranges.size(), *row.requests);
        // Cuts the seen ranges to the expected prefix; if fewer were seen the comparison still
        // fails.
        ranges.resize(std::min(ranges.size(), row.firstRanges.size()));
        EXPECT_EQ(ranges, row.firstRanges);
        if (row.pauses) EXPECT_EQ(download.pauses, *row.pauses);
        // Example: 300'000 bytes with 131'072-byte chunks allows at most 431'072 bytes, so the
        // oversized 8 MB bodies must never reach the disk.
        EXPECT_LE(download.peakDiskUse.load(), row.size + row.chunk) << "the folder never holds more than the file and one chunk";
        EXPECT_EQ(download.sessions.activeCount(), 0u);
        EXPECT_FALSE(fs::exists(download.dir / "f.bin.partial.chunk"));
        if (!row.error) {
            EXPECT_EQ(test::readFileBytes(download.finalPath()), download.body);
            EXPECT_FALSE(fs::exists(download.partialPath()));
            continue;
        }
        EXPECT_FALSE(fs::exists(download.finalPath())) << "nothing is installed";
        const std::string kept = test::readFileBytes(download.partialPath());
        // Whatever stall or refusal ended the download, the partial file holds only a true prefix
        // of the body.
        EXPECT_EQ(kept, download.body.substr(0, kept.size())) << "what is kept is the start of the file";
    }
}

// Each row checks base + fraction * min(bytes / total, 1), with no share when total is 0, clamped
// to 0..1.
TEST(FileDownload, ProgressArithmetic) {
    struct Row {
        double base, fraction;
        uint64_t bytes, total;
        double expected;
    };
    // A fraction that is not a round number; with bytes equal to total the result must be exactly
    // this fraction.
    const double encoder = 41'770'866.0 / 2'512'992'469.0;
    for (const Row& row : std::vector<Row>{
             {0, 0.5, 50, 100, 0.25},
             {0.5, 0.5, 300, 100, 1.0},      // more than the file: the share stops at the file's end
             {0.25, 0.5, 10, 0, 0.25},       // no size: no share
             {0.9, 0.5, 100, 100, 1.0},      // clamped above
             {-0.5, 0.25, 0, 100, 0.0},      // clamped below
             {0, encoder, 41'770'866, 41'770'866, encoder},
         }) {
        // Example: base 0.9, fraction 0.5, 100 of 100 bytes gives 1.4, clamped to 1.0.
        EXPECT_DOUBLE_EQ(modelProgress(row.base, row.fraction, row.bytes, row.total), row.expected);
    }
}

}  // namespace
}  // namespace sorvano
