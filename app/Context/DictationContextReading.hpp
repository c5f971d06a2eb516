#pragma once
// How the coordinator and correction learning read the text around the cursor of the application
// about to receive, or that just received, dictated text.

#include <optional>
#include <string>

#include "PostProcessing/DictationContext.hpp"
#include "PostProcessing/FrontmostAppInfo.hpp"

namespace sorvano {

class DictationContextReading {
public:
    virtual ~DictationContextReading() = default;

    /// Reads the context of `frontmostApp`, or of the application in front when none is given; absent
    /// only when there is no application at all. `cachedClipboard`, when given, stands for the
    /// clipboard (an empty text counts as none) and the clipboard is not read. Called on the GUI
    /// thread; returns within a bounded time whatever the target application does.
    virtual std::optional<DictationContext> readContext(const std::optional<FrontmostAppInfo>& frontmostApp,
                                                        const std::optional<std::string>& cachedClipboard) = 0;
};

}  // namespace sorvano
