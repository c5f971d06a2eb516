#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>

#include "LoopbackServer.hpp"
#include "Net/Http.hpp"
#include "TestSupport.hpp"

namespace sorvano {
namespace {

using test::LoopbackServer;
using test::TempDir;
namespace fs = std::filesystem;

class DownloadTest : public ::testing::Test {
protected:
    const std::string body = test::patternBytes(200'000);
    LoopbackServer server;
    TempDir dir;
    fs::path target = dir / "model.bin.partial";

    void serveFileAt(const std::string& path) {
        server.server().Get(path, [this](const httplib::Request& req, httplib::Response& res) {
            server.serveBody(req, res, body);
        });
    }
};

TEST_F(DownloadTest, FetchesWholeFileAndReportsProgress) {
    serveFileAt("/file");
    server.start();
    int64_t lastReceived = -1, lastTotal = -2;
    net::TransferOptions options;
    options.progress = [&](int64_t received, int64_t total) {
        EXPECT_GE(received, lastReceived);
        lastReceived = received;
        lastTotal = total;
    };
    auto result = net::downloadToFile(server.url("/file"), target, options);
    EXPECT_EQ(result.statusCode, 200);
    EXPECT_FALSE(result.resumed);
    EXPECT_EQ(result.fileSize, static_cast<int64_t>(body.size()));
    EXPECT_EQ(test::readFileBytes(target), body);
    EXPECT_EQ(lastReceived, static_cast<int64_t>(body.size()));
    EXPECT_EQ(lastTotal, static_cast<int64_t>(body.size()));
    EXPECT_EQ(server.rangesSeen(), std::vector<std::string>{""});
}

TEST_F(DownloadTest, ResumesFromPartialFile) {
    serveFileAt("/file");
    server.start();
    test::writeFileBytes(target, body.substr(0, 70'000));
    int64_t firstReported = -1;
    net::TransferOptions options;
    options.progress = [&](int64_t received, int64_t) {
        if (firstReported < 0) firstReported = received;
    };
    auto result = net::downloadToFile(server.url("/file"), target, options);
    EXPECT_EQ(result.statusCode, 206);
    EXPECT_TRUE(result.resumed);
    EXPECT_EQ(test::readFileBytes(target), body);
    EXPECT_EQ(server.rangesSeen(), std::vector<std::string>{"bytes=70000-"});
    EXPECT_GE(firstReported, 70'000) << "progress counts the bytes already on disk";
}

TEST_F(DownloadTest, RestartsWhenServerIgnoresRange) {
    server.server().Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
        server.takeRangeStart(req);
        res.status = 200;
        res.set_content(body, "application/octet-stream");
    });
    server.start();
    test::writeFileBytes(target, body.substr(0, 5000));
    auto result = net::downloadToFile(server.url("/file"), target);
    EXPECT_EQ(result.statusCode, 200);
    EXPECT_FALSE(result.resumed);
    EXPECT_EQ(test::readFileBytes(target), body) << "the body must replace the partial, not follow it";
}

TEST_F(DownloadTest, AlreadyCompleteFileComesBackAs416) {
    serveFileAt("/file");
    server.start();
    test::writeFileBytes(target, body);
    auto result = net::downloadToFile(server.url("/file"), target);
    EXPECT_EQ(result.statusCode, 416);
    EXPECT_TRUE(result.resumed);
    EXPECT_EQ(result.fileSize, static_cast<int64_t>(body.size()));
    EXPECT_EQ(test::readFileBytes(target), body);
}

TEST_F(DownloadTest, PartialLargerThanResourceIsFetchedAgain) {
    serveFileAt("/file");
    server.start();
    test::writeFileBytes(target, body + "trailing garbage");
    auto result = net::downloadToFile(server.url("/file"), target);
    EXPECT_EQ(result.statusCode, 200);
    EXPECT_EQ(test::readFileBytes(target), body);
    EXPECT_EQ(server.rangesSeen(), (std::vector<std::string>{"bytes=200016-", ""}));
}

TEST_F(DownloadTest, FollowsRedirectsWithoutKeepingTheirBodies) {
    serveFileAt("/cdn/file");
    server.server().Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
        server.takeRangeStart(req);
        res.status = 302;
        res.set_header("Location", "/cdn/file");
        res.set_content("moved elsewhere", "text/plain");
    });
    server.start();
    test::writeFileBytes(target, body.substr(0, 1000));
    auto result = net::downloadToFile(server.url("/file"), target);
    EXPECT_EQ(result.statusCode, 206);
    EXPECT_EQ(test::readFileBytes(target), body);
    EXPECT_EQ(server.rangesSeen(), (std::vector<std::string>{"bytes=1000-", "bytes=1000-"}));
}

TEST_F(DownloadTest, ErrorStatusKeepsPartialAndNamesStatus) {
    server.server().Get("/file", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("Entry not found", "text/plain");
    });
    server.start();
    test::writeFileBytes(target, "kept bytes");
    try {
        net::downloadToFile(server.url("/file?token=secret"), target);
        FAIL() << "expected an error";
    } catch (const net::NetError& error) {
        EXPECT_EQ(error.errorCase(), "httpStatus");
        EXPECT_EQ(error.statusCode(), 404);
        EXPECT_NE(std::string(error.what()).find("HTTP 404"), std::string::npos);
        EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << "queries stay out of messages";
    }
    EXPECT_EQ(test::readFileBytes(target), "kept bytes");
}

TEST_F(DownloadTest, BrokenBodyKeepsWhatArrivedAndNextCallResumes) {
    bool broken = true;
    server.server().Get("/file", [this, &broken](const httplib::Request& req, httplib::Response& res) {
        if (!broken) {
            server.serveBody(req, res, body);
            return;
        }
        server.takeRangeStart(req);
        broken = false;
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= 50'000) return false;  // hang up mid-body
                                     sink.write(body.data() + offset, 50'000 - offset);
                                     return true;
                                 });
    });
    server.start();
    try {
        net::downloadToFile(server.url("/file"), target);
        FAIL() << "expected an error";
    } catch (const net::NetError& error) {
        EXPECT_EQ(error.errorCase(), "transportFailed");
    }
    EXPECT_EQ(test::readFileBytes(target), body.substr(0, 50'000));

    auto result = net::downloadToFile(server.url("/file"), target);
    EXPECT_EQ(result.statusCode, 206);
    EXPECT_EQ(test::readFileBytes(target), body);
}

TEST_F(DownloadTest, CancelFlagStopsTransferAndKeepsPartial) {
    std::atomic<bool> cancel{false};
    server.server().Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
        server.takeRangeStart(req);
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this](size_t offset, size_t, httplib::DataSink& sink) {
                                     size_t n = std::min<size_t>(1000, body.size() - offset);
                                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                     sink.write(body.data() + offset, n);
                                     return true;
                                 });
    });
    server.start();
    net::TransferOptions options;
    options.cancel = &cancel;
    options.progress = [&](int64_t received, int64_t) {
        if (received >= 3000) cancel = true;
    };
    try {
        net::downloadToFile(server.url("/file"), target, options);
        FAIL() << "expected cancellation";
    } catch (const net::NetError& error) {
        EXPECT_TRUE(error.isCancelled()) << error.what();
    }
    auto kept = test::readFileBytes(target);
    EXPECT_GE(kept.size(), 3000u);
    EXPECT_LT(kept.size(), body.size());
    EXPECT_EQ(kept, body.substr(0, kept.size()));
}

