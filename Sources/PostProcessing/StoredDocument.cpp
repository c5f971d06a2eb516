/*
 * Wraps one UserDefaults key holding a document's bytes. It remembers the bytes last read or
 * written, to tell whether the key changed since. It saves a backup before overwriting bytes
 * marked partly unreadable. It checks new bytes against the key's share of the settings capacity.
 * Instances for the same defaults and key share one mutex.
 */
#include "PostProcessing/StoredDocument.hpp"

#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {

StoredDocument::StoredDocument(UserDefaults& defaults, std::string key, FileShare share)
    : defaults_(defaults),
      key_(std::move(key)),
      share_(share),
      lock_(LiveInstancePerKey<std::mutex>::get(defaults_, key_, [] { return std::make_shared<std::mutex>(); })) {}

std::optional<Bytes> StoredDocument::read() {
    seen_ = defaults_.dataValue(key_);
    // Each read clears the incomplete mark, so markSeenBytesIncomplete must follow the read it
    // refers to.
    seenIncomplete_ = false;
    return seen_;
}

void StoredDocument::markSeenBytesIncomplete(std::string_view logTag, const std::vector<std::string>& problems) {
    seenIncomplete_ = true;
    Log::warning(logTag, "skipped " + std::to_string(problems.size()) + " unreadable part(s) of " + key_ +
                             (problems.empty() ? std::string() : " (first: " + problems.front() + ")") +
                             "; the stored bytes are kept under " + backupKey() + " when it is next saved");
}

bool StoredDocument::changedSinceSeen() const { return defaults_.dataValue(key_) != seen_; }

void StoredDocument::write(const Bytes& bytes) {
    // The unreadable bytes are copied to the backup key once, and the mark is then cleared.
    if (seenIncomplete_ && seen_) defaults_.set(backupKey(), *seen_);
    seenIncomplete_ = false;
    defaults_.set(key_, bytes);
    seen_ = bytes;
}

std::optional<size_t> StoredDocument::maxBytes() const {
    auto capacity = defaults_.capacityBytes();
    if (!capacity) return std::nullopt;
    // Division comes first: a capacity of 1000 with 4 sixteenths gives 62 * 4 = 248.
    return *capacity / 16 * share_.sixteenths;
}

std::optional<std::string> StoredDocument::whyTooLarge(const Bytes& bytes, std::string_view lead) const {
    const auto most = maxBytes();
    if (!most) return std::nullopt;
    const size_t size = storedBytes(bytes);
    // Bytes no larger than those already seen are accepted even above the share, so an oversized
    // stored value can still shrink.
    if (size <= *most || (seen_ && size <= storedBytes(*seen_))) return std::nullopt;
    Log::warning("Settings", key_ + " was not changed: it would take " + std::to_string(size) +
                                 " bytes of the settings file, more than its share of " + std::to_string(*most));
    return std::string(lead) + " at most " + describeByteSize(*most) + " of the settings file.";
}

}  // namespace sorvano
