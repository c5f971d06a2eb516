#pragma once
// One download, deletion or repair of a model's folder at a time, across threads and processes: the
// setup window, the settings window and sorvano-models may all reach for the same model, and two
// downloads writing one partial file and renaming it into place undo each other's work.
//
// The lock is an flock() on ".<model id>.lock" in the models folder, beside the model's folder rather
// than in it: a deletion removes the model's folder, and a lock file removed while held would let the
// next comer lock a new file of the same name. The kernel lets go of the lock when its holder ends,
// however it ends, so no lock outlives its download. The holder writes its process id and what it does
// into the file, so that whoever meets the lock held can say for what it waits.

#include <filesystem>
#include <string>

namespace sorvano {

enum class ModelFolderUse { download, deletion, repair };

class ModelFolderLock {
public:
    /// Opens the model's lock file, creating it 0600; `modelId` is one plain path component. A link, a
    /// named pipe or anything but a regular file in its place is never opened through: throws
    /// std::runtime_error saying what is there. In a models folder that takes no new file (missing,
    /// read-only, another user's) there is no lock to take, and none is needed: nothing can be
    /// downloaded into it either.
    ModelFolderLock(const std::filesystem::path& modelsDirectory, const std::string& modelId, ModelFolderUse use);
    ~ModelFolderLock();
    ModelFolderLock(ModelFolderLock&& other) noexcept;
    ModelFolderLock(const ModelFolderLock&) = delete;
    ModelFolderLock& operator=(const ModelFolderLock&) = delete;
    ModelFolderLock& operator=(ModelFolderLock&&) = delete;

    static std::filesystem::path lockPath(const std::filesystem::path& modelsDirectory, const std::string& modelId);

    /// Takes the lock when nobody holds it, and says so in the file; never waits.
    bool tryAcquire();

    /// Who holds the lock, in words, as its holder wrote itself in: "another download of big is under
    /// way (process 4242)", "a deletion of big is under way (process 4242)"; "another process is using
    /// the folder of big" before the holder has written.
    std::string describeHolder() const;
    /// What this lock was for, refused because another holds it: "Cannot delete big: a download of big
    /// is under way (process 4242)."
    std::string refusal() const;

private:
    std::string modelId_;
    ModelFolderUse use_;
    int descriptor_ = -1;
    bool held_ = false;
};

}  // namespace sorvano
