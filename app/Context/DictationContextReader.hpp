#pragma once
// Reads the dictation context of the application about to receive text: through the accessibility
// bus the focused window's title and the focused field's text, selection and caret, and the texts
// near the focus, from which the extractors derive e-mail, conversation, editor and terminal context
// for the kinds of application they suit; plus the clipboard.
//
// The focused field is the element the application announced as focused (see
// Desktop/AccessibleFocus.hpp), and only it is asked for its text: a read costs the same however much
// the application holds (a browser's long pages in other tabs). The texts near the focus are gathered
// only for the applications whose extractors use them. The context names the element its field was
// read from, which readFieldAgain asks alone, by its bus name and path, whatever has the focus then.
//
// Every accessibility request runs on the reader's own worker thread with a short per-request
// time-out; readContext waits for it at most until its deadline and takes what was read by then, so
// a hung or stopped application never freezes the caller. Password fields are never read, nor is this
// process itself.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Context/AccessibleElement.hpp"
#include "Context/ContextExtractors.hpp"
#include "Context/DictationContextReading.hpp"
#include "Desktop/FrontmostAppDetecting.hpp"

namespace sorvano {

class SerialQueue;

struct ContextReadTiming {
    /// Bound of one request to the target application.
    std::chrono::milliseconds callTimeout{200};
    /// Bound of a whole read.
    std::chrono::milliseconds deadline{750};
};

class DictationContextReader final : public DictationContextReading, public ContextExtractors {
public:
    /// The clipboard's plain text, or none. Called on the GUI thread.
    using ClipboardReader = std::function<std::optional<std::string>()>;

    /// `appDetector` names the application in front when a caller gives none (without a detector,
    /// none is in front). Without a clipboard reader the application's clipboard (QClipboard) is read.
    explicit DictationContextReader(std::shared_ptr<const FrontmostAppDetecting> appDetector,
                                    ClipboardReader clipboardReader = {}, ContextReadTiming timing = {});
    ~DictationContextReader() override;

    std::optional<DictationContext> readContext(const std::optional<FrontmostAppInfo>& frontmostApp,
                                                const std::optional<std::string>& cachedClipboard) override;
    std::optional<DictationContext> readFieldAgain(const std::optional<FrontmostAppInfo>& frontmostApp,
                                                   const DictationContext& earlier) override;

private:
    struct Read;
    struct Worker;
    /// What a read asks of the application.
    struct Asked;

    std::optional<pid_t> resolveProcessIdentifier(const FrontmostAppInfo& app) const;
    /// Reads what is asked of `frontmostApp` (or of the application in front) by the read's deadline,
    /// handing over the texts near the focus as found; the context has the field and the window, the
    /// extractors' and the clipboard's parts are left to the caller.
    std::optional<DictationContext> readOnTheBus(const std::optional<FrontmostAppInfo>& frontmostApp, const Asked& asked,
                                                 std::vector<std::string>& nearbyTexts);
    static void readOnWorker(Worker& worker, Read& read, pid_t pid, const FrontmostAppInfo& app, const Asked& asked,
                             std::chrono::milliseconds callTimeout, std::chrono::steady_clock::time_point deadline);
    /// The field's text, selection and caret, and which element it is; nothing of a password field.
    static void readField(Read& read, const AccessibleElementPtr& field);
    static bool needsNearbyText(const FrontmostAppInfo& app);

    std::optional<FrontmostAppInfo> currentFrontmostApp() const;

    std::shared_ptr<const FrontmostAppDetecting> appDetector_;
    ClipboardReader clipboardReader_;
    ContextReadTiming timing_;
    std::shared_ptr<Worker> worker_;
};

}  // namespace sorvano
