/*
 * Test doubles for the correction detection service: the scripted reader returns whatever context
 * was last staged and remembers each read's arguments, and the manual scheduler queues delayed
 * work so a test decides when it runs.
 */
#pragma once
// A context reader that answers from a script, and a scheduler whose work runs only when told to.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Context/DictationContextReading.hpp"
#include "Corrections/CorrectionDetectionService.hpp"

namespace sorvano::test {

class ScriptedContextReader final : public DictationContextReading {
public:
    // Returned by every read until replaced; while it is empty, every read returns nullopt.
    std::optional<DictationContext> next;
    int reads = 0;
    std::optional<FrontmostAppInfo> lastApp;
    std::optional<std::string> lastClipboard;

    // Counts the read and keeps both arguments, so a test can check what the service passed in.
    std::optional<DictationContext> readContext(const std::optional<FrontmostAppInfo>& frontmostApp,
                                                const std::optional<std::string>& cachedClipboard) override {
        ++reads;
        lastApp = frontmostApp;
        lastClipboard = cachedClipboard;
        return next;
    }
    // Ignores the earlier context and goes through readContext with the last read's clipboard, so
    // it also increments reads and overwrites lastApp.
    std::optional<DictationContext> readFieldAgain(const std::optional<FrontmostAppInfo>& frontmostApp,
                                                   const DictationContext&) override {
        return readContext(frontmostApp, lastClipboard);
    }

    /// The field of `app` now reads `field`.
    void showField(const FrontmostAppInfo& app, std::optional<std::string> field,
                   std::optional<std::string> selection = std::nullopt) {
        DictationContext context;
        context.appName = app.appName;
        context.bundleIdentifier = app.bundleIdentifier;
        context.fieldValue = std::move(field);
        context.selectedText = std::move(selection);
        next = context;
    }
};

class ManualScheduler {
public:
    struct Item {
        double delay;
        std::function<void()> work;
    };
    std::vector<Item> items;

    // The returned function captures this, so the scheduler must outlive any service that holds
    // it.
    CorrectionDetectionService::ScheduleWork function() {
        return [this](double delay, std::function<void()> work) { items.push_back({delay, std::move(work)}); };
    }
    /// Runs every scheduled item in order, cancelled ones included (they must do nothing).
    void runAll() {
        // Moving the queue out first means work scheduled while these items run lands in items for
        // a later call instead of running now; clear leaves the moved-from vector certainly empty.
        auto due = std::move(items);
        items.clear();
        for (auto& item : due) item.work();
    }
};

inline FrontmostAppInfo kate() { return {"org.kde.kate", "Kate", false, 4242}; }
inline FrontmostAppInfo gedit() { return {"org.gnome.gedit", "Text Editor", false, 4343}; }

}  // namespace sorvano::test
