#pragma once
// A locked first-in-first-out sample buffer that hands out exactly n samples or none.

#include <cstdint>
#include <mutex>
#include <optional>

#include "Shared/PipelineTypes.hpp"

namespace sorvano {

class AudioBuffer final {
public:
    explicit AudioBuffer(int64_t reserveCapacity = 0);

    /// Samples available.
    int64_t count() const;
    void append(const float* samples, size_t sampleCount);
    void append(const SampleArray& samples) { append(samples.data(), samples.size()); }
    /// Exactly the next n samples, or nothing (consuming nothing) when n < 1 or fewer are available.
    std::optional<SampleArray> popFirst(int64_t n);
    /// Every available sample; the buffer is left empty.
    SampleArray drain();
    /// Empties the buffer, keeping the storage's capacity.
    void reset();

    /// Length of the storage, consumed prefix included (compaction shows here).
    int64_t storageCount() const;
    int64_t headIndex() const;

private:
    static constexpr int64_t compactionThreshold = 4096;

    mutable std::mutex lock_;
    SampleArray storage_;
    int64_t headIndex_ = 0;
};

}  // namespace sorvano
