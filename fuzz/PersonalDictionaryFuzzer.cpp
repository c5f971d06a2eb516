// Personal dictionary documents, as stored (read leniently, entry by entry) and as imported (read
// strictly). A stored document gives a dictionary whose application stays within the growth bound on
// text made of its own originals and which, once changed, is what the next launch reads; an imported
// one is written back as a document that imports again to the same dictionary.

#include "FuzzSupport.hpp"
#include "PostProcessing/CustomVocabularyStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace sorvano;
    fuzz::quietLog();
    const Bytes bytes(data, data + size);

    InMemoryUserDefaults defaults;
    defaults.set(CustomVocabularyStore::defaultKey, bytes);
    CustomVocabularyStore stored(defaults, CustomVocabularyStore::defaultKey);
    std::string text = "Hello world, this is a test.";
    size_t used = 0;
    for (const PersonalDictionaryEntry& entry : stored.snapshot().entries) {
        if (++used > 64) break;
        text += " " + entry.original + ".";
    }
    // At most four times the text plus 4,000 UTF-16 units, and a unit never takes more than three bytes.
    const std::string applied = stored.apply(text);
    if (applied.size() > 3 * (4 * text.size() + 4000)) fuzz::broken("the dictionary grew the text past its bound");
    // A change leaves the dictionary as the next launch reads it back.
    if (!stored.snapshot().entries.empty()) {
        stored.setEntryEnabled(stored.snapshot().entries.front().id, false);
        CustomVocabularyStore next(defaults, CustomVocabularyStore::defaultKey);
        if (!(next.snapshot() == stored.snapshot())) fuzz::broken("the next launch read another dictionary than was stored");
    }

    InMemoryUserDefaults importedDefaults;
    CustomVocabularyStore imported(importedDefaults, CustomVocabularyStore::defaultKey);
    try {
        imported.importJSON(bytes);
    } catch (const PersonalDictionaryDocumentError&) {
        return 0;
    }
    const CustomVocabularySnapshot snapshot = imported.snapshot();
    CustomVocabularyStore again(importedDefaults, "another key");
    try {
        again.importJSON(imported.exportJSON());
    } catch (const PersonalDictionaryDocumentError&) {
        fuzz::broken("an imported dictionary was exported as a document that does not import");
    }
    if (!(again.snapshot() == snapshot)) fuzz::broken("export and import changed the dictionary");
    return 0;
}
