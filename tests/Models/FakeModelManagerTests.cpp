// The fake model service the window tests use: published state by hand, jobs finished by the test.

#include <gtest/gtest.h>

#include "FakeModelManager.hpp"

namespace sorvano {
namespace {

TEST(FakeModelManager, PublishesWhatTheTestSetsAndFinishesJobsOnce) {
    test::FakeModelManager fake;
    int changes = 0;
    QObject::connect(&fake, &ModelManaging::downloadProgressChanged, [&] { ++changes; });
    // Setting the progress map is expected to emit downloadProgressChanged exactly once per call
    // and to publish the map for reading back.
    fake.setDownloadProgress({{"parakeet-tdt-0.6b", 0.5}});
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(fake.downloadProgress().at("parakeet-tdt-0.6b"), 0.5);

    // The fake hands back a fresh job whose cancel callback pushes this id onto fake.cancelled.
    auto job = fake.startDownload("parakeet-tdt-0.6b");
    std::vector<ModelDownloadJob::Outcome> outcomes;
    QObject::connect(job.get(), &ModelDownloadJob::finished,
                     [&](ModelDownloadJob::Outcome outcome, const QString&) { outcomes.push_back(outcome); });
    job->cancel();
    // A second cancel must not push the id again, so cancelled holds one entry.
    job->cancel();
    EXPECT_EQ(fake.cancelled, std::vector<std::string>{"parakeet-tdt-0.6b"});
    job->finish(ModelDownloadJob::Outcome::cancelled);
    // Only the first finish should reach the signal, so the later succeeded outcome is dropped and
    // outcomes stays as just cancelled.
    job->finish(ModelDownloadJob::Outcome::succeeded);
    EXPECT_EQ(outcomes, std::vector<ModelDownloadJob::Outcome>{ModelDownloadJob::Outcome::cancelled});
    EXPECT_TRUE(job->isFinished());
}

}  // namespace
}  // namespace sorvano
