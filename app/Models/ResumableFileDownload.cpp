#include "Models/ResumableFileDownload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Models/ModelManagerError.hpp"
#include "Net/Http.hpp"
#include "Net/NetError.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {

namespace fs = std::filesystem;

namespace {

constexpr long kChunkTimeoutSeconds = 120;

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

[[noreturn]] void throwFileError(const fs::path& path, int error) {
    throw net::NetError("fileFailed", "Cannot write " + path.filename().string() + ": " + std::strerror(error));
}

/// Appends the chunk to the partial file in blocks (memory stays at one block), or puts it in the
/// partial file's place. Returns the partial file's size. A failed write keeps what the partial
/// file held and reports the system's reason.
uint64_t appendTempFile(const fs::path& chunk, const fs::path& partial, bool replaceExisting) {
    struct RemoveChunk {
        const fs::path& path;
        ~RemoveChunk() { removeQuietly(path); }
    } removeChunk{chunk};

    std::error_code ec;
    if (replaceExisting || !fs::exists(partial, ec)) {
        if (replaceExisting) removeQuietly(partial);
        fs::rename(chunk, partial);
        return fileSize(partial).value_or(0);
    }
    int in = ::open(chunk.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw net::NetError("fileFailed", "Cannot read " + chunk.filename().string() + ": " + std::strerror(errno));
    // Positioned at the end rather than opened for appending, which the kernel copy refuses.
    int out = ::open(partial.c_str(), O_WRONLY | O_CLOEXEC);
    if (out >= 0 && ::lseek(out, 0, SEEK_END) < 0) {
        int error = errno;
        ::close(out);
        ::close(in);
        throwFileError(partial, error);
    }
    if (out < 0) {
        int error = errno;
        ::close(in);
        throwFileError(partial, error);
    }
    int failure = 0;
    // In the kernel where the file system allows it; otherwise through one 1 MiB block.
    bool copied = false;
    while (failure == 0) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) {
            copied = true;
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (!copied && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
        failure = errno;
    }
    std::vector<char> block(failure == 0 ? 1 << 20 : 0);
    while (failure == 0) {
        ssize_t got = ::read(in, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            failure = errno;
            break;
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got && failure == 0;) {
            ssize_t n = ::write(out, block.data() + done, static_cast<size_t>(got - done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failure = errno;
            else done += n;
        }
    }
    ::close(in);
    // The close is where a delayed write error shows up; it is not a success to ignore.
    if (::close(out) != 0 && failure == 0) failure = errno;
    if (failure != 0) throwFileError(partial, failure);
    return fileSize(partial).value_or(0);
}

void checkCancelled(const FileDownloadContext& context, const std::string& modelId) {
    if (context.stop.stop_requested() || context.sessions.isCancelled(modelId)) throw DownloadCancelled();
}

void resumeRangeDownload(const FileDownloadContext& context, const FileDownloadRequest& request,
                         const fs::path& partial, const DownloadSessions::Session& session) {
    const uint64_t size = request.fileInfo.sizeBytes;
    uint64_t offset = fileSize(partial).value_or(0);
    if (offset >= size) return;
    const fs::path chunk = fs::path(partial.string() + ".chunk");
    net::TransferOptions options;
    options.cancel = session.get();
    options.totalTimeoutSeconds = kChunkTimeoutSeconds;
    const uint64_t chunkBytes = std::max<uint64_t>(context.chunkBytes, 1);
    while (true) {
        checkCancelled(context, request.modelId);
        uint64_t last = std::min(size - 1, offset + chunkBytes - 1);
        net::RangeResponse response;
        try {
            response = net::downloadRange(request.downloadURL, static_cast<int64_t>(offset), static_cast<int64_t>(last),
                                          chunk, options);
        } catch (...) {
            removeQuietly(chunk);
            throw;
        }
        bool whole = response.statusCode == 200 && offset == 0;
        const std::string host = net::displayHost(request.downloadURL);
        if (response.statusCode != 206 && !whole) {
            removeQuietly(chunk);
            throw net::NetError("httpStatus", "unexpected status " + std::to_string(response.statusCode),
                                response.statusCode, net::describeHTTPStatus(host, response.statusCode));
        }
        // A range that does not continue the partial file would corrupt it; one that adds nothing
        // would be asked for again forever.
        if (response.statusCode == 206 && response.contentRangeStart != static_cast<int64_t>(offset)) {
            removeQuietly(chunk);
            throw net::NetError("transportFailed",
                                "the server sent a range that does not start at byte " + std::to_string(offset), 0,
                                host + " sent a part of the file that does not continue it");
        }
        if (response.bodyBytes == 0) {
            removeQuietly(chunk);
            throw net::NetError("transportFailed",
                                "empty response for bytes " + std::to_string(offset) + "-" + std::to_string(last), 0,
                                host + " sent nothing for bytes " + std::to_string(offset) + "-" + std::to_string(last));
        }
        uint64_t newSize = appendTempFile(chunk, partial, response.statusCode == 200);
        context.publishProgress(modelProgress(request.baseProgress, request.fileFraction, newSize, size));
        if (newSize >= size) return;
        offset = newSize;
    }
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

void performFileDownload(const FileDownloadContext& context, const FileDownloadRequest& request, int attempt) {
    const ModelFileInfo& info = request.fileInfo;
    const fs::path finalPath = request.destDir / info.filename;
    const fs::path partial = fs::path(finalPath.string() + ".partial");
    const std::string key = DownloadSessions::sessionKey(request.modelId, info.filename);
    auto publish = [&](uint64_t bytes, uint64_t total) {
        context.publishProgress(modelProgress(request.baseProgress, request.fileFraction, bytes, total));
    };

    std::error_code ec;
    if (fs::exists(finalPath, ec)) {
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
    std::stop_callback stopTransfer(context.stop, [session] { session->store(true); });
    std::exception_ptr failure;
    try {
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
        removeQuietly(finalPath);
        fs::rename(partial, finalPath);
        context.integrity.repairParakeetDecoderIfNeeded(request.modelId, info, finalPath);
        context.sessions.remove(key, session);
        return;
    } catch (...) {
        failure = std::current_exception();
    }

    if (isCancellationError(failure) || context.sessions.isCancelled(request.modelId) ||
        context.stop.stop_requested()) {
        context.sessions.remove(key, session);
        throw DownloadCancelled();
    }
    std::string reason = describe(failure);
    if (attempt < kMaxDownloadAttempts) {
        Log::warning("ModelManager", "Attempt " + std::to_string(attempt) + " for " + request.modelId + "/" +
                                         info.filename + " failed: " + reason);
        struct RemoveSession {
            const FileDownloadContext& context;
            const std::string& key;
            const DownloadSessions::Session& session;
            ~RemoveSession() { context.sessions.remove(key, session); }
        } removeSession{context, key, session};
        context.pause(std::chrono::seconds(1 << attempt), context.stop);
        if (context.stop.stop_requested()) throw DownloadCancelled();
        performFileDownload(context, request, attempt + 1);
        return;
    }
    context.sessions.remove(key, session);
    Log::warning("ModelManager", "Attempt " + std::to_string(attempt) + " for " + request.modelId + "/" +
                                     info.filename + " failed: " + reason);
    throw ModelManagerError::downloadFailed(request.modelId + "/" + info.filename, plainDownloadCause(failure));
}

}  // namespace sorvano
