/*
 * Holds the built-in speech and formatter catalogues and builds hub URLs from the base,
 * repository, revision and file path. It also formats byte counts for display and supplies the
 * path-component checks that the catalogue loader uses. downloadURL re-checks the file path before
 * joining it, so even a ModelInfo built in code cannot yield a URL with an unsafe component.
 */
#include "Models/ModelCatalogue.hpp"

#include <QLocale>
#include <QString>

#include <algorithm>
#include <limits>

namespace sorvano {

namespace {

// 16 GiB in bytes is the threshold for defaultFormatterModelIdFor; exactly 16 GiB selects the
// larger model.
constexpr uint64_t kSixteenGiB = 17'179'869'184;

// Trailing slashes are stripped so that a base ending in "/" is joined with exactly one slash
// before the repository.
std::string trimTrailingSlashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

// This dereferences huggingFaceRepo, so callers must first check that it is set, as both callers
// here do.
std::string resolveBase(std::string_view hubBaseURL, const ModelInfo& model) {
    return trimTrailingSlashes(hubBaseURL) + "/" + *model.huggingFaceRepo + "/resolve/" + model.huggingFaceRevision;
}

// ASCII only: slashes, backslashes, spaces, colons and all non-ASCII bytes are rejected.
bool isComponentChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

std::optional<std::string> ModelInfo::checksumsURL(std::string_view hubBaseURL) const {
    if (!huggingFaceRepo) return std::nullopt;
    return resolveBase(hubBaseURL, *this) + "/checksums.json";
}

std::optional<std::string> ModelInfo::downloadURL(const ModelFileInfo& file, std::string_view hubBaseURL) const {
    if (!huggingFaceRepo) return std::nullopt;
    // When set, downloadPath replaces filename in the URL, such as "onnx/model.onnx" for a local
    // "model.onnx", while the local name stays filename.
    const std::string& path = file.downloadPath ? *file.downloadPath : file.filename;
    if (!isSafeRepositoryPath(path)) return std::nullopt;
    return resolveBase(hubBaseURL, *this) + "/" + path;
}

std::string ModelInfo::sizeDescription() const { return formattedByteCount(sizeBytes); }
std::string FormatterModelInfo::sizeDescription() const { return formattedByteCount(sizeBytes); }

std::vector<ModelInfo> defaultModelRegistry() {
    // The hub repository's own file names and digests at a pinned revision. The encoder graph names
    // its weights file "encoder-model.onnx.data", so that name is kept beside it.
    std::vector<ModelFileInfo> parakeetFiles = {
        {"encoder-model.onnx", 41'770'866, "3987bcd28175d829d12888a996a84e8f62a0e374d9ffd640662c1515adc679d3", {}},
        {"encoder-model.onnx.data", 2'435'420'160,
         "4dab7362d4874d85965045b1e41b2d61dd2cc0fb25671a7f6b3dc47bf120cc41", {}},
        {"decoder_joint-model.onnx", 35'792'059, "cbb52a07bd70ab5b67f8439d4b3cd8704b18467b4430bcacb5adabe154b8d191",
         {}},
        {"vocab.txt", 9'384, "ec182b70dd42113aff6c5372c75cac58c952443eb22322f57bbd7f53977d497d", {}},
    };
    // The first entry's 2,512,992,469 bytes equal the sum of its four files. The other entries
    // have no repository or files, so hasDownloadURLs is false for them.
    return {
        {std::string(kDefaultParakeetModelId), "Parakeet TDT 0.6B",
         "High-accuracy English speech recognition model (official ONNX build)", 2'512'992'469,
         "istupakov/parakeet-tdt-0.6b-v2-onnx", "0bbb45a3365852604aef28b538a8f066f4ccaa85", {"English"},
         parakeetFiles, ASREngineType::parakeet},
        {"susurra-large-v3-turbo", "Susurra Large v3 Turbo", "Best accuracy, native punctuation & capitalization",
         1'624'555'275, std::nullopt, "main", {"English", "Multilingual"}, {}, ASREngineType::susurra},
        {"susurra-small", "Susurra Small", "Lightweight with native punctuation", 487'601'967, std::nullopt, "main",
         {"English", "Multilingual"}, {}, ASREngineType::susurra},
        {"susurra-base", "Susurra Base", "Ultra-fast, minimal footprint", 147'951'465, std::nullopt, "main",
         {"English", "Multilingual"}, {}, ASREngineType::susurra},
    };
}

std::vector<FormatterModelInfo> defaultFormatterModelRegistry() {
    return {
        {"qwen3-0.6b-4bit", "Qwen3 0.6B (4-bit)",
         "Fast on-device formatting \u2014 grammar, punctuation, filler removal", 335'000'000,
         "mlx-community/Qwen3-0.6B-4bit"},
        {"qwen3-1.7b-4bit", "Qwen3 1.7B (4-bit)",
         "Higher quality formatting \u2014 better grammar and sentence structure", 968'000'000,
         "mlx-community/Qwen3-1.7B-4bit"},
    };
}

std::string defaultFormatterModelIdFor(uint64_t physicalMemoryBytes) {
    return physicalMemoryBytes >= kSixteenGiB ? "qwen3-1.7b-4bit" : "qwen3-0.6b-4bit";
}

std::string susurraVariantName(std::string_view modelId) {
    // Known ids map explicitly. Any other id has every "susurra-" removed, so "susurra-medium"
    // becomes "medium".
    if (modelId == "susurra-large-v3-turbo") return "large-v3-turbo";
    if (modelId == "susurra-small") return "openai_whisper-small";
    if (modelId == "susurra-base") return "openai_whisper-base";
    std::string variant(modelId);
    const std::string prefix = "susurra-";
    for (size_t at = variant.find(prefix); at != std::string::npos; at = variant.find(prefix, at)) {
        variant.erase(at, prefix.size());
    }
    return variant;
}

std::string formattedByteCount(uint64_t bytes) {
    // Three significant digits in decimal units, as the file manager shows sizes: "4.95 GB", "640 MB".
    double scaled = static_cast<double>(bytes);
    while (scaled >= 1000.0) scaled /= 1000.0;
    // 99.95 and 9.995 are the points where rounding would add a digit. For example, 99.96 with 1
    // decimal would show "100.0", so 0 decimals are used instead.
    int precision = bytes < 1000 ? 0 : scaled >= 99.95 ? 0 : scaled >= 9.995 ? 1 : 2;
    QLocale locale;
    // Past the signed range the locale cannot count; exabytes are the largest unit either way.
    QString text = bytes <= static_cast<uint64_t>(std::numeric_limits<qint64>::max())
                       ? locale.formattedDataSize(static_cast<qint64>(bytes), precision, QLocale::DataSizeSIFormat)
                       : locale.toString(static_cast<double>(bytes) / 1e18, 'f', precision) + QStringLiteral(" EB");
    // Trailing zeros of the fraction are removed: "1.50 GB" becomes "1.5 GB".
    const QString point = locale.decimalPoint();
    int at = text.indexOf(point);
    if (at >= 0) {
        int end = at + static_cast<int>(point.size());
        while (end < text.size() && text[end].isDigit()) ++end;
        int cut = end;
        while (cut > at + static_cast<int>(point.size()) && text[cut - 1] == QLatin1Char('0')) --cut;
        // When every fraction digit was zero, the decimal point goes too, so "2.00 GB" becomes "2
        // GB".
        if (cut == at + static_cast<int>(point.size())) cut = at;
        text.remove(cut, end - cut);
    }
    return text.toStdString();
}

bool isSafePathComponent(std::string_view name) {
    // 255 bytes is the cap. Empty names, "." and ".." are refused before the per-character check.
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    return std::all_of(name.begin(), name.end(), isComponentChar);
}

bool isSafeRepositoryPath(std::string_view path) {
    // Each segment between slashes must pass, so leading, trailing or doubled slashes produce an
    // empty segment and fail. For example, "owner/name" passes, while "/a", "a/" and "a//b" do
    // not.
    if (path.empty()) return false;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        // When no slash remains, npos as the length takes the rest of the path as the final
        // segment.
        if (!isSafePathComponent(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) {
            return false;
        }
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace sorvano
