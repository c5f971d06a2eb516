#include "Models/ResumableFileDownload.hpp"

#include <algorithm>
#include <stdexcept>

#include "Models/ModelManagerError.hpp"
#include "Net/Http.hpp"
#include "Net/NetError.hpp"
#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {

namespace fs = std::filesystem;

namespace {

/// The file cannot be put in place on this disk; trying again at once would fail the same way.
class LocalFileFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

bool isLocalFileFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const LocalFileFailure&) {
        return true;
    } catch (const net::NetError& netError) {
        return netError.isLocalFileFailure();
    } catch (...) {
        return false;
    }
}

void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void checkCancelled(const FileDownloadContext& context, const std::string& modelId) {
    if (context.stop.stop_requested() || context.sessions.isCancelled(modelId)) throw DownloadCancelled();
}

void resumeRangeDownload(const FileDownloadContext& context, const FileDownloadRequest& request,
                         const fs::path& partial, const DownloadSessions::Session& session) {
    const uint64_t size = request.fileInfo.sizeBytes;
    uint64_t offset = fileSize(partial).value_or(0);
    if (offset >= size) return;
    net::TransferOptions options;
    options.cancel = session.get();
    options.stall = context.stall;
    const uint64_t chunkBytes = std::max<uint64_t>(context.chunkBytes, 1);
    while (true) {
        checkCancelled(context, request.modelId);
        uint64_t last = std::min(size - 1, offset + chunkBytes - 1);
        net::RangeResponse response =
            net::downloadRange(request.downloadURL, static_cast<int64_t>(offset), static_cast<int64_t>(last),
                               static_cast<int64_t>(size), partial, options);
        bool whole = response.statusCode == 200 && offset == 0;
        const std::string host = net::displayHost(request.downloadURL);
        if (response.statusCode != 206 && !whole) {
            throw net::NetError("httpStatus", "unexpected status " + std::to_string(response.statusCode),
                                response.statusCode, net::describeHTTPStatus(host, response.statusCode));
        }
        // A range that does not continue the partial file would corrupt it; one that adds nothing
        // would be asked for again forever.
        if (response.statusCode == 206 && response.contentRangeStart != static_cast<int64_t>(offset)) {
            throw net::NetError("transportFailed",
                                "the server sent a range that does not start at byte " + std::to_string(offset), 0,
                                host + " sent a part of the file that does not continue it");
        }
        if (whole && response.overran) {
            throw net::NetError("tooLarge", "the server sent more than the file's " + std::to_string(size) + " bytes",
                                0, host + " sent more than the file's " + std::to_string(size) + " bytes");
        }
        if (response.bodyBytes == 0) {
            throw net::NetError("transportFailed",
                                "empty response for bytes " + std::to_string(offset) + "-" + std::to_string(last), 0,
                                host + " sent nothing for bytes " + std::to_string(offset) + "-" + std::to_string(last));
        }
        uint64_t newSize = fileSize(partial).value_or(0);
        context.publishProgress(modelProgress(request.baseProgress, request.fileFraction, newSize, size));
        if (newSize >= size) return;
        offset = newSize;
    }
}

/// One attempt: the rest of the file into the partial file, then checked and moved into place.
void fetchAndInstall(const FileDownloadContext& context, const FileDownloadRequest& request, const fs::path& partial,
                     const fs::path& finalPath, const DownloadSessions::Session& session) {
    const ModelFileInfo& info = request.fileInfo;
    resumeRangeDownload(context, request, partial, session);
    uint64_t size = fileSize(partial).value_or(0);
    if (size != info.sizeBytes) {
        throw ModelManagerError::invalidFileSize(request.modelId + "/" + info.filename, info.sizeBytes, size);
    }
    try {
        verifyChecksum(partial, request.expectedChecksum);
    } catch (const ModelManagerError&) {
        // Complete but wrong: fetching it again is the only way forward.
        removeQuietly(partial);
        throw;
    }
    // The rename alone replaces what is at the final path (a link itself, not what it points to): a
    // final file once there is never missing, not even when the rename fails.
    std::error_code ec;
    fs::rename(partial, finalPath, ec);
    if (ec) throw LocalFileFailure("cannot move " + partial.string() + " into place: " + ec.message());
    context.integrity.repairParakeetDecoderIfNeeded(request.modelId, info, finalPath);
}

}  // namespace

