#pragma once
// The desktop's insertion and frontmost-application interfaces as the coordinator uses them. The
// desktop services declare them; until they are part of the build, the same declarations stand here.

#if __has_include("Desktop/TextInjecting.hpp") && __has_include("Desktop/FrontmostAppDetecting.hpp")
#include "Desktop/FrontmostAppDetecting.hpp"
#include "Desktop/TextInjecting.hpp"
#else
#include <cstdint>
#include <optional>
#include <string>

#include "PostProcessing/FrontmostAppInfo.hpp"

namespace sorvano {

class TextInjecting {
public:
    virtual ~TextInjecting() = default;
    /// Inserts the text at the cursor (after one space when appending within a session); whether it
    /// reached the field.
    virtual bool inject(const std::string& text) = 0;
    /// Replaces the last `oldLength` user-perceived characters before the cursor; whether it worked.
    virtual bool replaceLastInjection(int64_t oldLength, const std::string& newText) = 0;
    /// The next insertion gets no leading space.
    virtual void resetSession() = 0;
};

class FrontmostAppDetecting {
public:
    virtual ~FrontmostAppDetecting() = default;
    virtual std::optional<FrontmostAppInfo> currentFrontmostApp() const = 0;
};

class FixedFrontmostApp final : public FrontmostAppDetecting {
public:
    explicit FixedFrontmostApp(std::optional<FrontmostAppInfo> app = std::nullopt) : app_(std::move(app)) {}
    std::optional<FrontmostAppInfo> currentFrontmostApp() const override { return app_; }

private:
    std::optional<FrontmostAppInfo> app_;
};

}  // namespace sorvano
#endif
