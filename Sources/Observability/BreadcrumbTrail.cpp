/*
 * Keeps the latest breadcrumbs in a fixed ring of optional slots behind one mutex, overwriting the
 * oldest once full; snapshot copies them out oldest first.
 */
#include "Observability/BreadcrumbTrail.hpp"

#include <stdexcept>

namespace sorvano {

BreadcrumbTrail::BreadcrumbTrail(int capacity) : capacity_(capacity) {
    if (capacity < 1) throw std::invalid_argument("a breadcrumb trail needs room for at least one breadcrumb");
    buffer_.resize(static_cast<size_t>(capacity));
}

void BreadcrumbTrail::add(Breadcrumb breadcrumb) {
    std::lock_guard guard(lock_);
    buffer_[static_cast<size_t>(writeIndex_)] = std::move(breadcrumb);
    // Once itemCount_ reaches capacity_, the next add overwrites the oldest slot.
    writeIndex_ = (writeIndex_ + 1) % capacity_;
    if (itemCount_ < capacity_) ++itemCount_;
}

std::vector<Breadcrumb> BreadcrumbTrail::snapshot() const {
    std::lock_guard guard(lock_);
    std::vector<Breadcrumb> result;
    result.reserve(static_cast<size_t>(itemCount_));
    // Index of the oldest entry; with capacity 4, writeIndex 1 and 4 items: (1 - 4 + 4) % 4 = 1.
    // Adding capacity_ keeps the left side non-negative.
    int start = (writeIndex_ - itemCount_ + capacity_) % capacity_;
    for (int i = 0; i < itemCount_; ++i) {
        const auto& slot = buffer_[static_cast<size_t>((start + i) % capacity_)];
        if (slot) result.push_back(*slot);
    }
    return result;
}

void BreadcrumbTrail::clear() {
    std::lock_guard guard(lock_);
    writeIndex_ = 0;
    itemCount_ = 0;
    // Resetting the slots releases the stored breadcrumbs rather than leaving them until
    // overwritten.
    for (auto& slot : buffer_) slot.reset();
}

int BreadcrumbTrail::count() const {
    std::lock_guard guard(lock_);
    return itemCount_;
}

}  // namespace sorvano
