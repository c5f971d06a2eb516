#pragma once
// The personal dictionary: the user's corrections of recognised text, kept as one JSON document
// under a user-defaults key ("sorvano.customVocabulary" in the application) and applied to every
// transcript.
//
// Share one store per key: see StoredDocument.hpp for the contract (sharedStore<CustomVocabularyStore>).
// All operations may be called from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PostProcessing/PersonalDictionary.hpp"
#include "PostProcessing/StoredDocument.hpp"
#include "Shared/UserDefaults.hpp"

namespace sorvano {

class CustomVocabularyStore final {
public:
    static constexpr const char* defaultKey = "sorvano.customVocabulary";

    /// Reads the stored document once; a document that is missing or cannot be read gives an empty
    /// dictionary (entries that cannot be read are skipped). Never writes.
    CustomVocabularyStore(UserDefaults& userDefaults, std::string key);
    ~CustomVocabularyStore();
    CustomVocabularyStore(const CustomVocabularyStore&) = delete;
    CustomVocabularyStore& operator=(const CustomVocabularyStore&) = delete;

    CustomVocabularySnapshot snapshot() const;
    /// Custom entries first, then names, then technical terms; each alphabetically by original, ignoring case.
    std::vector<PersonalDictionaryEntry> allEntries() const;

    /// Every change below is stored at once, rewriting the whole document, and leaves the dictionary
    /// as the next launch reads it back: texts trimmed, one entry per match type and original
    /// (ignoring case; a later one takes an earlier one's place) and one entry per id.
    ///
    /// Kept in a settings file of limited size, the dictionary may fill its share of it
    /// (kPersonalDictionaryShare): a change that would grow it past that changes nothing, and the
    /// changes that can grow it return why (a sentence for the user); nothing when stored.
    std::optional<std::string> setSnapshot(const CustomVocabularySnapshot& snapshot);
    /// Replaces the entry with the same id, else the entry of the same match type whose original is
    /// equal ignoring case, else appends; any other entry of that match type and original goes.
    /// Texts are trimmed; an empty one changes nothing.
    std::optional<std::string> upsertEntry(const PersonalDictionaryEntry& entry);

    struct SaveResult {
        /// The entry as stored (trimmed); absent when it was not.
        std::optional<PersonalDictionaryEntry> saved;
        /// The entry in the way when the save was refused.
        std::optional<PersonalDictionaryEntry> conflicting;
        /// Why the save was refused when the dictionary has no room for it.
        std::optional<std::string> noRoom;
    };
    /// What the settings window stores: adds the entry, or replaces the one with its id, but never
    /// another entry. Refused, changing nothing, when another entry of the same match type has the
    /// same original ignoring case; an empty text stores nothing.
    SaveResult saveEntry(const PersonalDictionaryEntry& entry);
    void removeEntry(const std::string& id);
    /// Nothing happens, and nothing is stored, when no entry has that id.
    std::optional<std::string> setEntryEnabled(const std::string& id, bool isEnabled);
    /// Whether any entry (enabled or not) of the match type has the original and, when given, the
    /// replacement, both compared ignoring case.
    bool containsEntry(const std::string& original, const std::optional<std::string>& replacement,
                       PersonalDictionaryMatchType matchType) const;

    /// Changes in the terms of the older form of the document.
    std::optional<std::string> upsertCorrection(const std::string& from, const std::string& to, bool substring);
    void removeCorrection(const std::string& original, bool substring);
    std::optional<std::string> setAlwaysCapitalize(const std::vector<std::string>& words);

    /// Applies the enabled entries (merged with a profile's overrides when given): whole-word entries
    /// first, then substring entries, each group longest original first.
    std::string apply(const std::string& text, const CustomVocabularySnapshot* profileOverrides = nullptr) const;
    /// "Personal dictionary (preserve these terms): a -> b; ..." with at most max(maxEntries, 1)
    /// entries, longest original first; absent when no entry is enabled.
    std::optional<std::string> formatterHints(int64_t maxEntries,
                                              const CustomVocabularySnapshot* profileOverrides = nullptr) const;

    /// The document's bytes; throws PersonalDictionaryDocumentError when encoding fails.
    Bytes exportJSON() const;
    /// Replaces the whole dictionary; throws PersonalDictionaryDocumentError, and changes nothing,
    /// when the bytes are not a complete, valid document or the dictionary has no room for it.
    void importJSON(const Bytes& bytes);

private:
    struct CompiledSearch;
    using PatternCache = std::map<std::string, std::shared_ptr<const CompiledSearch>>;

    template <class Change>
    std::optional<std::string> change(Change&& change);
    void loadLocked();
    std::vector<PersonalDictionaryEntry> enabledEntries(const CustomVocabularySnapshot* profileOverrides) const;
    /// The cached search for an original; with `compile`, its pattern is compiled first when missing.
    std::shared_ptr<const CompiledSearch> compiledSearch(const std::string& search, PersonalDictionaryMatchType matchType,
                                                         bool compile) const;

    mutable StoredDocument document_;
    // Guarded by document_.lock().
    CustomVocabularySnapshot snapshotCache_;
    mutable PatternCache wholeWordPatterns_;
    mutable PatternCache substringPatterns_;
};

}  // namespace sorvano
