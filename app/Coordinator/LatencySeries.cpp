/*
 * Keeps a bounded window of latency samples in arrival order and reads the percentile from a
 * sorted copy, so the window is never reordered.
 */
#include "Coordinator/LatencySeries.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace sorvano {

void LatencySeries::append(double valueMs) {
    valuesMs.push_back(valueMs);
    while (valuesMs.size() > maxSamples) valuesMs.pop_front();
}

double LatencySeries::p95() const {
    if (valuesMs.empty()) return 0;
    std::vector<double> sorted(valuesMs.begin(), valuesMs.end());
    std::sort(sorted.begin(), sorted.end());
    // With 10 samples: round(9 * 0.95) = round(8.55) = 9, the largest.
    const double position = std::round(double(sorted.size() - 1) * 0.95);
    const size_t index = std::min(sorted.size() - 1, size_t(std::max(0.0, position)));
    return sorted[index];
}

}  // namespace sorvano
