#pragma once
// The one long-lived model service: catalogues, installed state, downloads with resume and
// verification, formatter ready markers, decoder repair and integrity reports.
//
//   ModelManager manager(ModelManagerOptions{}, QtMainThreadExecutor::shared());
//   auto job = manager.startDownload("parakeet-tdt-0.6b");
//   QObject::connect(job.get(), &ModelDownloadJob::finished, ...);   // ok, cancelled or error text
//
// The blocking operations (downloadModel, downloadFormatterModel) are for workers and tools; they
// post every published change to the executor.

#include <QFileSystemWatcher>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "Models/ModelFolderLock.hpp"
#include "Models/ModelIntegrity.hpp"
#include "Models/ModelManaging.hpp"
#include "Models/ModelPathResolver.hpp"
#include "Models/ResumableFileDownload.hpp"
#include "Shared/Environment.hpp"
#include "Shared/MainThreadExecutor.hpp"
#include "SusurraEngine/SusurraModelFiles.hpp"

namespace sorvano {

struct ModelManagerOptions {
    /// None: the default models folder ($XDG_DATA_HOME/Sorvano/Models).
    std::optional<std::filesystem::path> modelsDirectory;
    std::string hubBaseURL = std::string(kDefaultHubBaseURL);
    /// Read for XDG_DATA_HOME, SORVANO_MODELS_DIR and the hub cache variables.
    EnvironmentMap environment = processEnvironment();
    /// Where bundled resources (the VAD model) live.
    std::filesystem::path bundleDirectory;  // empty: bundledResourceDirectory()
    std::vector<ModelInfo> catalogue = defaultModelRegistry();
    std::vector<FormatterModelInfo> formatterCatalogue = defaultFormatterModelRegistry();
    /// The Whisper files the hub may serve, with their sizes and digests.
    std::map<std::string, PublishedModelFile> whisperFiles = publishedModelFiles();
    std::string whisperRepository = "ggerganov/whisper.cpp";
    DecoderRepairDescriptor decoderRepair = DecoderRepairDescriptor::production();
    /// Wall-clock seconds since 1970, for the formatter markers.
    std::function<double()> now;
    /// Physical memory in bytes (sysconf by default).
    std::function<uint64_t()> physicalMemory;
    /// Bytes available to the user on the volume holding the folder; none when unknown (statvfs).
    std::function<std::optional<uint64_t>(const std::filesystem::path&)> availableCapacity;
    /// The pause between failed attempts; returns early (and the attempt ends) when `stop` fires.
    std::function<void(std::chrono::seconds, std::stop_token stop)> pause;
    /// Bytes asked for per range request.
    uint64_t chunkBytes = kDownloadChunkBytes;
    /// When a transfer of either road counts as stalled.
    net::StallRule stall = net::kDownloadStall;
};

class ModelManager final : public ModelManaging {
    Q_OBJECT
public:
    ModelManager(ModelManagerOptions options, MainThreadExecutor& executor, QObject* parent = nullptr);
    ~ModelManager() override;

    const std::filesystem::path& modelsDirectory() const { return modelsDirectory_; }
    bool usesDefaultModelsDirectory() const { return usesDefaultModelsDirectory_; }
    const std::string& hubBaseURL() const { return options_.hubBaseURL; }

    std::string defaultFormatterModelId() const override;
    bool areDefaultModelFilesAvailable() const override;
    bool areModelFilesAvailable(const std::string& modelId) const override;
    void refreshInstalledModels() override;
    void refreshInstalledFormatterModels() override;
    std::shared_ptr<ModelDownloadJob> startDownload(const std::string& modelId) override;
    std::shared_ptr<ModelDownloadJob> startFormatterDownload(const std::string& modelId) override;
    void cancelDownload(const std::string& modelId) override;
    void deleteModel(const std::string& modelId) override;
    void deleteFormatterModel(const std::string& modelId) override;
    std::optional<std::string> parakeetIntegrityIssue(const std::string& modelId) const override;

