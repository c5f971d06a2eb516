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

    /// Reads again the field that `earlier`, a read of this reader, was taken from
    /// (DictationContext::fieldElement), whatever has the focus now: a menu that opened over the field
    /// as text went in holds the focus without being where the text went. Only the field is read (its
    /// text, selection and caret, none of them where it is gone or has no text any more); where
    /// `earlier` found no field, the field focused now. Called on the GUI thread, in bounded time.
    virtual std::optional<DictationContext> readFieldAgain(const std::optional<FrontmostAppInfo>& frontmostApp,
                                                           const DictationContext& earlier) = 0;
};

}  // namespace sorvano
