#pragma once
// How the coordinator hands each insertion to correction learning: some seconds later the field is
// read again, and words the user changed by hand are recorded and, once seen often enough, learned
// into the personal dictionary.

#include <memory>
#include <optional>
#include <string>

#include "Context/DictationContextReading.hpp"
#include "PostProcessing/FrontmostAppInfo.hpp"

namespace sorvano {

class CorrectionDetecting {
public:
    virtual ~CorrectionDetecting() = default;

    /// Called on the GUI thread after each insertion or replacement that was carried out, with the
    /// text as inserted, the application that received it, the reader to look at the field with, and
    /// the clipboard text captured before inserting (handed to the reader unchanged). Returns at once.
    virtual void scheduleDetection(const std::string& injectedText, const std::optional<FrontmostAppInfo>& frontmostApp,
                                   std::shared_ptr<DictationContextReading> contextReader,
                                   const std::optional<std::string>& cachedClipboard) = 0;
};

/// Learns nothing.
class NoOpCorrectionDetector final : public CorrectionDetecting {
public:
    void scheduleDetection(const std::string&, const std::optional<FrontmostAppInfo>&,
                           std::shared_ptr<DictationContextReading>, const std::optional<std::string>&) override {}
};

}  // namespace sorvano