TEST_F(DownloadTest, RaisedCancelFlagSendsNoRequest) {
    serveFileAt("/file");
    server.start();
    std::atomic<bool> cancel{true};
    net::TransferOptions options;
    options.cancel = &cancel;
    EXPECT_THROW(net::downloadToFile(server.url("/file"), target, options), net::NetError);
    EXPECT_TRUE(server.rangesSeen().empty());
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(DownloadTest, StalledServerTimesOut) {
    std::atomic<bool> release{false};
    server.server().Get("/file", [this, &release](const httplib::Request& req, httplib::Response& res) {
        server.takeRangeStart(req);
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this, &release](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         sink.write(body.data(), 100);
                                         return true;
                                     }
                                     for (int i = 0; i < 1000 && !release; ++i) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                     }
                                     return false;
                                 });
    });
    server.start();
    net::TransferOptions options;
    options.lowSpeedLimitBytesPerSecond = 1000;
    options.lowSpeedTimeSeconds = 1;
    try {
        net::downloadToFile(server.url("/file"), target, options);
        FAIL() << "expected a timeout";
    } catch (const net::NetError& error) {
        EXPECT_EQ(error.errorCase(), "transportFailed");
    }
    release = true;
    server.stop();
}

TEST_F(DownloadTest, RangeThatDoesNotContinueTheFileIsRefused) {
    server.server().Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
        server.takeRangeStart(req);
        res.status = 206;
        res.set_header("Content-Range", "bytes 9000-199999/200000");
        res.set_content(body.substr(9000), "application/octet-stream");
    });
    server.start();
    test::writeFileBytes(target, body.substr(0, 1000));
    try {
        net::downloadToFile(server.url("/file"), target);
        FAIL() << "expected an error";
    } catch (const net::NetError& error) {
        EXPECT_EQ(error.errorCase(), "transportFailed");
    }
    EXPECT_EQ(test::readFileBytes(target), body.substr(0, 1000));
}

