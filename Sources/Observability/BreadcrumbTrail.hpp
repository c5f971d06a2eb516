#pragma once
// The most recent breadcrumbs, in a ring whose slots are allocated once.

#include <mutex>
#include <optional>
#include <vector>

#include "Observability/ObservabilityRecords.hpp"

namespace sorvano {

class BreadcrumbTrail {
public:
    /// Throws std::invalid_argument for a capacity below 1.
    explicit BreadcrumbTrail(int capacity);

    /// Replaces the oldest breadcrumb once the trail is full.
    void add(Breadcrumb breadcrumb);
    /// Oldest first.
    std::vector<Breadcrumb> snapshot() const;
    void clear();
    int count() const;
    int capacity() const { return capacity_; }

private:
    const int capacity_;
    mutable std::mutex lock_;
    std::vector<std::optional<Breadcrumb>> buffer_;
    int writeIndex_ = 0;
    int itemCount_ = 0;
};

}  // namespace sorvano
