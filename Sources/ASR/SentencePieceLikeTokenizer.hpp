#pragma once
// The vocabulary of the Parakeet model: token id i is the i-th word piece; pieces that begin a new
// word start with the mark U+2581.

#include <cstdint>
#include <string>
#include <vector>

#include "Shared/ReportableError.hpp"

namespace sorvano {

/// A vocabulary file that cannot be read or does not hold a vocabulary.
class VocabularyError : public ReportableError {
public:
    enum class Kind { unreadable, invalidFormat };
    VocabularyError(Kind kind, const std::string& message);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

/// Reads a vocabulary file: a JSON array of strings (position = token id), or "piece id" lines with
/// the blank as the last line (that line is not a piece). Throws VocabularyError.
std::vector<std::string> loadVocabularyFile(const std::string& path);

class SentencePieceLikeTokenizer final {
public:
    explicit SentencePieceLikeTokenizer(std::vector<std::string> vocabulary);
    /// Throws VocabularyError.
    static SentencePieceLikeTokenizer fromFile(const std::string& vocabularyPath);

    const std::vector<std::string>& vocabulary() const { return vocabulary_; }
    int64_t size() const { return static_cast<int64_t>(vocabulary_.size()); }

    /// Joins the pieces into text: unknown ids and "<unk>" are dropped, a word mark becomes a space
    /// (none at the start), runs of white space become one space and the ends are trimmed.
    std::string decode(const std::vector<int64_t>& tokenIDs) const;

private:
    std::vector<std::string> vocabulary_;
};

}  // namespace sorvano
