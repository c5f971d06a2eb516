#pragma once
// What the model-management suites share: a hub of small files on 127.0.0.1, digests of byte
// strings, an executor the test thread can wait on, and a watch on what leaves a folder.

#include <openssl/evp.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "LoopbackServer.hpp"
#include "Models/ModelCatalogue.hpp"
#include "WaitableExecutor.hpp"
#include "TestSupport.hpp"

namespace sorvano::test {

inline std::string sha256Of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

/// A small tmpfs of its own, for tests of what fills a disk or cannot be written. Mounting needs
/// root: make() gives none elsewhere, and the test says it skipped.
class TmpfsMount {
public:
    static std::unique_ptr<TmpfsMount> make(const std::filesystem::path& where, uint64_t bytes) {
        if (::geteuid() != 0) return nullptr;
        std::filesystem::create_directories(where);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return nullptr;
        return std::unique_ptr<TmpfsMount>(new TmpfsMount(where));
    }
    ~TmpfsMount() { ::umount2(path_.c_str(), MNT_DETACH); }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    const std::filesystem::path& path() const { return path_; }
    /// From now on nothing on it can be written.
    void makeReadOnly() const {
        if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
            throw std::runtime_error("cannot make " + path_.string() + " read-only");
        }
    }
    /// Fills what is left with a file of its own.
    void fill() const {
        std::ofstream filler(path_ / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    uint64_t usedBytes() const {
        struct statvfs info {};
        ::statvfs(path_.c_str(), &info);
        return static_cast<uint64_t>(info.f_blocks - info.f_bfree) * info.f_frsize;
    }

private:
    explicit TmpfsMount(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

/// A latch: a body provider holds the connection open on one until released, and says on another
/// that it got there.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void waitOpen() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

/// What leaves a folder from the watch's start on (a file removed, or renamed or moved away), as the
/// kernel reports it: every event is queued in order, so nothing that happens meanwhile is missed.
class DepartureWatch {
public:
    explicit DepartureWatch(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_DELETE | IN_MOVED_FROM) < 0)
            throw std::runtime_error("cannot watch " + folder.string());
    }
    ~DepartureWatch() { ::close(fd_); }
    DepartureWatch(const DepartureWatch&) = delete;
    DepartureWatch& operator=(const DepartureWatch&) = delete;

    /// The names that left the folder so far, in order.
    std::vector<std::string> departed() {
        alignas(struct inotify_event) char events[4096];
        for (ssize_t n; (n = ::read(fd_, events, sizeof events)) > 0;) {
            for (const char* at = events; at < events + n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(at);
                if (event->len > 0) names_.emplace_back(event->name);
                at += sizeof(struct inotify_event) + event->len;
            }
        }
        return names_;
    }

private:
    int fd_;
    std::vector<std::string> names_;
};

/// A model of the given files in repository "acme/<id>" at revision "r1"; each file's digest is
/// listed unless `listDigests` is false.
inline ModelInfo hubModel(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files,
                          bool listDigests = true) {
    ModelInfo model;
    model.id = id;
    model.name = id;
    model.huggingFaceRepo = "acme/" + id;
    model.huggingFaceRevision = "r1";
    model.engineType = ASREngineType::parakeet;
    for (const auto& [name, body] : files) {
        ModelFileInfo file{name, body.size(), std::nullopt, std::nullopt};
        if (listDigests) file.sha256 = sha256Of(body);
        model.fileInfos.push_back(file);
        model.sizeBytes += body.size();
    }
    return model;
}

/// The path a file of hubModel() is served at.
inline std::string hubPath(const ModelInfo& model, const std::string& file) {
    return "/" + *model.huggingFaceRepo + "/resolve/" + model.huggingFaceRevision + "/" + file;
}

}  // namespace sorvano::test
