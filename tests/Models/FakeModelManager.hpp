#pragma once
// A model service for tests of the windows that show models: the published state is set by hand,
// and every download is a job the test finishes when it likes. Link sorvano_fake_models.

#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include <string>
#include <vector>

#include "Models/ModelManaging.hpp"

namespace sorvano::test {

class FakeModelManager final : public ModelManaging {
public:
    FakeModelManager() {
        setAvailableModels(defaultModelRegistry());
        setFormatterModels(defaultFormatterModelRegistry());
    }

    // What the views read, set by the test (each emits its change signal).
    using ModelManaging::setAvailableModels;
    using ModelManaging::setDownloadProgress;
    using ModelManaging::setDownloadWaits;
    using ModelManaging::setFormatterDownloadProgress;
    using ModelManaging::setInstalledFormatterModelIds;
    using ModelManaging::setInstalledModelIds;

    std::string formatterModelId = "qwen3-0.6b-4bit";
    bool defaultFilesAvailable = false;
    std::map<std::string, std::string> integrityIssues;
    /// Deleting a formatter model listed here throws the file system's error and changes nothing.
    std::map<std::string, std::errc> formatterDeleteFailures;

    /// Every job handed out, in order; `cancelled` lists the ids whose cancel was asked for.
    std::vector<std::shared_ptr<ModelDownloadJob>> jobs;
    std::vector<std::string> cancelled;
    std::vector<std::string> deleted;
    int refreshes = 0;

    std::string defaultFormatterModelId() const override { return formatterModelId; }
    bool areDefaultModelFilesAvailable() const override { return defaultFilesAvailable; }
    void refreshInstalledModels() override { ++refreshes; }
    void refreshInstalledFormatterModels() override { ++refreshes; }
    std::shared_ptr<ModelDownloadJob> startDownload(const std::string& modelId) override { return job(modelId); }
    std::shared_ptr<ModelDownloadJob> startFormatterDownload(const std::string& modelId) override {
        return job(modelId);
    }
    void cancelDownload(const std::string& modelId) override { cancelled.push_back(modelId); }
    void deleteModel(const std::string& modelId) override {
        deleted.push_back(modelId);
        auto ids = installedModelIds();
        ids.erase(modelId);
        setInstalledModelIds(ids);
    }
    void deleteFormatterModel(const std::string& modelId) override {
        if (auto failure = formatterDeleteFailures.find(modelId); failure != formatterDeleteFailures.end())
            throw std::filesystem::filesystem_error("cannot remove the model's files", std::make_error_code(failure->second));
        deleted.push_back(modelId);
        auto ids = installedFormatterModelIds();
        ids.erase(modelId);
        setInstalledFormatterModelIds(ids);
    }
    std::optional<std::string> parakeetIntegrityIssue(const std::string& modelId) const override {
        auto found = integrityIssues.find(modelId);
        if (found == integrityIssues.end()) return std::nullopt;
        return found->second;
    }

private:
    std::shared_ptr<ModelDownloadJob> job(const std::string& modelId) {
        auto made = std::make_shared<ModelDownloadJob>(modelId, [this, modelId] { cancelled.push_back(modelId); });
        jobs.push_back(made);
        return made;
    }
};

}  // namespace sorvano::test
