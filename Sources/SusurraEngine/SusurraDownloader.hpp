#pragma once
// Fetches published Whisper model files from the model hub, verified before they are used.

#include <atomic>
#include <map>
#include <string>

#include "Net/Http.hpp"
#include "Shared/ReportableError.hpp"
#include "SusurraEngine/SusurraModelFiles.hpp"

namespace sorvano {

class SusurraDownloadError : public ReportableError {
public:
    enum class Case { unknownModel, digestMismatch, folderUnusable };

    SusurraDownloadError(Case kind, const std::string& message);
    Case kind() const { return kind_; }

private:
    Case kind_;
};

struct SusurraDownloadSettings {
    /// The hub's address; tests point it at a server of their own.
    std::string hubBaseURL = "https://huggingface.co";
    std::string repository = "ggerganov/whisper.cpp";
    std::string revision = "main";
    /// The files that may be downloaded, with the size and digest each must have.
    std::map<std::string, PublishedModelFile> files = publishedModelFiles();
    /// Raised from another thread to stop a download; what arrived is kept for the next attempt.
    const std::atomic<bool>* cancel = nullptr;
    /// A transfer slower than this has stalled and fails; what arrived is kept.
    net::StallRule stall = net::kDownloadStall;
};

class SusurraDownloader {
public:
    SusurraDownloader() = delete;

    /// Downloads the variant's ggml file into `destinationFolder` (created 0700 when missing) and returns
    /// the folder. The file arrives as "<name>.partial" (0600), resumed when one is already there, never
    /// larger than the published file, and is moved into place only once its size and SHA-256 match; a
    /// file already in place that matches is kept as is. Throws SusurraDownloadError, net::NetError
    /// (transport, stall, HTTP status, an answer larger than the file, cancellation) or WhisperError
    /// (invalid variant name). Blocks: run it on a worker thread.
    static std::string download(const std::string& variant, const std::string& destinationFolder,
                                const SusurraDownloadSettings& settings = {});
};

}  // namespace sorvano
