#pragma once
// Recent latency samples with their 95th percentile, for the stop-timing log lines.

#include <cstddef>
#include <deque>

namespace sorvano {

struct LatencySeries {
    explicit LatencySeries(size_t maxSamples = 256) : maxSamples(maxSamples) {}

    /// Oldest first.
    std::deque<double> valuesMs;
    size_t maxSamples;

    /// Keeps only the newest `maxSamples`.
    void append(double valueMs);
    size_t count() const { return valuesMs.size(); }
    /// 0 when empty; else the sorted sample at round((count - 1) * 0.95), halves away from zero.
    double p95() const;
};

}  // namespace sorvano
