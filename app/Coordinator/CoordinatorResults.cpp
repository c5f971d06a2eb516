// The road of each final result: numbered on the delivering thread, post-processed on a thread of its
// own, decided and inserted on the GUI thread, recorded in the session and the history.
#include <unistd.h>

#include <QTimer>
#include <chrono>
#include <future>
#include <thread>

#include "Context/ContinuationTextResolver.hpp"
#include "Coordinator/AppCoordinator.hpp"
#include "Coordinator/CoordinatorState.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "Shared/Logger.hpp"
#include "Shared/StringFormat.hpp"

namespace sorvano {
namespace {

/// Runs `work` on the GUI thread and waits for it on the calling (task) thread. Empty when the work
/// never ran because the coordinator or the event loop went away.
template <typename T>
std::optional<T> awaitMain(MainThreadExecutor& executor, QPointer<AppCoordinator> self, std::function<T()> work) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    executor.post([self, promise = std::move(promise), work = std::move(work)]() mutable {
        if (!self) return;
        promise->set_value(work());
    });
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::nullopt;  // the posted work was dropped unrun
    }
}

double sanitizedMs(double ms) { return (std::isnan(ms) || ms < 0) ? 0 : ms; }

/// How long, after an insertion, the field is read again until it shows it, and how often: as long as
/// the typing waits for a window to show a run.
constexpr auto fieldShownWaitLimit = std::chrono::seconds(2);
constexpr auto fieldShownPoll = std::chrono::milliseconds(20);

/// A read that found a field's text; none for one that did not.
std::optional<DictationContext> withField(std::optional<DictationContext> context) {
    if (!context || !context->fieldValue) return std::nullopt;
    return context;
}

}  // namespace

void AppCoordinator::handleFinalResult(const TranscriptionResult& result) {
    breadcrumb(Breadcrumb::Category::pipeline, Breadcrumb::Level::info, "Final transcription produced",
               ObservabilityTags{{"textLength", std::to_string(graphemeCount(result.text))},
                                 {"latencyMs", formatString("%.0f", result.latencyMs)}});
    results_->setAwaiting(false);
    const std::optional<FrontmostAppInfo> app =
        frontmostAppDetector_ ? frontmostAppDetector_->currentFrontmostApp() : std::nullopt;

    QPointer<AppCoordinator> self(this);
    auto executor = mainExecutor_;
    auto processor = textPostProcessor_;
    auto observability = observability_;
    auto results = results_;
    ResultState::Kept kept;
    kept.text = result.text;
    kept.seconds = result.latencyMs / 1000;
    kept.app = app;
    // Every result is applied, once, after the ones delivered before it: a newer burst never makes an
    // older one disappear, and each is formatted against what the session really holds. One the end
    // has kept in the history goes no further: each of its steps on the GUI thread asks first.
    ResultState::enqueue(results_, std::move(kept), [=](uint64_t id) {
        if (observability)
            observability->captureSpan("pipeline.totalTranscription", sanitizedMs(result.latencyMs),
                                       {{"textLength", std::to_string(graphemeCount(result.text))}}, SpanStatus::ok,
                                       std::nullopt);
        const auto started = std::chrono::steady_clock::now();
        const auto announceFinished = [&] {
            awaitMain<bool>(*executor, self, [self] {
                emit self->finalResultFinished();
                return true;
            });
        };
        const auto preparation = awaitMain<std::optional<Prepared>>(*executor, self, [self, app, results, id] {
            return results->goesOn(id) ? std::optional(self->prepareFinalResult(app)) : std::nullopt;
        });
        if (!preparation) return;
        if (!*preparation) return announceFinished();
        const Prepared& prepared = **preparation;
        const TextPostProcessingResult processed =
            processor->process(result.text, app, prepared.snippet, prepared.previous);
        if (observability)
            observability->captureSpan(
                "postProcessing",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
                {{"textLength", std::to_string(graphemeCount(processed.text))},
                 {"usedFallback", processed.fallbackReason ? "true" : "false"}},
                SpanStatus::ok, std::nullopt);
        results->formatted(id, processed);
        const auto reprocess = awaitMain<bool>(*executor, self, [=] {
            return self->applyUnlessKept(id, result, app, prepared, processed, false);
        });
        if (reprocess.value_or(false)) {
            // The revision could not take the earlier text's place: the burst goes in on its own.
            const TextPostProcessingResult alone = processor->process(result.text, app, prepared.snippet, std::nullopt);
            results->formatted(id, alone);
            awaitMain<bool>(*executor, self, [=] {
                self->applyUnlessKept(id, result, app, prepared, alone, true);
                return true;
            });
        }
        announceFinished();
    });
}

