// The speech section over the real model manager and a hub on 127.0.0.1: the bar follows the bytes
// that arrive, Cancel stops the transfer, and "Download" resumes it to the installed model; a download
// of the model under way elsewhere is waited for in words.

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <unistd.h>

#include <future>

#include "Models/ModelFolderLock.hpp"
#include "Models/ModelManager.hpp"
#include "ModelTestSupport.hpp"
#include "SetupRig.hpp"
#include "Support/QtMainThreadExecutor.hpp"

namespace sorvano {
namespace {

using test::Gate;

TEST(SetupRealDownload, TheBarMovesCancelStopsTheTransferAndDownloadFinishesIt) {
    test::SetupRig rig;
    const std::string a = test::patternBytes(3000);
    // b totals 5000 bytes, 4989 from the pattern after dropping its first 11 plus 11 appended
    // characters; with a's 3000 the model is 8000 bytes.
    const std::string b = test::patternBytes(5000).substr(11) + "0123456789A";
    ModelInfo model = test::hubModel(rig.speech, {{"a.bin", a}, {"b.bin", b}});
    model.name = "Parakeet TDT 0.6B";

    test::LoopbackServer server;
    std::promise<void> reached;
    // A promise may be fulfilled only once, so this flag keeps a repeated provider call from
    // setting it again.
    bool reachedOnce = false;
    Gate gate;
    std::atomic<bool> holding{true};
    server.server().Get(test::hubPath(model, "a.bin"), [&](const httplib::Request& q, httplib::Response& r) {
        server.serveRange(q, r, a);
    });
    // b.bin's second chunk is held open until the test lets it go.
    server.server().Get(test::hubPath(model, "b.bin"), [&](const httplib::Request& q, httplib::Response& r) {
        auto range = server.takeRange(q);
        // Requests without a range, the first chunk, and every request once holding is cleared are
        // answered normally; only a later chunk of b is held.
        if (!holding || !range || range->first == 0) return test::LoopbackServer::answerRange(range, r, b);
        r.status = 206;
        // The held reply claims the second 1024-byte chunk, matching the manager's chunk size set
        // below.
        r.set_header("Content-Range", "bytes 1024-2047/5000");
        r.set_content_provider(1024, "application/octet-stream", [&](size_t, size_t, httplib::DataSink&) {
            if (!reachedOnce) {
                reachedOnce = true;
                reached.set_value();
            }
            // The provider reports that the held chunk was reached, then blocks on the gate;
            // returning false afterwards ends the response without sending any bytes.
            gate.waitOpen();
            return false;
        });
    });
    server.start();

    ModelManagerOptions options;
    // Points the data and home folders into the rig's temporary folder, so the models are written
    // there.
    options.environment = {{"XDG_DATA_HOME", (rig.dir / "data").string()}, {"HOME", (rig.dir / "home").string()}};
    options.hubBaseURL = server.url("/");
    options.catalogue = {model};
    // 1024-byte chunks split b's 5000 bytes into requests starting at 0, 1024, 2048, 3072 and
    // 4096.
    options.chunkBytes = 1024;
    // Any pause the manager asks for returns at once instead of sleeping.
    options.pause = [](std::chrono::seconds, std::stop_token) {};
    auto manager = std::make_shared<ModelManager>(options, QtMainThreadExecutor::shared());
    OnboardingViewOptions viewOptions;
    viewOptions.clock = &rig.clock;
    OnboardingView view(rig.appState, manager, rig.permissionManager, rig.settings, [] {}, viewOptions);
    view.show();
    ModelDownloadSection& section = *view.speechSection();
    // 3000 + 5000 = 8000 bytes is shown as ~8 kB before anything has been transferred.
    EXPECT_EQ(section.captionLabel()->text(), "Parakeet TDT 0.6B \u2014 ~8 kB download");

    // Events are processed while waiting, so work handed to the GUI thread keeps running until the
    // server reaches the held chunk.
    auto held = reached.get_future();
    while (held.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) QCoreApplication::processEvents();
    // What arrived before the held chunk reaches the bar through the 0.1 s copy.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Each try moves the manual clock 0.1 s, so the section's periodic copy of the
            // manager's progress fires.
            rig.advance(0.1);
            return section.progressBar()->value() > 0;
        },
        30000));
    // a.bin is 3000 of 8000 bytes, 0.375 of the whole, which the expectation reads as 375 on the
    // bar.
    EXPECT_GE(section.progressBar()->value(), 375) << "a.bin is 3000 of the 8000 bytes";
    EXPECT_NE(section.progressLabel()->text(), "Downloading... 0%");

    QTest::mouseClick(section.cancelButton(), Qt::LeftButton);
    // The section switches back at once on Cancel and treats the cancellation as no error.
    EXPECT_TRUE(section.downloadButton()->isVisible());
    EXPECT_FALSE(section.progressBar()->isVisible());
    EXPECT_FALSE(section.errorLine()->isVisible());
    // The transfer ends: the manager drops its progress entry once the worker has stopped.
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->downloadProgress().empty(); }, 30000));
    EXPECT_FALSE(manager->isModelInstalled(rig.speech));
    gate.open();
    // With holding cleared, every request the resumed download makes for b is answered in full.
    holding = false;

    QTest::mouseClick(section.downloadButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return section.captionLabel()->text() == QString("Parakeet TDT 0.6B \u2014 installed"); }, 30000))
        << section.captionLabel()->text().toStdString();
    EXPECT_TRUE(section.checkMark()->isVisible());
    EXPECT_TRUE(manager->isModelInstalled(rig.speech));
    // Byte-for-byte equality confirms the resumed b.bin was assembled at the right offsets.
    EXPECT_EQ(test::readFileBytes(manager->modelsDirectory() / rig.speech / "b.bin"), b);
    // rfind at position 0 can match only at the start, so this is a prefix test; b's last
    // 1024-byte chunk begins at 4096.
    EXPECT_EQ(server.rangesSeen().back().rfind("bytes=4096-", 0), 0u) << "resumed where the cancelled one stopped";
    view.close();
}

