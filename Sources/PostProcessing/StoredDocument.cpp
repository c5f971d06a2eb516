#include "PostProcessing/StoredDocument.hpp"

#include "Shared/Logger.hpp"

namespace sorvano {

StoredDocument::StoredDocument(UserDefaults& defaults, std::string key)
    : defaults_(defaults),
      key_(std::move(key)),
      lock_(LiveInstancePerKey<std::mutex>::get(defaults_, key_, [] { return std::make_shared<std::mutex>(); })) {}

std::optional<Bytes> StoredDocument::read() {
    seen_ = defaults_.dataValue(key_);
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
    if (seenIncomplete_ && seen_) defaults_.set(backupKey(), *seen_);
    seenIncomplete_ = false;
    defaults_.set(key_, bytes);
    seen_ = bytes;
}

}  // namespace sorvano