bool AppCoordinator::applyUnlessKept(uint64_t id, const TranscriptionResult& result,
                                     const std::optional<FrontmostAppInfo>& app, const Prepared& prepared,
                                     const TextPostProcessingResult& processed, bool appendOnly) {
    if (!results_->beginApplying(id)) return false;
    const bool again = applyFinalResult(result, app, prepared, processed, appendOnly);
    results_->endApplying(id, !again);
    return again;
}

void AppCoordinator::keepWhatIsStillOnTheRoad() {
    const auto kept = results_->keepForTheEnd();
    if (kept.empty()) return;
    size_t unformatted = 0;
    for (const auto& text : kept) {
        if (!text.formatted) ++unformatted;
        if (historyStore_)
            historyStore_->add(text.text, text.seconds,
                               text.app ? std::optional<std::string>(text.app->bundleIdentifier) : std::nullopt,
                               text.app ? std::optional<std::string>(text.app->appName) : std::nullopt, text.mode);
    }
    Log::warning("AppCoordinator",
                 formatString("Kept in the history, not typed as the application ends: %zu recognised text(s) still "
                              "being formatted or inserted, %zu of them as recognised, unformatted",
                              kept.size(), unformatted));
}

AppCoordinator::Prepared AppCoordinator::prepareFinalResult(const std::optional<FrontmostAppInfo>& app) {
    Prepared p;
    p.continuing = dictationSession_.shouldContinue(app, sessionTimeoutSeconds_);
    if (!p.continuing) {
        dictationSession_.reset();
        dictationSession_.targetApp = app;
        textInjectionService_->resetSession();
    }
    const auto context = contextReader_->readContext(app, dictationSession_.cachedClipboard);
    dictationSession_.context = context;
    if (!dictationSession_.cachedClipboard)
        dictationSession_.cachedClipboard = context ? context->clipboardText.value_or("") : "";
    if (p.continuing) p.previous = dictationSession_.injectedText;
    if (context) p.snippet = context->formatterContextSnippet();
    return p;
}

std::optional<DictationContext> AppCoordinator::fieldNow(const std::optional<FrontmostAppInfo>& app) {
    return withField(contextReader_->readContext(app, dictationSession_.cachedClipboard));
}

std::optional<DictationContext> AppCoordinator::fieldTheTextWentInto(const std::optional<FrontmostAppInfo>& app) {
    const auto& prepared = dictationSession_.context;
    return withField(prepared ? contextReader_->readFieldAgain(app, *prepared) : fieldNow(app));
}

std::optional<DictationContext> AppCoordinator::fieldOnceItShows(
    const std::optional<FrontmostAppInfo>& app, const std::function<bool(const DictationContext&)>& shows,
    bool unreadEnds) {
    const auto deadline = std::chrono::steady_clock::now() + fieldShownWaitLimit;
    std::optional<DictationContext> last;
    for (;;) {
        auto field = fieldTheTextWentInto(app);
        if (!field && unreadEnds) return field;
        if (field) last = std::move(field);
        if ((last && shows(*last)) || std::chrono::steady_clock::now() >= deadline) return last;
        std::this_thread::sleep_for(fieldShownPoll);
    }
}

std::optional<DictationContext> AppCoordinator::fieldOnceTheInsertionShows(const std::optional<FrontmostAppInfo>& app) {
    const auto& prepared = dictationSession_.context;
    const auto before = prepared ? coordinator::textBeforeCaret(prepared->fieldValue, prepared->cursorPosition)
                                 : std::nullopt;
    if (!before) return fieldTheTextWentInto(app);
    return fieldOnceItShows(app, [&](const DictationContext& field) {
        return coordinator::textBeforeCaret(field.fieldValue, field.cursorPosition) != before;
    }, true);
}

std::optional<bool> AppCoordinator::fieldStillHoldsSessionText(const std::optional<FrontmostAppInfo>& app) {
    const auto context = fieldNow(app);
    if (!context) return std::nullopt;
    return coordinator::fieldEndsWithSessionText(*context->fieldValue, context->cursorPosition,
                                                 context->selectedText.value_or(""),
                                                 dictationSession_.lead + dictationSession_.injectedText);
}

std::optional<std::string> AppCoordinator::insertionRefusedOnTheWayOut() const {
    if (displayLost_) return "the display has gone";
    if (!userAppAsTheEndBegan_) return std::nullopt;
    const auto inFront = frontmostAppDetector_ ? frontmostAppDetector_->currentFrontmostApp() : std::nullopt;
    const auto windowInFront = frontmostAppDetector_ ? frontmostAppDetector_->frontmostWindow() : std::nullopt;
    // Another window of the same application is not where the user was either.
    if (!inFront || inFront != *userAppAsTheEndBegan_ || windowInFront != userWindowAsTheEndBegan_)
        return "the window in front is not the one the user was in";
    // The keys would go to one of this application's own windows (of this instance or another).
    if (inFront->processIdentifier == ::getpid() || inFront->windowClass == "Sorvano")
        return "the window in front is Sorvano's own";
    return std::nullopt;
}

