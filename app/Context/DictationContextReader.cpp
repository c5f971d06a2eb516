#include "Context/DictationContextReader.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "Context/AtspiSession.hpp"
#include "Shared/SerialQueue.hpp"

namespace sorvano {

/// What one read has found so far; shared by the waiting caller and the worker.
struct DictationContextReader::Read {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool stop = false;
    std::optional<std::string> windowTitle;
    std::optional<std::string> fieldValue;
    std::optional<std::string> selectedText;
    std::optional<int64_t> cursorPosition;
    std::optional<AccessibleRef> fieldElement;
    std::vector<std::string> nearbyText;

    bool stopped() {
        std::lock_guard guard(mutex);
        return stop;
    }
    template <class Change>
    void record(Change&& change) {
        std::lock_guard guard(mutex);
        if (!stop) change();
    }
};

struct DictationContextReader::Asked {
    /// The field alone, not the window nor the texts near the focus.
    bool fieldAlone = false;
    /// The element to read the field from; none: the one focused now.
    std::optional<AccessibleRef> field;
};

/// The worker thread the reads run on, so that the caller waits only until its deadline, and the
/// follower of the accessibility bus that every read asks (following from the reader's start, so that
/// what the applications announce in between is known when a dictation comes).
struct DictationContextReader::Worker {
    Worker() : queue("com.sorvano.context.accessibility"), focus(AccessibleFocus::shared()) {}
    static std::shared_ptr<Worker> shared() {
        static std::mutex mutex;
        static std::weak_ptr<Worker> current;
        std::lock_guard guard(mutex);
        auto worker = current.lock();
        if (!worker) {
            worker = std::make_shared<Worker>();
            current = worker;
        }
        return worker;
    }
    SerialQueue queue;
    std::shared_ptr<AccessibleFocus> focus;
};

namespace {

std::optional<std::string> defaultClipboardText() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
    QString text = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
    if (text.isEmpty()) return std::nullopt;
    return text.toStdString();
}

}  // namespace

DictationContextReader::DictationContextReader(std::shared_ptr<const FrontmostAppDetecting> appDetector,
                                               ClipboardReader clipboardReader, ContextReadTiming timing)
    : appDetector_(std::move(appDetector)),
      clipboardReader_(clipboardReader ? std::move(clipboardReader) : ClipboardReader(defaultClipboardText)),
      timing_(timing),
      worker_(Worker::shared()) {}

DictationContextReader::~DictationContextReader() = default;

std::optional<FrontmostAppInfo> DictationContextReader::currentFrontmostApp() const {
    return appDetector_ ? appDetector_->currentFrontmostApp() : std::nullopt;
}

std::optional<pid_t> DictationContextReader::resolveProcessIdentifier(const FrontmostAppInfo& app) const {
    if (app.processIdentifier) return static_cast<pid_t>(*app.processIdentifier);
    auto front = currentFrontmostApp();
    if (front && front->bundleIdentifier == app.bundleIdentifier && front->processIdentifier) {
        return static_cast<pid_t>(*front->processIdentifier);
    }
    return std::nullopt;
}

void DictationContextReader::readOnWorker(Worker& worker, Read& read, pid_t pid, const FrontmostAppInfo& app,
                                          const Asked& asked, std::chrono::milliseconds callTimeout,
                                          std::chrono::steady_clock::time_point deadline) {
    AtspiSession session(worker.focus, callTimeout, deadline);
    if (read.stopped() || !session.isTrusted()) return;
    if (asked.fieldAlone) return readField(read, asked.field ? session.element(*asked.field) : session.focusedElement(pid));
    AccessibleElementPtr application = session.application(pid);
    if (!application || read.stopped()) return;
    AccessibleElementPtr window = session.activeWindow(application);
    if (window) {
        auto title = window->title();
        read.record([&] { read.windowTitle = title; });
    }
    AccessibleElementPtr focused = read.stopped() ? nullptr : session.focusedElement(pid);
    readField(read, focused);
    // The texts near the focus feed only the extractors of e-mail, conversation and terminal context:
    // for any other application nothing is made of them, and nothing more is asked.
    if (!needsNearbyText(app)) return;
    NearbyTextCollector collector([&] { return read.stopped(); },
                                  [&](std::string text) { read.record([&] { read.nearbyText.push_back(std::move(text)); }); });
    collector.collectNearbyText(focused, window);
}