    /// Fetches every file of the model and verifies it; returns once the model is installed (its
    /// id then reaches `installedModelIds` through the executor). One download of a model runs at a
    /// time, in this process and in any other: one that finds another under way waits for it to end,
    /// saying so in `downloadWaits`, and then fetches only what is still missing. Blocks. Throws
    /// ModelManagerError, net::NetError, SusurraDownloadError, filesystem errors, or DownloadCancelled
    /// when `stop` fires or cancelDownload() is called (whileWaiting() when that came before its turn).
    void downloadModel(const std::string& modelId, std::stop_token stop = {});
    /// Writes the formatter model's ready marker. Blocks. Throws ModelManagerError (unknown id) or
    /// the file error as it came.
    void downloadFormatterModel(const std::string& modelId);

    /// Keeps downloads, deletions and repairs of the model by other threads and processes out while the
    /// returned lock lives. Throws ModelManagerError: modelNotFound for an id the catalogue does not
    /// list, modelInUse ("Cannot delete big: a download of big is under way (process 4242).") when
    /// another holds the model; std::runtime_error when its lock file cannot be used.
    ModelFolderLock holdModelFolder(const std::string& modelId, ModelFolderUse use) const;

    /// Repairs the known-bad decoder in the model's folder when it is there. Throws ModelManagerError.
    void ensureParakeetDecoderCompatibility(const std::string& modelId) const;

    /// Rescans installed models whenever the models folder, a model folder in it or the formatter
    /// marker folder changes, so a model copied in by hand shows at once. Main thread only.
    void followFolderChanges();

    /// The installed test of a Whisper model folder: a ggml "*.bin" file directly inside it.
    static bool isSusurraModelInstalled(const std::filesystem::path& folder);

    /// The places the path resolver searches for this manager's folders and environment.
    ModelSearchPlaces searchPlaces() const;
    /// Where formatter ready markers and the hub cache live.
    std::filesystem::path formatterMarkerDirectory() const;
    std::filesystem::path formatterMarkerPath(const FormatterModelInfo& model) const;
    std::filesystem::path formatterHubCacheFolder(const FormatterModelInfo& model) const;

private:
    class Downloads;
    friend class Downloads;

    struct Worker {
        std::stop_source stop;
        std::jthread thread;
    };

    static void cancelSessions(Downloads& downloads, const std::string& modelId);
    /// The model's lock for a download, once no other download, deletion or repair of the model holds
    /// it; throws DownloadCancelled (Stage::waiting) when stopped or cancelled while it waits.
    ModelFolderLock waitForModelFolder(const std::string& modelId, std::stop_token stop);
    /// Sets the model's entry of `downloadWaits`, or removes it when `sentence` is empty.
    void publishWait(const std::string& modelId, std::string sentence);
    void checkDiskSpace(uint64_t requiredBytes) const;
    void publish(std::function<void()> change);
    std::shared_ptr<ModelDownloadJob> runJob(const std::string& modelId, bool formatter);
    std::optional<FormatterModelInfo> formatterEntry(const std::string& modelId) const;
    std::optional<ModelInfo> catalogueEntry(const std::string& modelId) const;
    bool allCatalogueFilesExist(const ModelInfo& model) const;
    /// The installed rule of one catalogue entry, from its own folder only.
    bool isInstalledInItsFolder(const ModelInfo& model) const;

    ModelManagerOptions options_;
    MainThreadExecutor& executor_;
    std::filesystem::path modelsDirectory_;
    bool usesDefaultModelsDirectory_ = false;
    ModelIntegrity integrity_;
    std::shared_ptr<Downloads> downloads_;
    /// Work posted to the executor checks this before touching the manager.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);

    QFileSystemWatcher* folderWatcher_ = nullptr;
    QTimer* rescanSoon_ = nullptr;

    std::mutex workersMutex_;
    std::list<Worker> workers_;
};

}  // namespace sorvano