std::string AppCoordinator::notInsertedWhole(const std::string& why, const std::optional<FrontmostAppInfo>& app) {
    const auto part = textInjectionService_->lastPartSent();
    if (!part) return coordinator::notInsertedMessage(why);
    // Keys sent are not characters in the field (a menu that opened took some): where the field can be
    // read, the user hears what it gained; elsewhere only what was sent. The field is the one the text
    // went into, not the menu that stopped the typing and may hold the focus now. An application shows
    // keys a while after it read them (a browser's page takes them in after its window has), and may
    // not answer at once while what the user clicked opens: it is read again until it shows every key
    // sent, or for as long as an insertion is waited for.
    const auto shown = [](const DictationContext& read) {
        return coordinator::FieldShown{read.fieldValue, read.cursorPosition, read.selectedText.value_or("")};
    };
    const auto& prepared = dictationSession_.context;
    if (!prepared || !coordinator::textBeforeCaret(prepared->fieldValue, prepared->cursorPosition))
        return coordinator::partlySentMessage(why, *part);
    std::optional<size_t> arrived;
    fieldOnceItShows(app, [&](const DictationContext& field) {
        arrived = coordinator::charactersArrived(shown(*prepared), shown(field), part->characters);
        return arrived == part->characters;
    }, false);
    if (!arrived) return coordinator::partlySentMessage(why, *part);
    Log::info("Sorvano", formatString("The field the text went into shows %d of the %d characters whose keys were sent",
                                      int(*arrived), int(part->characters)));
    return coordinator::partlyInsertedMessage(why, *part, *arrived);
}

size_t AppCoordinator::resultsInFlight() const { return results_->unfinishedCount(); }

bool AppCoordinator::compositionEndedByTheHotKey() const {
    return focusTakenSince_ && textInjectionService_->compositionEndedSince(*focusTakenSince_);
}

