/*
 * Turns a variant into its ggml file name, looks up the size and digest that file must have, and
 * returns at once when a matching regular file is already in the folder. Otherwise it downloads to
 * a ".partial" file beside the target and checks it against the same size and SHA-256. Only after
 * that check does it rename the partial file over the target, so the target name never holds an
 * unverified file. Its own failures become SusurraDownloadError cases, and errors from the network
 * layer pass through unchanged.
 */
#include "SusurraEngine/SusurraDownloader.hpp"

#include <filesystem>

#include "Net/Http.hpp"
#include "Net/Sha256.hpp"
#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {

namespace fs = std::filesystem;

namespace {

// Gives each error case the name passed to ReportableError; the return after the switch covers a
// value outside the three enumerators.
const char* caseName(SusurraDownloadError::Case kind) {
    switch (kind) {
        case SusurraDownloadError::Case::unknownModel: return "unknownModel";
        case SusurraDownloadError::Case::digestMismatch: return "digestMismatch";
        case SusurraDownloadError::Case::folderUnusable: return "folderUnusable";
    }
    return "unknown";
}

/// Whether the file is the published one. Only a regular file counts: a link, a pipe or a device in
/// its place is neither read nor taken, and a verified download replaces it.
bool matches(const fs::path& file, const PublishedModelFile& expected) {
    std::error_code ec;
    // symlink_status does not follow a link, so a link to a matching file elsewhere is refused; on
    // an error the status is not a regular file either.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
    auto size = fs::file_size(file, ec);
    // The size is checked first, so a file of the wrong size is refused without being read for
    // hashing.
    if (ec || static_cast<int64_t>(size) != expected.size) return false;
    return net::sha256OfFile(file) == expected.sha256;
}

std::string trimTrailingSlashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

SusurraDownloadError::SusurraDownloadError(Case kind, const std::string& message)
    : ReportableError("SusurraDownloadError", caseName(kind), message), kind_(kind) {}

std::string SusurraDownloader::download(const std::string& variant, const std::string& destinationFolder,
                                        const SusurraDownloadSettings& settings) {
    // Throws WhisperError for an invalid name before any lookup, so a name like "../x" never
    // reaches a path; a valid name without compiled-in digests is refused as unknownModel.
    const std::string fileName = ggmlFileName(variant);
    auto published = settings.files.find(fileName);
    if (published == settings.files.end()) {
        throw SusurraDownloadError(SusurraDownloadError::Case::unknownModel,
                                   "No verified download is known for the Whisper model \"" + variant + "\".");
    }
    const PublishedModelFile& expected = published->second;

    fs::path folder(destinationFolder);
    std::error_code ec;
    try {
        ensurePrivateDirectory(folder);
    } catch (const fs::filesystem_error& error) {
        throw SusurraDownloadError(SusurraDownloadError::Case::folderUnusable,
                                   "Cannot create the model folder " + error.path1().string() + ": " +
                                       error.code().message() + ".");
    }
    const fs::path target = folder / fileName;
    // A matching target is returned without touching any .partial file left beside it.
    if (matches(target, expected)) {
        return folder.string();
    }

    // The name is fixed for each file, so a call after a cancel or stall finds the bytes that
    // already arrived and can resume.
    const fs::path partial = folder / (fileName + ".partial");
    const std::string url = trimTrailingSlashes(settings.hubBaseURL) + "/" + settings.repository + "/resolve/" +
                            settings.revision + "/" + fileName;
    net::TransferOptions options;
    options.cancel = settings.cancel;
    options.stall = settings.stall;
    Log::info("SusurraDownloader", "Downloading " + fileName + " from " + net::displayURL(url));
    // Passing the published size lets the transfer refuse an answer larger than the file.
    net::downloadToFile(url, partial, options, expected.size);

    if (!matches(partial, expected)) {
        // A partial file that fails the check is removed, so the next attempt starts over instead
        // of resuming bad bytes; a failure to remove it is ignored.
        fs::remove(partial, ec);
        throw SusurraDownloadError(SusurraDownloadError::Case::digestMismatch,
                                   "The downloaded " + fileName +
                                       " does not match its published size and SHA-256 digest; it was deleted.");
    }
    // The rename replaces a non-matching file at the target in one step, so the target is either
    // the old file or the verified one.
    fs::rename(partial, target, ec);
    if (ec) {
        throw SusurraDownloadError(SusurraDownloadError::Case::folderUnusable,
                                   "Cannot move " + fileName + " into " + folder.string() + ": " + ec.message());
    }
    Log::info("SusurraDownloader", "Downloaded and verified " + fileName);
    return folder.string();
}

}  // namespace sorvano
