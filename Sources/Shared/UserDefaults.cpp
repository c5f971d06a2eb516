#include "Shared/UserDefaults.hpp"

#include <cmath>

#include "Shared/Environment.hpp"

namespace sorvano {

std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (auto b = std::get_if<bool>(&*value)) return *b;
    if (auto i = std::get_if<int64_t>(&*value)) return *i != 0;
    if (auto d = std::get_if<double>(&*value)) return *d != 0;
    if (auto s = std::get_if<std::string>(&*value)) return parseSwitch(*s);
    return std::nullopt;
}

std::optional<int64_t> UserDefaults::integerValue(const std::string& key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (auto b = std::get_if<bool>(&*value)) return *b ? 1 : 0;
    if (auto i = std::get_if<int64_t>(&*value)) return *i;
    if (auto d = std::get_if<double>(&*value)) {
        if (!std::isfinite(*d)) return std::nullopt;
        return static_cast<int64_t>(*d);
    }
    if (auto s = std::get_if<std::string>(&*value)) return parseDecimalInteger(trimWhitespace(*s));
    return std::nullopt;
}

std::optional<double> UserDefaults::doubleValue(const std::string& key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (auto b = std::get_if<bool>(&*value)) return *b ? 1.0 : 0.0;
    if (auto i = std::get_if<int64_t>(&*value)) return static_cast<double>(*i);
    if (auto d = std::get_if<double>(&*value)) return *d;
    if (auto s = std::get_if<std::string>(&*value)) {
        try {
            size_t used = 0;
            double d = std::stod(*s, &used);
            if (used == s->size()) return d;
        } catch (...) {
        }
    }
    return std::nullopt;
}

std::optional<std::string> UserDefaults::stringValue(const std::string& key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (auto s = std::get_if<std::string>(&*value)) return *s;
    if (auto i = std::get_if<int64_t>(&*value)) return std::to_string(*i);
    return std::nullopt;
}

std::optional<Bytes> UserDefaults::dataValue(const std::string& key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (auto b = std::get_if<Bytes>(&*value)) return *b;
    if (auto s = std::get_if<std::string>(&*value)) return toBytes(*s);
    return std::nullopt;
}

std::optional<DefaultsValue> InMemoryUserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void InMemoryUserDefaults::set(const std::string& key, DefaultsValue value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
}

void InMemoryUserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
}

std::map<std::string, DefaultsValue> InMemoryUserDefaults::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string toString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace sorvano
