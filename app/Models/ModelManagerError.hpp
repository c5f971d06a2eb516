#pragma once
// The failures of model management, each with the sentence the views show.

#include <cstdint>
#include <exception>
#include <string>

#include "Shared/ReportableError.hpp"

namespace sorvano {

class ModelManagerError : public ReportableError {
public:
    enum class Case {
        modelNotFound,
        noDownloadURL,
        missingChecksumManifest,
        invalidChecksumManifest,
        missingChecksum,
        downloadFailed,
        checksumMismatch,
        invalidFileSize,
        modelRepairFailed,
        insufficientDiskSpace,
        modelInUse,
    };

    static ModelManagerError modelNotFound(const std::string& id);
    static ModelManagerError noDownloadURL(const std::string& text);
    static ModelManagerError missingChecksumManifest(const std::string& id);
    static ModelManagerError invalidChecksumManifest(const std::string& id);
    static ModelManagerError missingChecksum(const std::string& text);
    /// Leads with the cause, in plain words, then names the file ("<model id>/<file name>").
    static ModelManagerError downloadFailed(const std::string& file, const std::string& cause);
    static ModelManagerError checksumMismatch(const std::string& detail);
    static ModelManagerError invalidFileSize(const std::string& text, uint64_t expected, uint64_t actual);
    static ModelManagerError modelRepairFailed(const std::string& reason);
    static ModelManagerError insufficientDiskSpace(uint64_t required, uint64_t available);
    /// The sentence as given: what was refused, and which download, deletion or repair of the model
    /// is under way.
    static ModelManagerError modelInUse(const std::string& sentence);

    Case kind() const { return kind_; }

private:
    ModelManagerError(Case kind, const std::string& message);
    Case kind_;
};

/// A download that the user cancelled. Never a ModelManagerError: the views show no failure for it.
class DownloadCancelled : public std::exception {
public:
    enum class Stage { fetching, waiting };
    explicit DownloadCancelled(Stage stage = Stage::fetching) : stage_(stage) {}
    const char* what() const noexcept override { return "The download was cancelled."; }
    /// Whether it ended before it began, while another download of the model held it off: then it
    /// fetched nothing, and there is nothing of its own for a later download to resume.
    bool whileWaiting() const { return stage_ == Stage::waiting; }

private:
    Stage stage_;
};

}  // namespace sorvano
