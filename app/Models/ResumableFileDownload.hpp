#pragma once
// One file of a hub model: fetched in explicit byte ranges written straight into "<file>.partial",
// so every byte that arrived stays there (the partial file never holds more than the file itself)
// and an interrupted download resumes within a run and across runs; checked for its exact size and
// SHA-256 before it replaces the final file. A transfer fails when it stalls (net::kDownloadStall),
// never for taking long. A failed attempt is tried again after 2 s, then 4 s; an attempt that moved
// the file on by at least the stall rule's bytes does not count, so three failures in a row without
// progress end the download. A file that cannot be written ends it at once.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "Models/DownloadSessions.hpp"
#include "Models/ModelCatalogue.hpp"
#include "Models/ModelIntegrity.hpp"
#include "Net/Http.hpp"

namespace sorvano {

/// The bytes asked for per range request (32 MiB: 75 requests for the Parakeet weights).
inline constexpr uint64_t kDownloadChunkBytes = 33'554'432;
/// Failed attempts in a row, without progress, before the download gives up.
inline constexpr int kMaxDownloadAttempts = 3;

struct FileDownloadRequest {
    std::string modelId;
    ModelFileInfo fileInfo;
    std::string expectedChecksum;
    std::string downloadURL;
    std::filesystem::path destDir;
    double baseProgress = 0;
    double fileFraction = 0;
};

/// What one file download needs of the manager.
struct FileDownloadContext {
    DownloadSessions& sessions;
    const ModelIntegrity& integrity;
    /// Publishes the model's overall progress (posted to the GUI thread by the manager).
    std::function<void(double)> publishProgress;
    /// Waits between attempts; returns early when the stop token fires.
    std::function<void(std::chrono::seconds, std::stop_token)> pause;
    std::stop_token stop;
    uint64_t chunkBytes = kDownloadChunkBytes;
    net::StallRule stall = net::kDownloadStall;
};

/// base + fraction x min(fileBytes / totalFileBytes, 1), clamped to 0...1; the inner share is 0
/// when the total is 0.
double modelProgress(double baseProgress, double fileFraction, uint64_t fileBytes, uint64_t totalFileBytes);

/// DownloadCancelled, or a transfer stopped by its cancel flag.
bool isCancellationError(const std::exception_ptr& error);
/// What stopped a download, in plain words: a transfer's cause ("No network connection: could not
/// reach huggingface.co"), else the error's own message.
std::string plainDownloadCause(const std::exception_ptr& error);

/// Returns once the final file is in place and verified. Throws DownloadCancelled, or
/// ModelManagerError::downloadFailed after the last attempt (at once when a file cannot be written);
/// a final file of the right size with a wrong digest throws checksumMismatch at once.
void performFileDownload(const FileDownloadContext& context, const FileDownloadRequest& request);

}  // namespace sorvano