// The first-run download meets a download of the same model under way (sorvano-models, held here
// as it holds the model's lock): it waits, saying so where the progress goes, and then finishes.
TEST(SetupRealDownload, ADownloadOfTheModelUnderWayElsewhereIsWaitedForInWords) {
    test::SetupRig rig;
    const std::string a = test::patternBytes(3000);
    ModelInfo model = test::hubModel(rig.speech, {{"a.bin", a}});
    test::LoopbackServer server;
    server.server().Get(test::hubPath(model, "a.bin"),
                        [&](const httplib::Request& q, httplib::Response& r) { server.serveRange(q, r, a); });
    server.start();
    ModelManagerOptions options;
    options.environment = {{"XDG_DATA_HOME", (rig.dir / "data").string()}, {"HOME", (rig.dir / "home").string()}};
    options.hubBaseURL = server.url("/");
    options.catalogue = {model};
    auto manager = std::make_shared<ModelManager>(options, QtMainThreadExecutor::shared());
    // The lock is taken in this process before the view exists, so the view's download finds the
    // model's folder already held for download.
    auto other = std::make_unique<ModelFolderLock>(manager->modelsDirectory(), rig.speech, ModelFolderUse::download);
    ASSERT_TRUE(other->tryAcquire());

    OnboardingViewOptions viewOptions;
    viewOptions.clock = &rig.clock;
    OnboardingView view(rig.appState, manager, rig.permissionManager, rig.settings, [] {}, viewOptions);
    view.show();
    ModelDownloadSection& section = *view.speechSection();
    // The expected message names this process's own id, because this process holds the lock.
    const QString waiting = QString::fromStdString("Another download of " + rig.speech +
                                                   " is under way (process " + std::to_string(::getpid()) +
                                                   "); waiting...");
    ASSERT_TRUE(QTest::qWaitFor([&] { return section.progressLabel()->text() == waiting; }, 30000))
        << section.progressLabel()->text().toStdString();
    EXPECT_TRUE(section.progressLabel()->isVisible());
    // The same words become the progress bar's accessible description, so the wait is announced as
    // well as shown.
    EXPECT_EQ(section.progressBar()->accessibleDescription(), waiting);
    EXPECT_TRUE(section.cancelButton()->isVisible());
    // No range request has reached the server: nothing is fetched while the other holder keeps the
    // lock.
    EXPECT_TRUE(server.rangesSeen().empty());

    // Destroying the lock releases it, after which the waiting download goes on to install the
    // model.
    other.reset();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return section.captionLabel()->text() == QString::fromStdString(model.name + " \u2014 installed"); },
        30000))
        << section.captionLabel()->text().toStdString();
    // Once the model is installed, the manager lists no download still waiting.
    EXPECT_TRUE(manager->downloadWaits().empty());
    EXPECT_EQ(test::readFileBytes(manager->modelsDirectory() / rig.speech / "a.bin"), a);
    view.close();
}

}  // namespace
}  // namespace sorvano
