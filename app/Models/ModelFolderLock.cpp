#include "Models/ModelFolderLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "Shared/Files.hpp"

namespace sorvano {

namespace fs = std::filesystem;

namespace {

struct UseWords {
    const char* noun;  // "a download of big is under way"
    const char* verb;  // "Cannot download big: ..."
};

UseWords wordsFor(ModelFolderUse use) {
    switch (use) {
        case ModelFolderUse::download: return {"download", "download"};
        case ModelFolderUse::deletion: return {"deletion", "delete"};
        case ModelFolderUse::repair: return {"repair", "repair"};
    }
    return {"use", "use"};
}

/// Whether the words are in the file. They are only for whoever meets the lock held: the lock holds
/// without them.
bool writeHolder(int descriptor, const std::string& words) {
    return ::ftruncate(descriptor, 0) == 0 &&
           ::pwrite(descriptor, words.data(), words.size(), 0) == static_cast<ssize_t>(words.size());
}

}  // namespace

fs::path ModelFolderLock::lockPath(const fs::path& modelsDirectory, const std::string& modelId) {
    return modelsDirectory / ("." + modelId + ".lock");
}

ModelFolderLock::ModelFolderLock(const fs::path& modelsDirectory, const std::string& modelId, ModelFolderUse use)
    : modelId_(modelId), use_(use) {
    const fs::path path = lockPath(modelsDirectory, modelId);
    try {
        descriptor_ = openRegularFile(path, O_RDWR | O_CREAT, LinkAtEnd::refuse);
    } catch (const FileOpenError& error) {
        const int code = error.systemError();
        if (code == ENOENT || code == EROFS || code == EACCES || code == EPERM) return;
        throw std::runtime_error("Cannot use the lock file " + path.string() + ": " + error.what());
    }
}

ModelFolderLock::ModelFolderLock(ModelFolderLock&& other) noexcept
    : modelId_(std::move(other.modelId_)),
      use_(other.use_),
      descriptor_(std::exchange(other.descriptor_, -1)),
      held_(std::exchange(other.held_, false)) {}

ModelFolderLock::~ModelFolderLock() {
    if (descriptor_ < 0) return;
    // Nobody is named once the holder is gone; closing the file lets go of the lock.
    if (held_) writeHolder(descriptor_, "");
    ::close(descriptor_);
}

bool ModelFolderLock::tryAcquire() {
    if (held_) return true;
    if (descriptor_ < 0) return held_ = true;
    while (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        // A file system that keeps no locks has nothing to take, as a read-only one.
        if (errno != EINTR) return held_ = true;
    }
    writeHolder(descriptor_, std::to_string(::getpid()) + " " + wordsFor(use_).noun + "\n");
    return held_ = true;
}

std::string ModelFolderLock::describeHolder() const {
    char text[64] = {};
    const ssize_t length = descriptor_ < 0 ? -1 : ::pread(descriptor_, text, sizeof text - 1, 0);
    std::istringstream words(std::string(text, length > 0 ? static_cast<size_t>(length) : 0));
    long process = 0;
    std::string activity;
    if (!(words >> process >> activity) || process <= 0)
        return "another process is using the folder of " + modelId_;
    return std::string(activity == wordsFor(use_).noun ? "another " : "a ") + activity + " of " + modelId_ +
           " is under way (process " + std::to_string(process) + ")";
}

std::string ModelFolderLock::refusal() const {
    return std::string("Cannot ") + wordsFor(use_).verb + " " + modelId_ + ": " + describeHolder() + ".";
}

}  // namespace sorvano