TEST(DownloadDestinations, ALinkPipeOrFolderInPlaceOfTheFileIsRefusedAndNothingIsWrittenThroughIt) {
    TempDir dir;
    LoopbackServer server;
    const std::string body = test::patternBytes(200'000);
    server.server().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
        server.serveBody(req, res, body);
    });
    server.start();
    const fs::path outside = dir / "outside", destination = dir / "folder" / "model.bin.partial";
    const struct {
        const char* name;
        std::function<void()> make;
        std::string reason;
    } kinds[] = {
        {"a link to a file elsewhere", [&] { test::writeFileBytes(outside, "precious");
                                             fs::create_symlink(outside, destination); },
         "it is a symbolic link"},
        {"a link to where no file is yet", [&] { fs::create_symlink(outside, destination); }, "it is a symbolic link"},
        {"a named pipe", [&] { ::mkfifo(destination.c_str(), 0600); }, "it is a named pipe, not a regular file"},
        {"a folder", [&] { fs::create_directory(destination); }, "it is a folder"},
    };
    using Fetch = std::function<void(const fs::path&)>;
    const struct {
        const char* name;
        Fetch fetch;
    } roads[] = {
        {"whole file", [&](const fs::path& to) { net::downloadToFile(server.url("/file"), to, {}, 200'000); }},
        {"one range", [&](const fs::path& to) { net::downloadRange(server.url("/file"), 0, 4095, 200'000, to); }},
    };
    for (const auto& road : roads) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(road.name) + ", " + kind.name);
            fs::remove_all(dir / "folder");
            fs::remove(outside);
            fs::create_directory(dir / "folder");
            kind.make();
            const size_t requests = server.rangesSeen().size();
            const std::string error = test::withoutWaitingOn(destination, [&]() -> std::string {
                try {
                    road.fetch(destination);
                    return "no error";
                } catch (const net::NetError& e) {
                    return e.errorCase() + ": " + e.what();
                }
            });
            EXPECT_EQ(error, "fileFailed: Cannot write " + destination.string() + ": " + kind.reason);
            EXPECT_EQ(server.rangesSeen().size(), requests) << "nothing is asked for";
            if (fs::exists(fs::symlink_status(outside))) EXPECT_EQ(test::readFileBytes(outside), "precious");
            else EXPECT_FALSE(fs::exists(outside)) << "no file is made where the link points";
            EXPECT_NE(fs::symlink_status(destination).type(), fs::file_type::regular) << "what was there stays as it was";
        }
    }
}

TEST(DownloadFailures, RefusedConnectionAndForeignSchemesFailAsTransport) {
    TempDir dir;
    LoopbackServer gone;
    gone.stop();
    std::string closedURL = gone.url("/file");
    for (const auto& url : {closedURL, std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1/x")}) {
        try {
            net::downloadToFile(url, dir / "out");
            ADD_FAILURE() << "expected an error for " << url;
        } catch (const net::NetError& error) {
            EXPECT_EQ(error.errorCase(), "transportFailed") << url;
        }
        EXPECT_FALSE(fs::exists(dir / "out")) << url;
    }
}

TEST(DownloadFailures, EachNamesItsCauseInPlainWordsWithTheHost) {
    TempDir dir;
    LoopbackServer server;
    for (int status : {403, 404, 503}) {
        server.server().Get("/status/" + std::to_string(status), [status](const httplib::Request&, httplib::Response& r) {
            r.status = status;
            r.set_content("an error page", "text/html");
        });
    }
    server.server().Get("/away", [](const httplib::Request&, httplib::Response& r) {
        r.set_redirect("file:///etc/passwd", 302);
    });
    server.server().Get("/hop", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/away", 302); });
    server.start();
    const std::string host = server.url("").substr(std::string("http://").size());
    LoopbackServer gone;
    gone.stop();
    const std::string goneHost = gone.url("").substr(std::string("http://").size());
    const struct {
        std::string url;
        std::string cause;
    } cases[] = {
        // ".invalid" never resolves: the machine's answer is the same with or without a network.
        {"http://hub.invalid/file", "No network connection: could not reach hub.invalid"},
        {gone.url("/file"), goneHost + " refused the connection"},
        {server.url("/status/404"), host + " does not have the file (HTTP 404)"},
        {server.url("/status/403"), host + " refused access to the file (HTTP 403)"},
        {server.url("/status/503"), host + " had a server error (HTTP 503)"},
        {"http://user:secret@hub.invalid/file?token=1", "No network connection: could not reach hub.invalid"},
        // A redirect out of http names the server that sent it, and where it pointed.
        {server.url("/away"), host + " sent the download on to file:///etc/passwd, an address that is not allowed"},
        {server.url("/hop"), host + " sent the download on to file:///etc/passwd, an address that is not allowed"},
        {"file:///etc/hostname", "file:///etc/hostname is not an address a download may use (only http and https are)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            net::downloadToFile(c.url, dir / "out");
            ADD_FAILURE() << "expected an error";
        } catch (const net::NetError& error) {
            EXPECT_EQ(error.cause(), c.cause);
            EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace sorvano
