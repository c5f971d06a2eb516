#pragma once
// The raw values and display names of a small enumeration, in declaration order.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace sorvano {

template <class E, size_t N>
struct EnumNames {
    struct Row {
        E value;
        std::string_view raw;
        std::string_view display;
    };
    std::array<Row, N> rows;

    const Row& of(E value) const {
        for (const auto& row : rows) {
            if (row.value == value) return row;
        }
        return rows.front();
    }
    std::string_view raw(E value) const { return of(value).raw; }
    std::string_view display(E value) const { return of(value).display; }
    /// Exactly one of the raw values, case-sensitively.
    std::optional<E> fromRaw(std::string_view raw) const {
        for (const auto& row : rows) {
            if (row.raw == raw) return row.value;
        }
        return std::nullopt;
    }
    std::array<E, N> all() const {
        std::array<E, N> values{};
        for (size_t i = 0; i < N; ++i) values[i] = rows[i].value;
        return values;
    }
};

}  // namespace sorvano