bool AppCoordinator::applyFinalResult(const TranscriptionResult& result, const std::optional<FrontmostAppInfo>& app,
                                      const Prepared& prepared, const TextPostProcessingResult& r, bool appendOnly) {
    using coordinator::FinalResultAction;
    appState_->setIsStreamingActive(false);
    appState_->setActiveProfileName(r.context.profile ? std::optional<std::string>(r.context.profile->appName)
                                                      : std::nullopt);
    appState_->setEffectiveFormattingMode(r.mode);

    FinalResultAction action = FinalResultAction::skip;
    if (appendOnly) {
        action = r.shouldInject ? (prepared.continuing ? FinalResultAction::append : FinalResultAction::insertNew)
                                : FinalResultAction::skip;
    } else {
        coordinator::FinalResultFacts facts;
        facts.continuing = prepared.continuing;
        facts.recordingActive = isRecordingActive_;
        facts.shouldInject = r.shouldInject;
        facts.revisesPreviousInjection = r.revisesPreviousInjection;
        const std::string sessionText = dictationSession_.injectedText;
        facts.liveReplacementAllowed = [&] {
            return ContinuationTextResolver::shouldReplaceLiveDuringRecording(sessionText, r.text);
        };
        facts.fieldStillHoldsSessionText = [&] { return fieldStillHoldsSessionText(app); };
        action = coordinator::chooseFinalResultAction(facts);
    }
    if (action == FinalResultAction::reprocessAndAppend) {
        Log::info("Sorvano", "Revision cannot replace the earlier insertion; inserting the burst on its own");
        return true;
    }

    std::string text = r.text;
    if (action == FinalResultAction::replace)
        text = ContinuationTextResolver::resolvedContinuationText(dictationSession_.injectedText, r.text, r.fallbackReason);
    appState_->setLastTranscription(text);
    if (text.empty() && action != FinalResultAction::skip) {
        // Nothing to insert is no insertion, and no failure to tell the user about either.
        Log::info("Sorvano", "Injection skipped — nothing to insert");
        action = FinalResultAction::skip;
    }

    bool refused = false;
    if (action != FinalResultAction::skip) {
        if (const auto why = insertionRefusedOnTheWayOut()) {
            Log::info("Sorvano", "Kept in the history, not typed as the application ends: " + *why);
            refused = true;
        } else if (compositionEndedByTheHotKey()) {
            Log::info("Sorvano", std::string("Kept in the history, not inserted: ") + compositionShownProblem);
            appState_->setErrorMessage(coordinator::notInsertedMessage(compositionShownProblem));
            refused = true;
        }
        if (refused) action = FinalResultAction::skip;
    }

    bool inserted = false;
    std::string sessionText = text;
    switch (action) {
    case FinalResultAction::replace:
        Log::info("Sorvano", formatString("Cross-burst revision: replacing %d chars", int(dictationSession_.injectedLength)));
        if (!textInjectionService_->replaceLastInjection(int64_t(dictationSession_.injectedLength),
                                                         dictationSession_.lead + text)) {
            // The earlier text could not be taken away, so it is still there: the burst goes after it.
            Log::info("Sorvano", "The earlier insertion could not be replaced; inserting the burst on its own");
            return true;
        }
        inserted = true;
        break;
    case FinalResultAction::append: {
        // The user may have typed since the session's last text: where the field can be read and shows
        // that text, the burst goes after what is before the caret, not after the session's text.
        const auto readBeforeCaret = [](const std::optional<DictationContext>& context) {
            return context ? coordinator::textBeforeCaret(context->fieldValue, context->cursorPosition) : std::nullopt;
        };
        // Read empty, it is a field the user emptied (a message sent, Ctrl+A and BackSpace) only where it
        // showed text once the session's latest text was in; else the application may not show it yet.
        const std::optional<std::string> beforeCaret = coordinator::nextBurstTextBeforeCaret(
            readBeforeCaret(dictationSession_.context), dictationSession_.shownAfterInsertion,
            dictationSession_.lastInsertion, [&] { return readBeforeCaret(fieldNow(app)); });
        Log::info("Sorvano", formatString("Appending to the session (%d chars)", int(graphemeCount(text))));
        inserted = textInjectionService_->inject(text, beforeCaret);
        sessionText = coordinator::sessionTextAfterAppend(dictationSession_.injectedText, text, beforeCaret);
        break;
    }
    case FinalResultAction::insertNew: {
        // Beside a word before the caret the text would run into it; where that cannot be read, it goes as it is.
        const auto& context = dictationSession_.context;
        const std::optional<bool> spaced =
            context ? coordinator::needsSpaceBeforeNewSession(context->fieldValue, context->cursorPosition, text)
                    : std::nullopt;
        const std::string lead = spaced.value_or(false) ? " " : "";
        Log::info("Sorvano", formatString("Injecting new session text (%d chars) into %s, %s", int(graphemeCount(text)),
                                          app ? app->appName.c_str() : "unknown",
                                          !spaced   ? "as it is: the text before the caret is unknown"
                                          : *spaced ? "after a space that parts it from the word before"
                                                    : "as it is"));
        inserted = textInjectionService_->inject(lead + text);
        if (inserted) dictationSession_.lead = lead;
        break;
    }
    default:
        if (!refused)
            Log::info("Sorvano", "Injection skipped — shouldInject=false (autoInsert disabled or filler-only)");
        break;
    }
    if (inserted) {
        dictationSession_.recordInjection(sessionText);
        dictationSession_.lastInsertion = text;
        dictationSession_.addRawSegment(result.text);
        // A field that lost keys on the way differs from the text by what never reached it: read again
        // later, that difference would be learned as the user's own edit.
        const auto field = fieldOnceTheInsertionShows(app);
        dictationSession_.shownAfterInsertion =
            field ? coordinator::textBeforeCaret(field->fieldValue, field->cursorPosition) : std::nullopt;
        if (field && !coordinator::fieldShowsText(*field->fieldValue, text)) {
            Log::warning("Sorvano", "The field does not show every word of the text inserted: keys were lost on the "
                                    "way; its corrections are not learned");
        } else {
            correctionDetector_->scheduleDetection(text, app, contextReader_, dictationSession_.cachedClipboard);
        }
    } else if (action != FinalResultAction::skip) {
        // The words are not in the field; the history below still keeps them, and the user hears why.
        const std::string why = textInjectionService_->lastProblem();
        appState_->setErrorMessage(why.empty() ? std::string(coordinator::insertionFailed) : notInsertedWhole(why, app));
    }

    appState_->setPostProcessingStatus(r.fallbackReason ? "Fallback: " + *r.fallbackReason
                                                        : formatString("Post-processed in %.0fms",
                                                                       r.deterministicLatencyMs + r.aiLatencyMs));
    // An end that came from within the insertion has kept the text already.
    if (historyStore_ && !results_->applyingKeptByTheEnd())
        historyStore_->add(text, result.latencyMs / 1000,
                           app ? std::optional<std::string>(app->bundleIdentifier) : std::nullopt,
                           app ? std::optional<std::string>(app->appName) : std::nullopt, r.mode);
    if (!isRecordingActive_) {
        QPointer<AppCoordinator> self(this);
        QTimer::singleShot(200, this, [self] {
            if (self && !self->isRecordingActive_) self->overlayPresenter_->dismiss();
        });
    }
    return false;
}

}  // namespace sorvano
