#pragma once
// A JSON document kept whole under one user-defaults key and rewritten whole on every change.
//
// Ownership contract of the stores built on it (the personal dictionary on "sorvano.customVocabulary",
// the application profiles on "sorvano.appProfiles"): create ONE store per user-defaults key and hand
// that instance to every user (application delegate, app coordinator, settings window, correction
// learning); `sharedStore<Store>(defaults, key)` returns it, creating it on first use. Should a second
// object over the same key exist anyway, it still never overwrites changes it has not seen: all
// objects over one key in the process change it under one lock, and every change first re-reads the
// stored bytes and starts from them when another object rewrote them. Reads between changes use the
// object's own copy and may lag behind another object's changes until its next change.
//
// Stored bytes that do not decode in full (a corrupt element, or no JSON at all) are copied unchanged
// to "<key>.backup" before the first write replaces them, so a bad element is skipped, never lost.
//
// Where the user-defaults store keeps its values in a file of limited size (capacityBytes()), each
// document keeps within its share of that file, measured as the file holds it: the correction
// records drop their oldest, the dictionary and the profiles refuse a change that would pass it.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Shared/UserDefaults.hpp"

namespace sorvano {

/// Sixteenths of the settings file that a document may fill. With a copy of each kept aside under
/// "<key>.backup" the documents fill 14 of them, leaving two to the settings and anything added by hand.
struct FileShare {
    size_t sixteenths;
};
inline constexpr FileShare kCorrectionRecordsShare{4};
inline constexpr FileShare kPersonalDictionaryShare{2};
inline constexpr FileShare kAppProfilesShare{1};

class StoredDocument {
public:
    StoredDocument(UserDefaults& defaults, std::string key, FileShare share);

    const std::string& key() const { return key_; }
    /// Where bytes that did not decode in full are kept before they are first overwritten.
    std::string backupKey() const { return key_ + ".backup"; }
    /// Serialises every read-change-write of this store and key within the process.
    std::mutex& lock() const { return *lock_; }

    /// The stored bytes (absent when nothing, or no data value, is stored), remembered as seen.
    std::optional<Bytes> read();
    /// Whether the stored bytes are no longer those last read or written through this object.
    bool changedSinceSeen() const;
    /// The bytes last read did not decode in full: says so in the log (what was skipped, never the
    /// user's text) and keeps them under backupKey() at the next write.
    void markSeenBytesIncomplete(std::string_view logTag, const std::vector<std::string>& problems);
    /// Stores the bytes as a data value and remembers them as seen.
    void write(const Bytes& bytes);

    /// The most the document may take of the store's file; nothing for a store without a limit.
    std::optional<size_t> maxBytes() const;
    /// What the bytes take in the store's file under the key.
    size_t storedBytes(const Bytes& bytes) const { return defaults_.storedBytes(key_, bytes); }
    /// Why the bytes may not be stored: they would take more than maxBytes(), and more than the bytes
    /// seen take (a document past its share, as an older version may have left it, may still shrink).
    /// The sentence for the user starts with `lead` ("The personal dictionary is full: it may fill")
    /// and ends with the share.
    std::optional<std::string> whyTooLarge(const Bytes& bytes, std::string_view lead) const;

private:
    UserDefaults& defaults_;
    std::string key_;
    FileShare share_;
    std::shared_ptr<std::mutex> lock_;
    std::optional<Bytes> seen_;
    bool seenIncomplete_ = false;
};

/// One live object of T per user-defaults store and key, made by `make` when none is alive.
template <class T>
class LiveInstancePerKey {
public:
    template <class Make>
    static std::shared_ptr<T> get(const UserDefaults& defaults, const std::string& key, Make make) {
        std::lock_guard guard(mutex_);
        for (auto it = live_.begin(); it != live_.end();) {
            it = it->second.expired() ? live_.erase(it) : std::next(it);
        }
        auto& slot = live_[{&defaults, key}];
        if (auto existing = slot.lock()) return existing;
        std::shared_ptr<T> created = make();
        slot = created;
        return created;
    }

private:
    static inline std::mutex mutex_;
    static inline std::map<std::pair<const UserDefaults*, std::string>, std::weak_ptr<T>> live_;
};

/// The one live Store over this user-defaults store and key, created with Store(defaults, key) when
/// none is alive. The defaults store must outlive every store made over it.
template <class Store>
std::shared_ptr<Store> sharedStore(UserDefaults& defaults, const std::string& key) {
    return LiveInstancePerKey<Store>::get(defaults, key, [&] { return std::make_shared<Store>(defaults, key); });
}

}  // namespace sorvano
