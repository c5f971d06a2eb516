#pragma once
// The personal dictionary's values: categories, match types, entries, the snapshot and its JSON
// document (the form stored under "sorvano.customVocabulary" and exported as
// "sorvano-personal-dictionary.json").

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Shared/ReportableError.hpp"
#include "Shared/UserDefaults.hpp"

namespace sorvano {

/// Labels and orders entries in lists; plays no part in matching.
enum class PersonalDictionaryCategory { names, technicalTerms, custom };

std::string_view rawValue(PersonalDictionaryCategory category);
std::string_view displayName(PersonalDictionaryCategory category);
std::optional<PersonalDictionaryCategory> personalDictionaryCategoryFromRawValue(std::string_view raw);
const std::array<PersonalDictionaryCategory, 3>& allPersonalDictionaryCategories();

enum class PersonalDictionaryMatchType {
    /// Only where the original is not glued to a letter, digit or underscore.
    wholeWord,
    /// Anywhere, also inside longer words.
    substring,
};

std::string_view rawValue(PersonalDictionaryMatchType matchType);
std::string_view displayName(PersonalDictionaryMatchType matchType);
std::optional<PersonalDictionaryMatchType> personalDictionaryMatchTypeFromRawValue(std::string_view raw);
const std::array<PersonalDictionaryMatchType, 2>& allPersonalDictionaryMatchTypes();

struct PersonalDictionaryEntry {
    /// Upper-case UUID text.
    std::string id;
    std::string original;
    std::string replacement;
    PersonalDictionaryCategory category = PersonalDictionaryCategory::custom;
    /// A disabled entry stays listed but is never applied.
    bool isEnabled = true;
    PersonalDictionaryMatchType matchType = PersonalDictionaryMatchType::wholeWord;

    bool operator==(const PersonalDictionaryEntry&) const = default;
};

using CorrectionMap = std::map<std::string, std::string>;

/// One consistent copy of a dictionary.
struct CustomVocabularySnapshot {
    /// Assigning directly keeps the list as given; the constructors normalise it.
    std::vector<PersonalDictionaryEntry> entries;

    CustomVocabularySnapshot() = default;
    explicit CustomVocabularySnapshot(const std::vector<PersonalDictionaryEntry>& entries);
    /// From the older form of the document: enabled whole-word corrections, always-capitalise words
    /// and substring corrections, each with a new id.
    CustomVocabularySnapshot(const CorrectionMap& corrections, const std::vector<std::string>& alwaysCapitalize,
                             const CorrectionMap& substringCorrections);

    /// The older-form views, computed from the enabled entries; a later entry wins for one original.
    CorrectionMap corrections() const;
    std::vector<std::string> alwaysCapitalize() const;
    CorrectionMap substringCorrections() const;

    bool operator==(const CustomVocabularySnapshot& other) const { return entries == other.entries; }

    /// Trims both texts, drops entries left empty, and keeps the last entry per match type and
    /// lower-cased original (in the position of the first); an entry whose id an earlier one has
    /// (compared ignoring case) gets a new id.
    static std::vector<PersonalDictionaryEntry> normalizedEntries(const std::vector<PersonalDictionaryEntry>& entries);
    /// technicalTerms for text of more than one character that upper-casing leaves unchanged, names
    /// for text that starts with an upper-case letter, custom otherwise.
    static PersonalDictionaryCategory inferredCategory(std::string_view replacement);
    /// A whole-word entry that fixes how a word is written: its non-empty original equals its replacement exactly.
    static bool isAlwaysCapitalizeEntry(const PersonalDictionaryEntry& entry);
};

/// A document that cannot be read or written.
class PersonalDictionaryDocumentError : public ReportableError {
public:
    static PersonalDictionaryDocumentError decodingFailed(const std::string& detail);
    static PersonalDictionaryDocumentError encodingFailed(const std::string& detail);
    /// The dictionary read has no room in the settings file; `reason` is the sentence the store gave.
    static PersonalDictionaryDocumentError noRoom(const std::string& reason);

private:
    using ReportableError::ReportableError;
};

/// A document as read from stored bytes: what could be read, and what had to be skipped.
struct VocabularyDocumentReading {
    CustomVocabularySnapshot snapshot;
    /// One line per element or value that was skipped; empty when the document was read in full.
    std::vector<std::string> problems;
};

/// Reads a whole document, entry by entry: an entry that cannot be read is skipped and listed.
VocabularyDocumentReading readVocabularyDocument(const Bytes& bytes);
/// Reads a whole document or throws PersonalDictionaryDocumentError naming the first problem.
CustomVocabularySnapshot decodeVocabularyDocument(const Bytes& bytes);
/// The document with "entries" and the three older-form views; throws PersonalDictionaryDocumentError
/// when a text is not valid UTF-8.
Bytes encodeVocabularyDocument(const CustomVocabularySnapshot& snapshot);

/// JSON forms. Reading is strict and throws PersonalDictionaryDocumentError.
void to_json(nlohmann::json& json, const PersonalDictionaryEntry& entry);
void to_json(nlohmann::json& json, const CustomVocabularySnapshot& snapshot);
void from_json(const nlohmann::json& json, CustomVocabularySnapshot& snapshot);

}  // namespace sorvano
