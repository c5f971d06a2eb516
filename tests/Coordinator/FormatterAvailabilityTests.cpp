// The formatter-availability answers: the real engine chain over interpreters the test writes, one
// probe per model off the GUI thread, and a provider destroyed while it probes.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "Coordinator/FormatterAvailabilityProvider.hpp"
#include "PostProcessing/FormatterFactory.hpp"
#include "TestSupport.hpp"

namespace sorvano {
namespace {

namespace fs = std::filesystem;

/// An executable shell script that exits with `status` whatever it is asked.
fs::path interpreter(const test::TempDir& dir, const std::string& name, int status) {
    const fs::path path = dir / name;
    // The exit status is the script's only behaviour: the cases below read status 0 as the package
    // importing and status 1 as it missing.
    std::ofstream(path) << "#!/bin/sh\nexit " << status << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

/// Asks, then waits for the announcement of that model's answer.
FormatterAvailability answerFor(FormatterAvailabilityProvider& provider, const std::string& modelId) {
    // The spy is made before the first query, so an announcement that arrives between asking and
    // waiting is still caught.
    QSignalSpy announced(&provider, &FormatterAvailabilityProviding::formatterAvailabilityChanged);
    if (auto cached = provider.formatterAvailability(modelId)) return *cached;
    // Loops because an announcement may concern another model; a 10-second wait with no
    // announcement throws, so the test fails instead of hanging.
    while (provider.formatterAvailability(modelId) == std::nullopt) {
        if (!announced.wait(10000)) throw std::runtime_error("no answer for " + modelId);
    }
    return *provider.formatterAvailability(modelId);
}

TEST(FormatterAvailability, TheRealChainAnswersForTheInterpreterItFinds) {
    test::TempDir dir;
    const fs::path importsPackage = interpreter(dir, "python-with-package", 0);
    const fs::path lacksPackage = interpreter(dir, "python-without-package", 1);
    const struct {
        const char* name;
        std::string python;
        std::string modelId;
        bool available;
        std::string reason;
    } cases[] = {
        {"the package imports", importsPackage.string(), "qwen3-0.6b-4bit", true, ""},
        {"the package is missing", lacksPackage.string(), "qwen3-1.7b-4bit", false, "mlx_lm module unavailable"},
        {"no interpreter", (dir / "absent").string(), "qwen3-0.6b-4bit", false,
         "python executable not found: " + (dir / "absent").string()},
        {"a model outside the catalogue", importsPackage.string(), "llama-7b", false,
         "unknown formatter model llama-7b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh provider per case, so no answer cached for the same model id carries over from
        // an earlier case.
        FormatterAvailabilityProvider provider({{"SORVANO_MLX_PYTHON", c.python}});
        const FormatterAvailability answer = answerFor(provider, c.modelId);
        EXPECT_EQ(answer.isAvailable, c.available);
        EXPECT_EQ(answer.reason, c.reason);
    }
}

TEST(FormatterAvailability, ProbesOncePerModelOffTheGuiThreadAndAnnouncesOnIt) {
    std::atomic<int> builds{0};
    std::atomic<bool> builtOnGuiThread{false};
    QThread* gui = QThread::currentThread();
    // The third argument replaces engine construction; it forwards to buildFormatterEngine, so the
    // answers stay the real chain's while builds and their thread are recorded.
    FormatterAvailabilityProvider provider(
        {{"SORVANO_MLX_PYTHON", "/nonexistent/python"}}, defaultFormatterModelRegistry(),
        [&](const std::string& hubModelId, const EnvironmentMap& environment) {
            ++builds;
            if (QThread::currentThread() == gui) builtOnGuiThread = true;
            return buildFormatterEngine(hubModelId, environment);
        });
    std::vector<bool> announcedOnGuiThread;
    QObject::connect(&provider, &FormatterAvailabilityProviding::formatterAvailabilityChanged,
                     [&] { announcedOnGuiThread.push_back(QThread::currentThread() == gui); });

    // The first query starts a probe and returns nothing yet; the second, asked while probing,
    // must not start another, which the count of 2 at the end confirms.
    EXPECT_EQ(provider.formatterAvailability("qwen3-0.6b-4bit"), std::nullopt);
    EXPECT_EQ(provider.formatterAvailability("qwen3-0.6b-4bit"), std::nullopt) << "still probing";
    const FormatterAvailability answer = answerFor(provider, "qwen3-0.6b-4bit");
    EXPECT_FALSE(answer.isAvailable);
    // Once answered, repeated queries are served from the cache and build nothing.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(provider.formatterAvailability("qwen3-0.6b-4bit").has_value());
    answerFor(provider, "qwen3-1.7b-4bit");

    EXPECT_EQ(builds.load(), 2) << "one probe per model id, however often it is asked";
    EXPECT_FALSE(builtOnGuiThread.load());
    // One announcement per model id, each delivered on the GUI thread although the probes ran off
    // it.
    EXPECT_EQ(announcedOnGuiThread, (std::vector<bool>{true, true}));
}

TEST(FormatterAvailability, AProviderDestroyedDuringItsProbeAnnouncesNothing) {
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    auto provider = std::make_unique<FormatterAvailabilityProvider>(
        EnvironmentMap{}, defaultFormatterModelRegistry(), [&](const std::string& hubModelId, const EnvironmentMap&) {
            entered.set_value();
            released.wait();
            return buildFormatterEngine(hubModelId, {{"SORVANO_MLX_PYTHON", "/nonexistent/python"}});
        });
    int announcements = 0;
    QObject::connect(provider.get(), &FormatterAvailabilityProviding::formatterAvailabilityChanged,
                     [&] { ++announcements; });
    provider->formatterAvailability("qwen3-0.6b-4bit");
    // Waits until the probe is inside the factory, so the provider is destroyed mid-probe.
    entered.get_future().wait();
    // The release comes from another thread because reset below blocks this one until the probe
    // returns; releasing here afterwards would never happen.
    std::thread releaser([&] { release.set_value(); });
    provider.reset();  // waits for the probe, whose answer then has nobody to go to
    releaser.join();
    // Delivers any announcement the probe queued for the GUI thread before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(announcements, 0);
}

TEST(FormatterAvailability, OnlyTheModelEnginesOfAChainCount) {
    // The rules always answer, so the chain as a whole is always available; the line the user reads
    // is about the model engines in front of them.
    const auto chain = buildFormatterEngine(std::string("mlx-community/Qwen3-0.6B-4bit"),
                                            {{"SORVANO_MLX_PYTHON", "/nonexistent/python"}});
    EXPECT_TRUE(chain->isAvailable());
    // Looks past the always-available rules to the model engine, whose failure reason is what gets
    // reported.
    const FormatterAvailability answer = FormatterAvailabilityProvider::modelEngineAvailability(*chain);
    EXPECT_FALSE(answer.isAvailable);
    EXPECT_EQ(answer.reason, "python executable not found: /nonexistent/python");
    // Without a hub model id the chain has no model engine at all, and the reason says so.
    EXPECT_EQ(FormatterAvailabilityProvider::modelEngineAvailability(*buildFormatterEngine(std::nullopt, {})).reason,
              "no local model engine");
}

}  // namespace
}  // namespace sorvano
