#pragma once
// The user-defaults store: settings and small JSON documents under string keys.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sorvano {

using Bytes = std::vector<uint8_t>;
using DefaultsValue = std::variant<bool, int64_t, double, std::string, Bytes>;

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    virtual std::optional<DefaultsValue> object(const std::string& key) const = 0;
    virtual void set(const std::string& key, DefaultsValue value) = 0;
    virtual void remove(const std::string& key) = 0;

    bool contains(const std::string& key) const { return object(key).has_value(); }
    /// Typed reads convert the way a property-list store does: numbers and "true"/"false"-like texts.
    std::optional<bool> boolValue(const std::string& key) const;
    std::optional<int64_t> integerValue(const std::string& key) const;
    std::optional<double> doubleValue(const std::string& key) const;
    std::optional<std::string> stringValue(const std::string& key) const;
    /// Data values; a stored text is returned as its UTF-8 bytes.
    std::optional<Bytes> dataValue(const std::string& key) const;

    /// Why what was stored last did not reach the disk; nothing while writes succeed, and always for a
    /// store kept in memory. A later write that succeeds carries the earlier ones with it.
    std::optional<std::string> writeFailure() const;
    /// Called on the thread that wrote when writes start to fail (with the reason) and when they work
    /// again (with nothing); not at every write between.
    void setWriteFailureHandler(std::function<void(const std::optional<std::string>& failure)> handler);
    /// Why the stored values could not be read at all, so that the store runs on none and writes
    /// nothing; nothing when they were read (or there were none yet).
    virtual std::optional<std::string> readFailure() const { return std::nullopt; }
    /// Whether the values are kept in the file at `path` (under any of its names): anything else
    /// written there would replace them.
    virtual bool storesIn(const std::string& path) const {
        (void)path;
        return false;
    }
    /// The most bytes the file holding the values may take, where its reader refuses larger files;
    /// nothing for a store without such a limit (one kept in memory). The lists kept in the store
    /// (correction records, the personal dictionary, the profiles) each keep within a share of it.
    virtual std::optional<size_t> capacityBytes() const { return std::nullopt; }
    /// The bytes that the key with this value takes in that file, measured as the file holds them:
    /// a file that escapes bytes outside ASCII counts the escapes. Without a file, the key's and the
    /// value's own bytes.
    virtual size_t storedBytes(const std::string& key, const DefaultsValue& value) const;

protected:
    /// For stores that write to disk: the outcome of each write.
    void recordWriteOutcome(std::optional<std::string> failure);

private:
    mutable std::mutex writeOutcomeMutex_;
    std::optional<std::string> writeFailure_;
    std::function<void(const std::optional<std::string>&)> writeFailureHandler_;
};

/// A thread-safe store kept in memory only.
class InMemoryUserDefaults final : public UserDefaults {
public:
    std::optional<DefaultsValue> object(const std::string& key) const override;
    void set(const std::string& key, DefaultsValue value) override;
    void remove(const std::string& key) override;
    std::map<std::string, DefaultsValue> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, DefaultsValue> values_;
};

Bytes toBytes(const std::string& text);
std::string toString(const Bytes& bytes);

}  // namespace sorvano
