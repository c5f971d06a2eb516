/*
 * Keeps samples in one vector with a head index. append adds at the end, popFirst copies from the
 * head and only moves the index, and the consumed prefix is erased once it is large. drain and
 * reset clear both. Every member takes the lock, so one thread can append while another pops.
 */
#include "Audio/AudioBuffer.hpp"

namespace sorvano {

AudioBuffer::AudioBuffer(int64_t reserveCapacity) {
    if (reserveCapacity > 0) storage_.reserve(static_cast<size_t>(reserveCapacity));
}

int64_t AudioBuffer::count() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(storage_.size()) - headIndex_;
}

void AudioBuffer::append(const float* samples, size_t sampleCount) {
    if (sampleCount == 0) return;
    std::lock_guard guard(lock_);
    storage_.insert(storage_.end(), samples, samples + sampleCount);
}

std::optional<SampleArray> AudioBuffer::popFirst(int64_t n) {
    std::lock_guard guard(lock_);
    const int64_t available = static_cast<int64_t>(storage_.size()) - headIndex_;
    if (n < 1 || available < n) return std::nullopt;
    auto first = storage_.begin() + headIndex_;
    SampleArray taken(first, first + n);
    headIndex_ += n;
    // Compacting only once the head is far in keeps a pop at the cost of copying the frame itself.
    if (headIndex_ > compactionThreshold && headIndex_ > static_cast<int64_t>(storage_.size()) / 2) {
        storage_.erase(storage_.begin(), storage_.begin() + headIndex_);
        headIndex_ = 0;
    }
    return taken;
}

SampleArray AudioBuffer::drain() {
    std::lock_guard guard(lock_);
    if (static_cast<int64_t>(storage_.size()) == headIndex_) return {};
    SampleArray all(storage_.begin() + headIndex_, storage_.end());
    storage_.clear();
    headIndex_ = 0;
    return all;
}

void AudioBuffer::reset() {
    std::lock_guard guard(lock_);
    storage_.clear();
    headIndex_ = 0;
}

int64_t AudioBuffer::storageCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(storage_.size());
}

int64_t AudioBuffer::headIndex() const {
    std::lock_guard guard(lock_);
    return headIndex_;
}

}  // namespace sorvano
