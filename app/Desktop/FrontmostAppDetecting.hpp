#pragma once
// Which application has the keyboard focus. The coordinator, the context reader and the text
// injection service hold the detector through this interface; tests give them a fake.

#include <cstdint>
#include <optional>

#include "PostProcessing/FrontmostAppInfo.hpp"

namespace sorvano {

class FrontmostAppDetecting {
public:
    virtual ~FrontmostAppDetecting() = default;
    /// The application in front, or none when nothing is in front or it has no id. Any thread.
    virtual std::optional<FrontmostAppInfo> currentFrontmostApp() const = 0;
    /// The window in front (the one whose application `currentFrontmostApp` names), where the
    /// detector can tell windows apart; none otherwise. Any thread.
    virtual std::optional<uint64_t> frontmostWindow() const { return std::nullopt; }
    /// Whether the application in front is a terminal (or an editor with one); false when none is.
    bool isFrontmostAppTerminal() const {
        const auto app = currentFrontmostApp();
        return app && app->isTerminal;
    }
};

/// A detector that answers what it was given (tests, and callers without a display).
class FixedFrontmostApp final : public FrontmostAppDetecting {
public:
    explicit FixedFrontmostApp(std::optional<FrontmostAppInfo> app = std::nullopt) : app_(std::move(app)) {}
    std::optional<FrontmostAppInfo> currentFrontmostApp() const override { return app_; }
    void set(std::optional<FrontmostAppInfo> app) { app_ = std::move(app); }

private:
    std::optional<FrontmostAppInfo> app_;
};

}  // namespace sorvano
