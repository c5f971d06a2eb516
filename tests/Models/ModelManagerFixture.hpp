/*
 * Gives each test a ModelManager whose data folder, home, bundle and custom models folder all lie
 * in one temporary folder, and whose hub is a loopback server. options() assembles the settings
 * from the fixture's fields at the moment it is called, so a test sets capacity, modelsDirectory
 * or stall before calling it; manager() wraps it with the shared executor. serveModel registers
 * range-honouring handlers, which the tests add before starting the server.
 */
#pragma once
// A model manager over a temporary data folder and a hub on 127.0.0.1.

#include <gtest/gtest.h>

#include <memory>

#include "ModelTestSupport.hpp"
#include "Models/ModelManager.hpp"

namespace sorvano::test {

class ModelManagerFixture : public ::testing::Test {
protected:
    LoopbackServer server;
    TempDir dir;
    WaitableExecutor executor;
    // Each pause the manager asks for is recorded here in seconds; nothing sleeps.
    std::vector<int> pauses;
    std::optional<uint64_t> capacity;  // none: the real volume's
    std::optional<fs::path> modelsDirectory;  // none: the default models folder
    net::StallRule stall = net::kDownloadStall;

    EnvironmentMap environment() const {
        // Pointing XDG_DATA_HOME and HOME into the temporary folder is what places the default
        // models folder at data/Sorvano/Models.
        return {{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}};
    }
    fs::path defaultModelsFolder() const { return dir / "data" / "Sorvano" / "Models"; }

    ModelManagerOptions options(std::vector<ModelInfo> catalogue = defaultModelRegistry()) {
        ModelManagerOptions options;
        options.environment = environment();
        options.hubBaseURL = server.url("/");
        options.bundleDirectory = dir / "bundle";
        options.catalogue = std::move(catalogue);
        options.modelsDirectory = modelsDirectory;
        options.stall = stall;
        // Small chunks make even a 3000-byte file arrive in three pieces.
        options.chunkBytes = 1024;
        options.pause = [this](std::chrono::seconds pause, std::stop_token) {
            pauses.push_back(static_cast<int>(pause.count()));
        };
        // A fixed 8 GiB of memory, so results do not depend on the machine.
        options.physicalMemory = [] { return uint64_t{8} << 30; };
        // Only set when a test gave a capacity; otherwise the manager keeps its own capacity
        // lookup.
        if (capacity) options.availableCapacity = [this](const fs::path&) { return capacity; };
        return options;
    }

    std::unique_ptr<ModelManager> manager(std::vector<ModelInfo> catalogue = defaultModelRegistry()) {
        return std::make_unique<ModelManager>(options(std::move(catalogue)), executor);
    }

    /// Serves every file of the model at its hub path, honouring ranges.
    void serveModel(const ModelInfo& model, const std::map<std::string, std::string>& bodies) {
        for (const auto& [name, body] : bodies) {
            // Each handler keeps its own copy of the body, since it runs after this loop and its
            // map are gone.
            server.server().Get(hubPath(model, name), [this, body = body](const httplib::Request& q, httplib::Response& r) {
                server.serveRange(q, r, body);
            });
        }
    }
};

}  // namespace sorvano::test
