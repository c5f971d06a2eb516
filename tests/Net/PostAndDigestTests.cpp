#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "LoopbackServer.hpp"
#include "Net/Http.hpp"
#include "Net/Sha256.hpp"
#include "TestSupport.hpp"

namespace sorvano {
namespace {

using test::LoopbackServer;
using test::TempDir;
namespace fs = std::filesystem;

TEST(PostJSON, SendsBodyAndHeadersAndReturnsAnswer) {
    LoopbackServer server;
    std::string seenType, seenAuth, seenBody;
    server.server().Post("/ingest", [&](const httplib::Request& req, httplib::Response& res) {
        seenType = req.get_header_value("Content-Type");
        seenAuth = req.get_header_value("Authorization");
        seenBody = req.body;
        res.status = 201;
        res.set_content(R"({"accepted":2})", "application/json");
    });
    server.start();
    net::TransferOptions options;
    options.headers = {"Authorization: Bearer k"};
    auto response = net::postJSON(server.url("/ingest"), R"({"events":[1,2]})", options);
    EXPECT_EQ(response.statusCode, 201);
    EXPECT_EQ(response.body, R"({"accepted":2})");
    EXPECT_EQ(seenType, "application/json");
    EXPECT_EQ(seenAuth, "Bearer k");
    EXPECT_EQ(seenBody, R"({"events":[1,2]})");
}

TEST(PostJSON, ErrorStatusesAndRedirectsComeBackAsValues) {
    LoopbackServer server;
    bool redirectTargetHit = false;
    server.server().Post("/fail", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content("busy", "text/plain");
    });
    server.server().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", "/elsewhere");
    });
    server.server().Post("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
        redirectTargetHit = true;
        res.status = 200;
    });
    server.start();
    auto failed = net::postJSON(server.url("/fail"), "{}");
    EXPECT_EQ(failed.statusCode, 503);
    EXPECT_EQ(failed.body, "busy");
    EXPECT_EQ(net::postJSON(server.url("/moved"), "{}").statusCode, 307);
    EXPECT_FALSE(redirectTargetHit);
}

TEST(PostJSON, AnOversizedAnswerKeepsOnlyItsStartAndIsNotReadToTheEnd) {
    LoopbackServer server;
    std::atomic<int64_t> sent{0};
    constexpr int64_t endless = int64_t(256) << 20;
    server.server().Post("/flood", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
            const std::string block(64 * 1024, 'x');
            if (sent >= endless) {
                sink.done();
                return true;
            }
            if (!sink.write(block.data(), block.size())) return false;  // the client went away
            sent += int64_t(block.size());
            return true;
        });
    });
    server.start();
    auto response = net::postJSON(server.url("/flood"), "{}");
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body.size(), net::maxKeptResponseBytes);
    EXPECT_TRUE(response.bodyCutOff);
    server.stop();
    EXPECT_LT(sent.load(), endless / 4);

    // A short answer is whole.
    LoopbackServer small;
    small.server().Post("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    small.start();
    auto whole = net::postJSON(small.url("/ok"), "{}");
    EXPECT_EQ(whole.body, "{}");
    EXPECT_FALSE(whole.bodyCutOff);
}

TEST(DisplayURL, DropsUserInformationQueriesAndFragments) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:secret@collector.example/ingest?key=k#top", "https://collector.example/ingest"},
        {"https://user@collector.example:8443/a", "https://collector.example:8443/a"},
        {"http://a:b@c@127.0.0.1:9/x@y", "http://127.0.0.1:9/x@y"},
        {"https://collector.example/path/with@sign", "https://collector.example/path/with@sign"},
        {"user:secret@collector.example/ingest", "collector.example/ingest"},
        {"https://collector.example", "https://collector.example"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(net::displayURL(url), shown) << url;
}

TEST(PostJSON, TransportFailureAndCancellationThrow) {
    LoopbackServer gone;
    gone.stop();
    std::string closedURL = gone.url("/ingest");
    try {
        net::postJSON(closedURL, "{}");
        FAIL();
    } catch (const net::NetError& error) {
        EXPECT_EQ(error.errorCase(), "transportFailed");
    }

    LoopbackServer server;
    std::atomic<bool> release{false};
    std::atomic<int> requests{0};
    server.server().Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.status = 200;
    });
    server.start();
    net::TransferOptions options;
    options.totalTimeoutSeconds = 1;
    try {
        net::postJSON(server.url("/slow"), "{}", options);
        FAIL();
    } catch (const net::NetError& error) {
        EXPECT_EQ(error.errorCase(), "transportFailed");
    }

    std::atomic<bool> cancel{true};
    options.cancel = &cancel;
    try {
        net::postJSON(server.url("/slow"), "{}", options);
        FAIL();
    } catch (const net::NetError& error) {
        EXPECT_TRUE(error.isCancelled());
    }
    EXPECT_EQ(requests.load(), 1);
    release = true;
    server.stop();
}

TEST(Sha256, KnownDigestsAndMultiBlockFile) {
    TempDir dir;
    struct Case {
        std::string bytes;
        std::string digest;
    };
    std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // one million 'a': the classic long vector, also wider than one read block.
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto path = dir / ("f" + std::to_string(i));
        std::ofstream(path, std::ios::binary) << cases[i].bytes;
        EXPECT_EQ(net::sha256OfFile(path), cases[i].digest) << i;
    }
    // A file spanning several read blocks, with bytes that vary, hashes like the system tool says.
    auto big = dir / "big";
    std::ofstream(big, std::ios::binary) << test::patternBytes((3 << 20) + 17);
    ASSERT_EQ(test::runCommand("sha256sum '" + big.string() + "' | cut -c1-64 > '" + (dir / "sum").string() + "'"), 0);
    std::ifstream sumFile(dir / "sum");
    std::string expected;
    sumFile >> expected;
    EXPECT_EQ(net::sha256OfFile(big), expected);
}

TEST(Sha256, WhatIsNoRegularFileIsAFileErrorNamingWhyWithoutWaiting) {
    TempDir dir;
    test::writeFileBytes(dir / "elsewhere", "abc");
    fs::create_symlink(dir / "elsewhere", dir / "link");
    ::mkfifo((dir / "pipe").c_str(), 0600);
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"absent", "No such file or directory"},
        {"link", "it is a symbolic link"},
        {"pipe", "it is a named pipe, not a regular file"},
        {".", "it is a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = test::withoutWaitingOn(dir / "pipe", [&]() -> std::string {
            try {
                net::sha256OfFile(dir / c.name);
                return "no error";
            } catch (const net::NetError& error) {
                return error.errorCase() + ": " + error.what();
            }
        });
        EXPECT_EQ(error, "fileFailed: Cannot read " + (dir / c.name).string() + ": " + c.reason);
    }
}

}  // namespace
}  // namespace sorvano
