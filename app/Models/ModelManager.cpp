/*
 * Tracks which speech and formatter models are installed, downloads them on worker threads,
 * deletes them, and passes integrity checks to ModelIntegrity. A speech download takes the model's
 * folder lock, polling while another holder has it. It then checks free space, fetches the
 * checksum manifest and downloads each catalogue file through performFileDownload; susurra models
 * go through SusurraDownloader instead. Workers change observable state only through publish,
 * which posts to the main-thread executor and drops the change once the manager is gone. Cancels
 * reach transfers through DownloadSessions, kept in a shared Downloads object that jobs hold past
 * the manager's life.
 */
#include "Models/ModelManager.hpp"

#include <QThread>

#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Models/ChecksumManifest.hpp"
#include "Models/ModelManagerError.hpp"
#include "Net/NetError.hpp"
#include "Shared/Clock.hpp"
#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"
#include "Shared/TimeFormat.hpp"
#include "SusurraEngine/SusurraDownloader.hpp"
#include "SusurraEngine/SusurraModelFiles.hpp"

namespace sorvano {

namespace fs = std::filesystem;

namespace {

// Gives zero when either sysconf value is unavailable. The product is taken in 64 bits.
uint64_t systemPhysicalMemory() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

std::optional<uint64_t> systemAvailableCapacity(const fs::path& folder) {
    // A folder not made yet goes on the volume of the nearest one that exists.
    std::error_code ec;
    fs::path existing = fs::absolute(folder, ec);
    if (ec) existing = folder;
    while (!fs::exists(existing, ec) && existing.has_relative_path()) existing = existing.parent_path();
    struct statvfs info {};
    if (::statvfs(existing.c_str(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot read the free space of " + existing.string());
    }
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

/// The model's folder, made 0700 with any missing parents; a folder that cannot be made ends the
/// download at once, saying why.
void createModelFolder(const std::string& modelId, const fs::path& folder) {
    // Only filesystem_error is translated. The message names the path that the error carries,
    // together with the system's reason.
    try {
        ensurePrivateDirectory(folder);
    } catch (const fs::filesystem_error& error) {
        throw ModelManagerError::downloadFailed(
            modelId, "Cannot create the folder " + error.path1().string() + ": " + error.code().message());
    }
}

// Sleeps for the duration unless stop is requested first. The predicate is always false, so only
// the timeout or the stop token ends the wait. The mutex and condition variable are local because
// nothing else ever notifies them.
void waitOrStop(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
}

/// How often a download that waits for another of the same model looks whether it has ended.
constexpr std::chrono::milliseconds kFolderLockPoll{200};

// Uppercases only the first byte, and leaves empty text unchanged: "another download..." becomes
// "Another download...".
std::string sentenceStart(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

/// The download bookkeeping, shared with the jobs so that a job can be cancelled from any thread,
/// even after the manager is gone.
class ModelManager::Downloads {
public:
    // Holds the per-model cancel marks and the cancel flags of live transfers, which are stored
    // under sessionKey names.
    DownloadSessions sessions;
};

// integrity_ is first built with an empty folder because modelsDirectory_ is only known further
// down; it is replaced once the folder is known.
ModelManager::ModelManager(ModelManagerOptions options, MainThreadExecutor& executor, QObject* parent)
    : ModelManaging(parent),
      options_(std::move(options)),
      executor_(executor),
      integrity_({}, options_.decoderRepair),
      downloads_(std::make_shared<Downloads>()) {
    // Each hook that options leave unset falls back to the system's own.
    if (!options_.physicalMemory) options_.physicalMemory = systemPhysicalMemory;
    if (!options_.availableCapacity) options_.availableCapacity = systemAvailableCapacity;
    if (!options_.pause) options_.pause = waitOrStop;
    if (!options_.now) options_.now = [] { return SystemClock().now(); };
    if (options_.bundleDirectory.empty()) options_.bundleDirectory = bundledResourceDirectory();

    fs::path defaultFolder = ModelPathResolver::applicationSupportModelsDir(options_.environment);
    modelsDirectory_ = options_.modelsDirectory.value_or(defaultFolder);
    // The folders are compared as strings, so a different spelling of the same folder counts as a
    // custom folder and turns off the resolver lookups below.
    usesDefaultModelsDirectory_ = modelsDirectory_.string() == defaultFolder.string();
    integrity_ = ModelIntegrity(modelsDirectory_, options_.decoderRepair);
    try {
        ensurePrivateDirectory(modelsDirectory_);
    } catch (const fs::filesystem_error&) {
        // A download says why when it needs the folder.
    }

    // The catalogues are set before the installed scans, which walk them.
    setAvailableModels(options_.catalogue);
    setFormatterModels(options_.formatterCatalogue);
    refreshInstalledModels();
    refreshInstalledFormatterModels();
}

// Every worker is asked to stop before any is joined, so they wind down together instead of one
// after another. Clearing the list destroys each jthread, which joins it.
ModelManager::~ModelManager() {
    std::list<Worker> workers;
    {
        std::lock_guard lock(workersMutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.stop.request_stop();
    workers.clear();  // joins
}

// The weak_ptr to lifetime_ expires when the manager is destroyed. A change posted by a worker
// that runs after that is dropped instead of touching the gone object.
void ModelManager::publish(std::function<void()> change) {
    executor_.post([guard = std::weak_ptr<int>(lifetime_), change = std::move(change)] {
        if (guard.lock()) change();
    });
}

std::optional<ModelInfo> ModelManager::catalogueEntry(const std::string& modelId) const { return modelInfo(modelId); }

// A linear search; none when no formatter has that id.
std::optional<FormatterModelInfo> ModelManager::formatterEntry(const std::string& modelId) const {
    for (const auto& model : formatterModels()) {
        if (model.id == modelId) return model;
    }
    return std::nullopt;
}

// Places come from the environment, with the bundle folder replaced by the one that options chose
// or that the constructor defaulted.
ModelSearchPlaces ModelManager::searchPlaces() const {
    ModelSearchPlaces places = ModelSearchPlaces::fromEnvironment(options_.environment);
    places.bundleDirectory = options_.bundleDirectory;
    return places;
}

// ---- Installed state ----

bool ModelManager::isSusurraModelInstalled(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return false;
    // The model counts as installed once the folder holds a regular file ending in .bin with a
    // non-empty stem. An error while iterating ends the search with false unless a match was
    // already found.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        if (entry.extension() == ".bin" && entry.stem() != "" && it->is_regular_file(ec)) return true;
    }
    return false;
}

// An empty file list counts as not installed, and so does any name that would leave the model's
// folder.
bool ModelManager::allCatalogueFilesExist(const ModelInfo& model) const {
    if (model.fileInfos.empty() || !isSafePathComponent(model.id)) return false;
    const fs::path folder = modelsDirectory_ / model.id;
    for (const auto& file : model.fileInfos) {
        if (!isSafePathComponent(file.filename) || !existsAt(folder / file.filename)) return false;
    }
    return true;
}

// Susurra models have no fixed file list here, so any .bin file in the folder stands for the
// model. Other engines need every catalogue file.
bool ModelManager::isInstalledInItsFolder(const ModelInfo& model) const {
    if (!isSafePathComponent(model.id)) return false;
    return model.engineType == ASREngineType::susurra ? isSusurraModelInstalled(modelsDirectory_ / model.id)
                                                      : allCatalogueFilesExist(model);
}

void ModelManager::followFolderChanges() {
    // The watcher and the timer are made once; later calls do nothing.
    if (folderWatcher_) return;
    folderWatcher_ = new QFileSystemWatcher(this);
    // A copy writes many files in a burst: one rescan once it settles, not one per file.
    rescanSoon_ = new QTimer(this);
    rescanSoon_->setSingleShot(true);
    // Each directoryChanged restarts this single-shot timer, so the rescan runs 200 ms after the
    // last change.
    rescanSoon_->setInterval(200);
    // Watches the models folder, each folder directly under it, and the formatter marker folder.
    // It runs again on every rescan to pick up folders made since the last one, adding only paths
    // not yet watched.
    auto watchFolders = [this] {
        QStringList folders;
        std::error_code error;
        for (const fs::path& root : {modelsDirectory_, formatterMarkerDirectory()}) {
            if (!fs::is_directory(root, error)) continue;
            folders << QString::fromStdString(root.string());
            // Files copied into a model's own folder change that folder, not the one above it.
            if (root != modelsDirectory_) continue;
            for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
                if (it->is_directory(error)) folders << QString::fromStdString(it->path().string());
            }
        }
        const QStringList watched = folderWatcher_->directories();
        QStringList added;
        for (const QString& folder : folders)
            if (!watched.contains(folder)) added << folder;
        if (!added.isEmpty()) folderWatcher_->addPaths(added);
    };
    connect(folderWatcher_, &QFileSystemWatcher::directoryChanged, rescanSoon_, qOverload<>(&QTimer::start));
    // Folders are listed again before the rescan, so a model folder that just appeared is watched
    // from then on.
    connect(rescanSoon_, &QTimer::timeout, this, [this, watchFolders] {
        watchFolders();
        refreshInstalledModels();
        refreshInstalledFormatterModels();
    });
    watchFolders();
}

// A model is installed when it is present in its own folder. For the default Parakeet model in the
// default models folder, a copy that the resolver finds elsewhere also counts; the resolver
// signals absence by throwing ModelPathError.
void ModelManager::refreshInstalledModels() {
    ModelIdSet installed;
    for (const auto& model : availableModels()) {
        if (isInstalledInItsFolder(model)) installed.insert(model.id);
    }
    if (usesDefaultModelsDirectory_) {
        try {
            ModelPathResolver(searchPlaces()).resolve(std::string(kDefaultParakeetModelId));
            installed.insert(std::string(kDefaultParakeetModelId));
        } catch (const ModelPathError&) {
        }
    }
    setInstalledModelIds(std::move(installed));
}

// Uses the same two sources as refreshInstalledModels, but reads the disk each time instead of the
// cached installed set.
bool ModelManager::areDefaultModelFilesAvailable() const {
    auto model = catalogueEntry(std::string(kDefaultParakeetModelId));
    if (!model) return false;
    if (allCatalogueFilesExist(*model)) return true;
    if (!usesDefaultModelsDirectory_) return false;
    try {
        ModelPathResolver(searchPlaces()).resolve(model->id);
        return true;
    } catch (const ModelPathError&) {
        return false;
    }
}

bool ModelManager::areModelFilesAvailable(const std::string& modelId) const {
    // The default model may also be found outside its folder, so it takes the wider check.
    if (modelId == kDefaultParakeetModelId) return areDefaultModelFilesAvailable();
    auto model = catalogueEntry(modelId);
    return model && isInstalledInItsFolder(*model);
}

std::string ModelManager::defaultFormatterModelId() const {
    return defaultFormatterModelIdFor(options_.physicalMemory());
}

// ---- Integrity ----

std::optional<std::string> ModelManager::parakeetIntegrityIssue(const std::string& modelId) const {
    // An unknown id reports nothing. The installed flag comes from the cached set, not from a
    // fresh scan.
    auto model = catalogueEntry(modelId);
    if (!model) return std::nullopt;
    return integrity_.parakeetIntegrityIssue(*model, isModelInstalled(modelId));
}

void ModelManager::ensureParakeetDecoderCompatibility(const std::string& modelId) const {
    integrity_.ensureParakeetDecoderCompatibility(modelId);
}

// ---- Formatter models ----

fs::path ModelManager::formatterMarkerDirectory() const {
    return applicationDataDirectory(options_.environment) / "FormatterModels";
}

fs::path ModelManager::formatterMarkerPath(const FormatterModelInfo& model) const {
    return formatterMarkerDirectory() / (model.id + ".ready.json");
}

fs::path ModelManager::formatterHubCacheFolder(const FormatterModelInfo& model) const {
    // Where the formatter's child process keeps what it fetched from the hub.
    fs::path cache;
    // The precedence is HF_HUB_CACHE, then HF_HOME/hub, then huggingface/hub under XDG_CACHE_HOME
    // or under HOME/.cache. Empty values are skipped like unset ones.
    if (auto value = environmentValue(options_.environment, "HF_HUB_CACHE"); value && !value->empty()) {
        cache = *value;
    } else if (auto home = environmentValue(options_.environment, "HF_HOME"); home && !home->empty()) {
        cache = fs::path(*home) / "hub";
    } else {
        auto xdgCache = environmentValue(options_.environment, "XDG_CACHE_HOME");
        fs::path base = xdgCache && !xdgCache->empty()
                            ? fs::path(*xdgCache)
                            : fs::path(environmentValue(options_.environment, "HOME").value_or("")) / ".cache";
        cache = base / "huggingface" / "hub";
    }
    // Each slash becomes a double dash: org/name gives models--org--name.
    std::string name = "models--";
    for (char c : model.huggingFaceModelId) {
        if (c == '/') name += "--";
        else name += c;
    }
    return cache / name;
}

void ModelManager::refreshInstalledFormatterModels() {
    ModelIdSet ready;
    for (const auto& model : formatterModels()) {
        if (!isSafePathComponent(model.id)) continue;
        // A formatter counts as ready when either its marker file or its hub cache folder exists,
        // so a cache without a marker counts too.
        if (existsAt(formatterMarkerPath(model)) || existsAt(formatterHubCacheFolder(model))) ready.insert(model.id);
    }
    setInstalledFormatterModelIds(std::move(ready));
}

// Writes only a marker file; nothing is fetched here. Progress shows 0.01 while the marker is
// written, and on failure the entry is removed before the error is rethrown.
void ModelManager::downloadFormatterModel(const std::string& modelId) {
    auto model = formatterEntry(modelId);
    if (!model || !isSafePathComponent(model->id)) throw ModelManagerError::modelNotFound(modelId);
    publish([this, modelId] {
        auto progress = formatterDownloadProgress();
        progress[modelId] = 0.01;
        setFormatterDownloadProgress(std::move(progress));
    });
    try {
        ensurePrivateDirectory(formatterMarkerDirectory());
        nlohmann::json marker = {
            {"modelId", model->id},
            {"huggingFaceModelId", model->huggingFaceModelId},
            {"createdAt", iso8601(options_.now())},
        };
        // Written atomically with mode 0600, holding both ids and the creation time in ISO 8601.
        writeFileAtomically(formatterMarkerPath(*model), marker.dump(), fs::perms(0600));
    } catch (...) {
        publish([this, modelId] {
            auto progress = formatterDownloadProgress();
            progress.erase(modelId);
            setFormatterDownloadProgress(std::move(progress));
        });
        throw;
    }
    publish([this, modelId] {
        auto progress = formatterDownloadProgress();
        progress.erase(modelId);
        setFormatterDownloadProgress(std::move(progress));
        auto ready = installedFormatterModelIds();
        ready.insert(modelId);
        setInstalledFormatterModelIds(std::move(ready));
    });
    Log::info("ModelManager", "Formatter model downloaded: " + modelId);
}

void ModelManager::deleteFormatterModel(const std::string& modelId) {
    auto model = formatterEntry(modelId);
    if (!model || !isSafePathComponent(model->id)) return;
    fs::path marker = formatterMarkerPath(*model);
    // A link at the marker's path is removed as well, even one whose target is gone. The cache
    // folder goes with all its contents.
    if (existsAt(marker) || fs::is_symlink(fs::symlink_status(marker))) fs::remove(marker);
    fs::path cache = formatterHubCacheFolder(*model);
    if (existsAt(cache)) fs::remove_all(cache);
    // Updates the state directly, not through publish.
    auto ready = installedFormatterModelIds();
    ready.erase(modelId);
    setInstalledFormatterModelIds(std::move(ready));
}

// ---- Speech-model downloads ----

void ModelManager::downloadModel(const std::string& modelId, std::stop_token stop) {
    auto model = catalogueEntry(modelId);
    // The id names a folder that may be created and later deleted: one plain component only.
    if (!model || !isSafePathComponent(modelId)) throw ModelManagerError::modelNotFound(modelId);
    DownloadSessions& sessions = downloads_->sessions;
    const fs::path folder = modelsDirectory_ / modelId;

    // These three changes go through publish because downloadModel runs on a worker thread.
    auto removeProgress = [this, modelId] {
        publish([this, modelId] {
            auto progress = downloadProgress();
            if (progress.erase(modelId) > 0) setDownloadProgress(std::move(progress));
        });
    };
    // Drops the progress and adds the id in one posted change, so no observer sees the model as
    // neither downloading nor installed.
    auto markInstalled = [this, modelId] {
        publish([this, modelId] {
            auto progress = downloadProgress();
            if (progress.erase(modelId) > 0) setDownloadProgress(std::move(progress));
            auto installed = installedModelIds();
            installed.insert(modelId);
            setInstalledModelIds(std::move(installed));
        });
    };
    auto setProgress = [this, modelId](double value) {
        publish([this, modelId, value] {
            auto progress = downloadProgress();
            progress[modelId] = value;
            setDownloadProgress(std::move(progress));
        });
    };

    // The susurra path skips the disk-space check and the manifest. The folder lock is held until
    // this block returns.
    if (model->engineType == ASREngineType::susurra) {
        const std::string variant = susurraVariantName(modelId);
        // A cancel mark left by an earlier download is cleared before the wait, so it cannot
        // cancel this one.
        sessions.clearCancelled(modelId);
        const ModelFolderLock folderLock = waitForModelFolder(modelId, stop);
        setProgress(0.01);
        // The Whisper downloader's transfer gets a cancel flag like any other session.
        auto session = std::make_shared<std::atomic<bool>>(false);
        const std::string key = DownloadSessions::sessionKey(modelId, variant);
        sessions.store(key, session);
        // Sets the transfer's flag when the job's token is stopped. The callback is unregistered
        // when this block ends.
        std::stop_callback stopTransfer(stop, [session] { session->store(true); });
        try {
            createModelFolder(modelId, folder);
            SusurraDownloadSettings settings;
            settings.stall = options_.stall;
            settings.hubBaseURL = options_.hubBaseURL;
            settings.repository = options_.whisperRepository;
            settings.files = options_.whisperFiles;
            settings.cancel = session.get();
            std::string result = SusurraDownloader::download(variant, folder.string(), settings);
            // A downloader that returns normally after a cancel still counts as cancelled, so the
            // model is not marked installed.
            if (sessions.isCancelled(modelId) || stop.stop_requested()) throw DownloadCancelled();
            sessions.remove(key, session);
            markInstalled();
            sessions.clearCancelled(modelId);
            Log::info("ModelManager", "Susurra model downloaded to: " + (result.empty() ? folder.string() : result));
        } catch (...) {
            auto failure = std::current_exception();
            sessions.remove(key, session);
            removeProgress();
            // Cancellation is judged by the error itself, by the model's mark or by the token, and
            // it is rethrown as DownloadCancelled without a log. An error that is not a NetError
            // escapes the inner catch unchanged.
            bool cancelled = isCancellationError(failure) || sessions.isCancelled(modelId) || stop.stop_requested();
            sessions.clearCancelled(modelId);
            if (cancelled) throw DownloadCancelled();
            try {
                throw;
            } catch (const net::NetError& error) {
                Log::warning("ModelManager", std::string("Download of ") + modelId + " failed: " + error.what());
                throw ModelManagerError::downloadFailed(modelId + "/" + ggmlFileName(variant), error.cause());
            }
        }
        return;
    }

    // Every catalogue path is checked before the lock is taken, so a bad entry fails without any
    // wait.
    if (!model->hasDownloadURLs()) throw ModelManagerError::noDownloadURL(modelId);
    for (const auto& file : model->fileInfos) {
        // Catalogue names become paths in the model's folder: never let one leave it.
        bool safePath = isSafePathComponent(file.filename) && (!file.downloadPath || isSafeRepositoryPath(*file.downloadPath));
        if (!safePath) throw ModelManagerError::noDownloadURL(modelId + "/" + file.filename);
    }
    sessions.clearCancelled(modelId);
    const ModelFolderLock folderLock = waitForModelFolder(modelId, stop);
    // Twice the model, saturating: a size near the top of the range must not wrap to a small need.
    const uint64_t required = model->sizeBytes > UINT64_MAX / 2 ? UINT64_MAX : 2 * model->sizeBytes;
    // When free space is unknown, the download goes on. A 600 MB model needs 1.2 GB free.
    checkDiskSpace(required);
    ChecksumMap checksums;
    {
        // The manifest's fetch is a transfer like any file's: stopped by the token and by
        // cancelDownload, and held to the stall rule.
        auto session = std::make_shared<std::atomic<bool>>(false);
        const std::string key = DownloadSessions::sessionKey(modelId, "checksums.json");
        sessions.store(key, session);
        std::stop_callback stopTransfer(stop, [session] { session->store(true); });
        net::TransferOptions transfer;
        transfer.cancel = session.get();
        transfer.stall = options_.stall;
        try {
            checksums = loadChecksums(*model, options_.hubBaseURL, transfer);
            sessions.remove(key, session);
        } catch (const net::NetError& error) {
            sessions.remove(key, session);
            if (error.isCancelled() || stop.stop_requested() || sessions.isCancelled(modelId)) {
                sessions.clearCancelled(modelId);
                throw DownloadCancelled();
            }
            Log::warning("ModelManager", "Checksums of " + modelId + " not fetched: " + error.what());
            throw ModelManagerError::downloadFailed(modelId + "/checksums.json", error.cause());
        } catch (...) {
            sessions.remove(key, session);
            throw;
        }
    }

    try {
        createModelFolder(modelId, folder);
        uint64_t total = 0;
        // Progress is weighted by catalogue sizes, not by the bytes of each file actually
        // received.
        for (const auto& file : model->fileInfos) total += file.sizeBytes;
        uint64_t completed = 0;
        FileDownloadContext context{sessions,        integrity_,          setProgress,  options_.pause,
                                    stop,            options_.chunkBytes, options_.stall};
        for (const auto& file : model->fileInfos) {
            // Checked before each file, so a cancel between files stops the download without
            // starting the next one.
            if (stop.stop_requested() || sessions.isCancelled(modelId)) throw DownloadCancelled();
            auto url = model->downloadURL(file, options_.hubBaseURL);
            if (!url) throw ModelManagerError::noDownloadURL(modelId + "/" + file.filename);
            auto checksum = checksumForFile(file, checksums);
            // A file with no manifest digest is refused, so nothing is downloaded without a digest
            // to check against.
            if (!checksum) throw ModelManagerError::missingChecksum(modelId + "/" + file.filename);
            FileDownloadRequest request;
            request.modelId = modelId;
            request.fileInfo = file;
            request.expectedChecksum = *checksum;
            request.downloadURL = *url;
            request.destDir = folder;
            // For files of 30 MB and 10 MB, the second gets base 0.75 and fraction 0.25. A total
            // of 0 leaves both at 0.
            request.baseProgress = total == 0 ? 0.0 : static_cast<double>(completed) / static_cast<double>(total);
            request.fileFraction = total == 0 ? 0.0 : static_cast<double>(file.sizeBytes) / static_cast<double>(total);
            performFileDownload(context, request);
            completed += file.sizeBytes;
        }
        markInstalled();
        sessions.clearCancelled(modelId);
    } catch (...) {
        // Any failure or cancel drops the progress entry and the cancel mark before rethrowing.
        removeProgress();
        sessions.clearCancelled(modelId);
        throw;
    }
}

ModelFolderLock ModelManager::waitForModelFolder(const std::string& modelId, std::stop_token stop) {
    // The lock file is kept in the models folder.
    createModelFolder(modelId, modelsDirectory_);
    std::optional<ModelFolderLock> folderLock;
    try {
        // Folders that take no new file leave a lock without a file, which acquires at once. Other
        // open failures, such as a link at the lock path, end the download here.
        folderLock.emplace(modelsDirectory_, modelId, ModelFolderUse::download);
    } catch (const std::runtime_error& error) {
        throw ModelManagerError::downloadFailed(modelId, error.what());
    }
    // The other one may take hours (a slow link) but never longer than it lives: the lock goes with
    // its holder, however it ends. So the wait has no bound of its own; a stop or a cancel ends it. The
    // wait is a session like a transfer: a cancel reaches it even when the download it waits for, ended
    // by the same cancel, has cleared the model's mark before the next look.
    DownloadSessions& sessions = downloads_->sessions;
    const auto session = std::make_shared<std::atomic<bool>>(false);
    // Kept under a name that no file of the model can have, beside the transfers of another download.
    const std::string key = DownloadSessions::sessionKey(modelId, ".");
    sessions.store(key, session);
    std::string waiting;
    // tryAcquire never blocks. After each failed try, the loop checks for a stop, for this wait's
    // own flag and for the model's cancel mark, then sleeps up to 200 ms.
    while (!folderLock->tryAcquire()) {
        if (stop.stop_requested() || session->load() || sessions.isCancelled(modelId)) {
            sessions.remove(key, session);
            // A wait sentence is withdrawn only if one was published.
            if (!waiting.empty()) publishWait(modelId, {});
            sessions.clearCancelled(modelId);
            throw DownloadCancelled(DownloadCancelled::Stage::waiting);
        }
        // Logged and published only when the sentence changes, for example when a deletion gives
        // way to a download, not on every poll: "Another download of big is under way (process
        // 4242); waiting...".
        const std::string now = sentenceStart(folderLock->describeHolder()) + "; waiting...";
        if (now != waiting) {
            Log::info("ModelManager", now);
            publishWait(modelId, now);
            waiting = now;
        }
        waitOrStop(kFolderLockPoll, stop);
    }
    sessions.remove(key, session);
    if (!waiting.empty()) publishWait(modelId, {});
    // The lock stays held by the returned object: the move constructor takes the descriptor and
    // the held flag and leaves the source empty.
    return std::move(*folderLock);
}

ModelFolderLock ModelManager::holdModelFolder(const std::string& modelId, ModelFolderUse use) const {
    // Only catalogue models have a folder of their own here.
    if (!catalogueEntry(modelId) || !isSafePathComponent(modelId)) throw ModelManagerError::modelNotFound(modelId);
    ModelFolderLock folderLock(modelsDirectory_, modelId, use);
    // A held lock becomes modelInUse with the refusal sentence, such as "Cannot delete big: a
    // download of big is under way (process 4242)."
    if (!folderLock.tryAcquire()) throw ModelManagerError::modelInUse(folderLock.refusal());
    return folderLock;
}

void ModelManager::publishWait(const std::string& modelId, std::string sentence) {
    publish([this, modelId, sentence = std::move(sentence)] {
        auto waits = downloadWaits();
        // An empty sentence removes the model's entry, and skips the setter when there was none. A
        // non-empty sentence sets or replaces the entry.
        if (sentence.empty() && waits.erase(modelId) == 0) return;
        if (!sentence.empty()) waits[modelId] = sentence;
        setDownloadWaits(std::move(waits));
    });
}

void ModelManager::checkDiskSpace(uint64_t requiredBytes) const {
    // Any free space that is known and below the need throws, giving both figures.
    auto available = options_.availableCapacity(modelsDirectory_);
    if (available && *available < requiredBytes) {
        throw ModelManagerError::insufficientDiskSpace(requiredBytes, *available);
    }
}

// Marks the model and flags its transfers first, then clears the progress entry: directly on the
// manager's thread, posted from any other.
void ModelManager::cancelDownload(const std::string& modelId) {
    cancelSessions(*downloads_, modelId);
    auto removeEntry = [this, modelId] {
        auto progress = downloadProgress();
        if (progress.erase(modelId) > 0) setDownloadProgress(std::move(progress));
    };
    if (QThread::currentThread() == thread()) {
        removeEntry();
    } else {
        publish(removeEntry);
    }
}

// Static over a Downloads object, so a job's cancel reaches the sessions even after the manager is
// destroyed. The mark catches work not yet started; the flags stop transfers in flight.
void ModelManager::cancelSessions(Downloads& downloads, const std::string& modelId) {
    downloads.sessions.markCancelled(modelId);
    for (auto& session : downloads.sessions.takeActiveSessions(modelId)) session->store(true);
}

void ModelManager::deleteModel(const std::string& modelId) {
    // Only catalogue models are ever deleted, only their own folder, and never under a download that
    // would then report the half it kept as installed.
    const ModelFolderLock folderLock = holdModelFolder(modelId, ModelFolderUse::deletion);
    fs::path folder = modelsDirectory_ / modelId;
    // remove_all deletes a link at the folder's path without following it.
    if (existsAt(folder) || fs::is_symlink(fs::symlink_status(folder))) fs::remove_all(folder);
    // Runs while the deletion lock is still held.
    auto installed = installedModelIds();
    installed.erase(modelId);
    setInstalledModelIds(std::move(installed));
}

// ---- Jobs ----

std::shared_ptr<ModelDownloadJob> ModelManager::startDownload(const std::string& modelId) {
    return runJob(modelId, false);
}

std::shared_ptr<ModelDownloadJob> ModelManager::startFormatterDownload(const std::string& modelId) {
    return runJob(modelId, true);
}

std::shared_ptr<ModelDownloadJob> ModelManager::runJob(const std::string& modelId, bool formatter) {
    std::stop_source stop;
    std::shared_ptr<Downloads> downloads = downloads_;
    // The job's cancel holds the stop source and the shared Downloads, not the manager. Formatter
    // jobs have no sessions, so they only stop the token.
    auto job = std::make_shared<ModelDownloadJob>(modelId, [stop, downloads, modelId, formatter]() mutable {
        stop.request_stop();
        if (!formatter) cancelSessions(*downloads, modelId);
    });
    // The mutex is held until the thread is stored, so the destructor cannot swap the list out
    // between the emplace and the assignment.
    std::lock_guard lock(workersMutex_);
    Worker& worker = workers_.emplace_back();
    worker.stop = stop;
    worker.thread = std::jthread([this, job, token = stop.get_token(), modelId, formatter] {
        auto outcome = ModelDownloadJob::Outcome::succeeded;
        QString errorText;
        try {
            if (formatter) {
                downloadFormatterModel(modelId);
            } else {
                downloadModel(modelId, token);
            }
        } catch (const DownloadCancelled&) {
            outcome = ModelDownloadJob::Outcome::cancelled;
        } catch (const std::exception& error) {
            outcome = ModelDownloadJob::Outcome::failed;
            errorText = QString::fromStdString(error.what());
            Log::error("ModelManager", "Download of " + modelId + " failed: " + error.what());
        }
        // After every published change of the download, in posting order.
        executor_.post([job, outcome, errorText] { job->finish(outcome, errorText); });
    });
    return job;
}

}  // namespace sorvano