bool isCancellationError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DownloadCancelled&) {
        return true;
    } catch (const net::NetError& netError) {
        return netError.isCancelled();
    } catch (...) {
        return false;
    }
}

std::string plainDownloadCause(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const net::NetError& netError) {
        return netError.cause();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

double modelProgress(double baseProgress, double fileFraction, uint64_t fileBytes, uint64_t totalFileBytes) {
    double inner = totalFileBytes == 0
                       ? 0.0
                       : std::min(static_cast<double>(fileBytes) / static_cast<double>(totalFileBytes), 1.0);
    return std::clamp(baseProgress + fileFraction * inner, 0.0, 1.0);
}

void performFileDownload(const FileDownloadContext& context, const FileDownloadRequest& request) {
    const ModelFileInfo& info = request.fileInfo;
    const fs::path finalPath = request.destDir / info.filename;
    const fs::path partial = fs::path(finalPath.string() + ".partial");
    const std::string key = DownloadSessions::sessionKey(request.modelId, info.filename);
    const std::string name = request.modelId + "/" + info.filename;
    auto publish = [&](uint64_t bytes, uint64_t total) {
        context.publishProgress(modelProgress(request.baseProgress, request.fileFraction, bytes, total));
    };

    // Only a regular file is taken for what was fetched before: a link, a pipe or a device in its
    // place is replaced, by a rename, once the file is here.
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(finalPath, ec))) {
        // Errors here are the file's own fault, not the network's: no retry.
        if (context.integrity.isPatchedParakeetDecoder(finalPath, request.modelId, info)) {
            publish(info.sizeBytes, info.sizeBytes);
            return;
        }
        auto size = fileSize(finalPath);
        if (size && *size == info.sizeBytes) {
            verifyChecksum(finalPath, request.expectedChecksum);
            publish(*size, *size);
            return;
        }
    }
    // Nothing is written through a link, or into a pipe or a device, in place of the partial file.
    if (auto why = whyNotRegularFile(partial)) {
        const std::string cause = "Cannot write " + partial.string() + ": " + *why;
        Log::warning("ModelManager", "Download of " + name + " refused: " + cause);
        throw ModelManagerError::downloadFailed(name, cause);
    }
    // Earlier versions fetched each range into a file of its own beside the partial file.
    removeQuietly(fs::path(partial.string() + ".chunk"));

    int failuresInARow = 0;
    while (true) {
        uint64_t offset = 0;
        if (auto size = fileSize(partial)) {
            if (*size > info.sizeBytes) {
                removeQuietly(partial);
            } else {
                offset = *size;
            }
        }
        publish(offset, info.sizeBytes);

        auto session = std::make_shared<std::atomic<bool>>(false);
        context.sessions.store(key, session);
        std::exception_ptr failure;
        {
            std::stop_callback stopTransfer(context.stop, [session] { session->store(true); });
            try {
                fetchAndInstall(context, request, partial, finalPath, session);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        context.sessions.remove(key, session);
        if (!failure) return;

        if (isCancellationError(failure) || context.sessions.isCancelled(request.modelId) ||
            context.stop.stop_requested()) {
            throw DownloadCancelled();
        }
        const std::string reason = describe(failure);
        // A link that drops now and then still finishes, as long as each attempt gets somewhere.
        uint64_t reached = fileSize(partial).value_or(0);
        if (reached >= offset + static_cast<uint64_t>(std::max<int64_t>(context.stall.bytes, 1))) failuresInARow = 0;
        if (isLocalFileFailure(failure) || ++failuresInARow >= kMaxDownloadAttempts) {
            Log::warning("ModelManager", "Download of " + name + " failed: " + reason);
            throw ModelManagerError::downloadFailed(name, plainDownloadCause(failure));
        }
        Log::warning("ModelManager", "Attempt for " + name + " failed (" + std::to_string(failuresInARow) +
                                         " in a row): " + reason);
        context.pause(std::chrono::seconds(1 << failuresInARow), context.stop);
        checkCancelled(context, request.modelId);
    }
}

}  // namespace sorvano
