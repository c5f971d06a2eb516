/*
 * Implements the typed reads shared by every UserDefaults store on top of object(key), the
 * write-failure bookkeeping that disk-backed stores feed through recordWriteOutcome, and the
 * map-backed store kept in memory. Each typed read converts among the variant's kinds: bools,
 * integers and doubles read as one another, texts are parsed, and a kind with no such reading
 * gives nothing, as does a missing key.
 */
#include "Shared/UserDefaults.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>

#include "Shared/Environment.hpp"

namespace sorvano {

// Without a file, a bool, integer or double each counts eight bytes plus the key: key "volume"
// holding a double takes 6 + 8 = 14.
size_t UserDefaults::storedBytes(const std::string& key, const DefaultsValue& value) const {
    if (auto s = std::get_if<std::string>(&value)) return key.size() + s->size();
    if (auto b = std::get_if<Bytes>(&value)) return key.size() + b->size();
    return key.size() + sizeof(int64_t);
}

std::optional<std::string> UserDefaults::writeFailure() const {
    std::lock_guard lock(writeOutcomeMutex_);
    return writeFailure_;
}

void UserDefaults::setWriteFailureHandler(std::function<void(const std::optional<std::string>&)> handler) {
    std::lock_guard lock(writeOutcomeMutex_);
    writeFailureHandler_ = std::move(handler);
}

void UserDefaults::recordWriteOutcome(std::optional<std::string> failure) {
    std::function<void(const std::optional<std::string>&)> handler;
    {
        std::lock_guard lock(writeOutcomeMutex_);
        // The handler is taken only when the state flips between failing and working; a second
        // failure with a new reason updates the stored reason without a call.
        if (failure.has_value() != writeFailure_.has_value()) handler = writeFailureHandler_;
        writeFailure_ = failure;
    }
    // Called after the lock is released, so the handler may call writeFailure or
    // setWriteFailureHandler without deadlocking.
    if (handler) handler(failure);
}

std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (auto b = std::get_if<bool>(&*value)) return *b;
    // Any nonzero number reads as true, NaN included, since NaN compares unequal to 0.
    if (auto i = std::get_if<int64_t>(&*value)) return *i != 0;
    if (auto d = std::get_if<double>(&*value)) return *d != 0;
    // A text gives whatever parseSwitch makes of it, which may be nothing.
    if (auto s = std::get_if<std::string>(&*value)) return parseSwitch(*s);
    return std::nullopt;
}

std::optional<int64_t> UserDefaults::integerValue(const std::string& key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (auto b = std::get_if<bool>(&*value)) return *b ? 1 : 0;
    if (auto i = std::get_if<int64_t>(&*value)) return *i;
    if (auto d = std::get_if<double>(&*value)) {
        // Beyond the 64-bit range the conversion is undefined; such a number has no integer reading.
        if (!std::isfinite(*d) || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0) return std::nullopt;
        // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<int64_t>(*d);
    }
    // The text is trimmed before it is read as a decimal integer.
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
        // Stored texts are always written with a full stop; the reading must not follow the user's
        // locale, which the GUI toolkit installs for the whole process (a decimal comma would read
        // "0.1" as nothing).
        std::string_view text(*s);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
        // from_chars skips no white space and accepts no leading "+", so both are removed here;
        // trailing spaces still fail, because the whole rest must be read.
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        double d = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        // "1e3" reads as 1000, and from_chars also accepts "inf" and "nan".
        if (ec == std::errc() && end == text.data() + text.size()) return d;
    }
    return std::nullopt;
}

std::optional<std::string> UserDefaults::stringValue(const std::string& key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (auto s = std::get_if<std::string>(&*value)) return *s;
    // Integers read as their decimal text; bools, doubles and data give nothing.
    if (auto i = std::get_if<int64_t>(&*value)) return std::to_string(*i);
    return std::nullopt;
}

std::optional<Bytes> UserDefaults::dataValue(const std::string& key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (auto b = std::get_if<Bytes>(&*value)) return *b;
    // A text is returned as its bytes, unchanged.
    if (auto s = std::get_if<std::string>(&*value)) return toBytes(*s);
    return std::nullopt;
}

std::optional<DefaultsValue> InMemoryUserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    // Returns a copy of the stored value.
    return it->second;
}

void InMemoryUserDefaults::set(const std::string& key, DefaultsValue value) {
    std::lock_guard lock(mutex_);
    // Replaces any value under the key, whatever its kind.
    values_[key] = std::move(value);
}

void InMemoryUserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Removing a key that is not there does nothing.
    values_.erase(key);
}

std::map<std::string, DefaultsValue> InMemoryUserDefaults::snapshot() const {
    std::lock_guard lock(mutex_);
    // The whole map is copied under the lock.
    return values_;
}

Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string toString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace sorvano