void DictationContextReader::readField(Read& read, const AccessibleElementPtr& field) {
    if (!field || read.stopped() || field->isPassword()) return;
    auto value = field->value();
    read.record([&] {
        read.fieldValue = value;
        if (value) read.fieldElement = AtspiSession::refOf(*field);
    });
    auto selection = read.stopped() ? std::nullopt : field->selectedText();
    read.record([&] { read.selectedText = selection; });
    auto cursor = read.stopped() ? std::nullopt : field->cursorPosition();
    read.record([&] { read.cursorPosition = cursor; });
}

bool DictationContextReader::needsNearbyText(const FrontmostAppInfo& app) {
    return isEmailApp(app.bundleIdentifier) || isConversationApp(app.bundleIdentifier) || app.isTerminal;
}

std::optional<DictationContext> DictationContextReader::readContext(
    const std::optional<FrontmostAppInfo>& frontmostApp, const std::optional<std::string>& cachedClipboard) {
    std::vector<std::string> nearbyTexts;
    std::optional<DictationContext> read = readOnTheBus(frontmostApp, Asked{}, nearbyTexts);
    if (!read) return std::nullopt;
    DictationContext& context = *read;
    std::vector<std::string> nearby = dedupeAndNormalize(nearbyTexts);
    if (isEmailApp(context.bundleIdentifier)) {
        EmailContext email = extractEmailContext(nearby);
        context.emailRecipients = std::move(email.recipients);
        context.emailSubject = std::move(email.subject);
        context.threadContext = std::move(email.threadContext);
    }
    if (isConversationApp(context.bundleIdentifier)) context.conversationHistory = extractConversationHistory(nearby);
    if (isIDEApp(context.bundleIdentifier)) {
        IDEContext ide = extractIDEContext(context.windowTitle, context.selectedText);
        context.codeContext = std::move(ide.codeContext);
        context.programmingLanguage = std::move(ide.language);
    }
    if (context.isTerminal) context.terminalRecentOutput = extractTerminalContext(context.fieldValue, nearby);

    if (cachedClipboard) {
        if (!cachedClipboard->empty()) context.clipboardText = cachedClipboard;
    } else {
        context.clipboardText = clipboardReader_();
    }
    return read;
}

std::optional<DictationContext> DictationContextReader::readFieldAgain(
    const std::optional<FrontmostAppInfo>& frontmostApp, const DictationContext& earlier) {
    Asked asked;
    asked.fieldAlone = true;
    if (earlier.fieldElement) asked.field = AccessibleRef{earlier.fieldElement->owner, earlier.fieldElement->path};
    std::vector<std::string> unasked;
    return readOnTheBus(frontmostApp, asked, unasked);
}

std::optional<DictationContext> DictationContextReader::readOnTheBus(const std::optional<FrontmostAppInfo>& frontmostApp,
                                                                     const Asked& asked,
                                                                     std::vector<std::string>& nearbyTexts) {
    std::optional<FrontmostAppInfo> found = frontmostApp;
    if (!found) found = currentFrontmostApp();
    if (!found) return std::nullopt;
    const FrontmostAppInfo& app = *found;
    auto read = std::make_shared<Read>();
    std::optional<pid_t> pid = resolveProcessIdentifier(app);
    // Our own windows answer on the GUI thread, which is the one waiting here.
    if (pid && *pid > 0 && *pid != ::getpid()) {
        std::shared_ptr<Worker> worker = worker_;
        const auto deadline = std::chrono::steady_clock::now() + timing_.deadline;
        worker->queue.async([worker, read, pid = *pid, app, asked, callTimeout = timing_.callTimeout, deadline] {
            readOnWorker(*worker, *read, pid, app, asked, callTimeout, deadline);
            std::lock_guard guard(read->mutex);
            read->done = true;
            read->finished.notify_all();
        });
        std::unique_lock lock(read->mutex);
        read->finished.wait_until(lock, deadline, [&] { return read->done; });
        read->stop = true;
    }

    DictationContext context;
    context.appName = app.appName;
    context.bundleIdentifier = app.bundleIdentifier;
    context.isTerminal = app.isTerminal;
    std::lock_guard guard(read->mutex);
    read->stop = true;
    context.windowTitle = read->windowTitle;
    context.fieldValue = read->fieldValue;
    context.selectedText = read->selectedText;
    context.cursorPosition = read->cursorPosition;
    if (read->fieldElement)
        context.fieldElement = DictationContext::FieldElement{read->fieldElement->name, read->fieldElement->path};
    nearbyTexts.swap(read->nearbyText);
    return context;
}

}  // namespace sorvano
