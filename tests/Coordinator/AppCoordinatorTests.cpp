#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "../Desktop/DesktopFakes.hpp"
#include "CoordinatorFakes.hpp"
#include "Coordinator/AppCoordinator.hpp"
#include "Coordinator/CoordinatorRules.hpp"
#include "Desktop/Insertion/TextInjectionService.hpp"
#include "DeterministicTestEngine.hpp"
#include "InChildProcess.hpp"
#include "EnergyVADScorer.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Models/ModelPathResolver.hpp"
#include "ASR/OnnxRuntimeError.hpp"
#include "PulseTestServer.hpp"
#include "ScriptedAudioSource.hpp"
#include "Services/DesktopPermissions.hpp"
#include "Services/MicrophoneDeviceMonitor.hpp"
#include "Settings/KeyCodeTable.hpp"
#include "Settings/SettingsManager.hpp"
#include "Support/QtMainThreadExecutor.hpp"
#include "TestSupport.hpp"
#include "WaitableExecutor.hpp"
#include "LoopbackServer.hpp"
#include "Observability/ObservabilityStore.hpp"
#include "PostProcessing/FormatterFactory.hpp"
#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

using test::Journal;

/// Whisper stand-in: recognises like the deterministic engine once its load was let through.
class GatedSusurraEngine final : public ASRTranscribing, public SusurraTextTranscribing {
public:
    TranscriptionResult transcribe(const SampleArray& audio) override { return engine_.transcribe(audio); }
    TextResult transcribeToText(const SampleArray& audio) override { return {engine_.transcribe(audio).text, 1}; }
    std::promise<void> loadMayFinish;
    std::shared_future<void> gate = loadMayFinish.get_future().share();
    std::atomic<bool> loadStarted = false;
    std::atomic<bool> loadReturned = false;

private:
    DeterministicTestEngine engine_;
};

/// Recognition that waits while the test holds it, so that a stopped recording stays "transcribing".
/// It recognises no chunks, so the pipeline over it runs without streaming.
class HeldEngine final : public ASRTranscribing {
public:
    TranscriptionResult transcribe(const SampleArray& audio) override {
        std::unique_lock lock(mutex_);
        ++entered_;
        released_.wait(lock, [&] { return !held_; });
        return engine_.transcribe(audio);
    }
    /// Recognitions begun so far, held or not.
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    /// Set before a recognition: the stop lets it end with its text, as one that finishes just as the
    /// end stops it does.
    bool endsWhenStopped = false;
    void stopAllRecognition() override {
        if (endsWhenStopped) release();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    int entered_ = 0;
    DeterministicTestEngine engine_;
};

/// How many stops of the microphone have been handed to their owner: what the owner does with one on
/// the capture queue is done by then (the pipeline has posted its report of the state the stop left it in).
class StopsHandedOver {
public:
    void add() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool waitFor(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

/// The application's capture service, with a hook in the part of a stop that runs on the caller's
/// thread, counting the stops it handed over.
class HookedCaptureService final : public AudioCaptureService {
public:
    HookedCaptureService(int64_t chunk, std::unique_ptr<AudioInputSource> source,
                         std::shared_ptr<std::function<void()>> hook, std::shared_ptr<StopsHandedOver> handedOver)
        : AudioCaptureService(chunk, std::make_shared<QtMainThreadExecutor>(), std::move(source)),
          hook_(std::move(hook)),
          handedOver_(std::move(handedOver)) {}
    void stopCaptureInBackground(std::function<void(SampleArray)> onStopped) override {
        if (*hook_) (*hook_)();
        AudioCaptureService::stopCaptureInBackground(
            [onStopped = std::move(onStopped), handedOver = handedOver_](SampleArray recording) {
                if (onStopped) onStopped(std::move(recording));
                handedOver->add();
            });
    }

private:
    std::shared_ptr<std::function<void()>> hook_;
    std::shared_ptr<StopsHandedOver> handedOver_;
};

/// A formatter model that answers with the burst's own words, leaving out what was inserted before.
class EchoFormatterEngine final : public AIFormatterEngine {
public:
    std::string name() const override { return "echo"; }
    bool isAvailable() const override { return true; }
    std::string generate(const std::string& text, const std::string&, TextFormattingMode,
                         const std::optional<std::string>&, std::stop_token) const override {
        return text;
    }
};

/// One second of the scripted microphone's 48 kHz stereo: quiet, or a loud tone that reads as speech.
std::vector<float> oneSecond(float amplitude = 0) {
    std::vector<float> samples(96000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = amplitude * float(std::sin(double(i / 2) * 0.0574));
    return samples;
}

void touch(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

class CoordinatorTest : public ::testing::Test {
public:
    CoordinatorTest() {
        for (const auto* list : {&ModelPathResolver::encoderCandidates(), &ModelPathResolver::decoderCandidates(),
                                 &ModelPathResolver::vocabularyCandidates(), &ModelPathResolver::vadCandidates()})
            touch(models / list->front());
        touch(models / "Models" / "susurra-small" / "ggml-small.bin");
    }

    void make(ModelIdSet installed = {}, bool withHistory = true) {
        settings = std::make_shared<SettingsManager>(defaults, EnvironmentMap{});
        modelManager = std::make_shared<test::FakeModels>(std::move(installed), defaultModelFiles);
        if (withHistory) history = std::make_shared<TranscriptionHistoryStore>(historyPath.value_or(historyDir.path()));
        AppCoordinator::Dependencies d;
        d.appState = state;
        d.settingsManager = settings;
        d.modelManager = modelManager;
        d.historyStore = history;
        d.hotkeyManager = hotkeys;
        d.textInjectionService = injector ? injector : std::shared_ptr<TextInjecting>(field);
        d.overlayPresenter = overlay;
        d.frontmostAppDetector = std::make_shared<FixedFrontmostApp>(FrontmostAppInfo{"org.example.Editor", "Editor"});
        d.contextReader = contextReader ? contextReader : std::shared_ptr<DictationContextReading>(field);
        d.correctionDetector = corrections;
        d.textPostProcessor = realProcessor ? realProcessor : std::shared_ptr<TextPostProcessing>(processor);
        d.observabilityStore = observabilityStore;
        d.runtimeEnvironment = environment;
        d.clock = clock;
        if (pipelineCloseLimit) d.pipelineCloseLimit = *pipelineCloseLimit;
        d.soundEffectPlayer = std::make_shared<SoundEffectPlayer>(
            [] { return true; }, [this](const std::string& name) { journal.push_back("cue:" + name); });
        d.permissionManager = permissions ? permissions
                                          : std::make_shared<PermissionManager>(
                                                [] { return MicrophoneAuthorizationStatus::authorized; }, [](auto) {},
                                                [] {}, [] { return true; }, [] {}, std::make_shared<QtMainThreadExecutor>());
        d.runtimeUserDefaults = defaults;
        d.pathResolver = std::make_shared<ModelPathResolver>(ModelSearchPlaces{models.path(), models / "Models", {}});
        d.mainExecutor = mainExecutor;
        PipelineFactories f;
        // An abandoned build may release its capture service after the test has ended: the source keeps
        // its script alive itself.
        f.captureService = [mic = mic, hook = stopCallHook, handedOver = stopsHandedOver, last = lastCapture](int64_t chunk) {
            auto capture = std::make_shared<HookedCaptureService>(
                chunk, std::make_unique<test::ScriptedAudioSource>(mic), hook, handedOver);
            *last = capture;
            return capture;
        };
        f.vadScorer = [](const std::string&) { return std::make_unique<EnergyVADScorer>(); };
        f.parakeetEngine = [this, gate = parakeetGate](const ModelPaths&) -> std::shared_ptr<ASRTranscribing> {
            if (gate) gate->wait();
            if (heldEngine) return heldEngine;
            return std::make_shared<DeterministicTestEngine>();
        };
        f.susurraEngine = [this](const std::string&, const std::string&) {
            auto engine = std::make_shared<GatedSusurraEngine>();
            susurraEngines.push_back(engine);
            return PipelineFactories::SusurraParts{engine, engine, [engine] {
                engine->loadStarted = true;
                engine->gate.wait();
                engine->loadReturned = true;
            }};
        };
        d.factories = f;
        coordinator = std::make_unique<AppCoordinator>(std::move(d));
    }

    void startAndWaitForPipeline() {
        QSignalSpy activated(coordinator.get(), &AppCoordinator::pipelineActivated);
        coordinator->start();
        ASSERT_TRUE(activated.wait(20000)) << state->errorMessage().value_or("no message");
    }

    /// Started with the main thread pumped by hand and the Parakeet build waiting for `buildMayFinish`.
    std::shared_ptr<test::WaitableExecutor> startWithHeldBuild(std::promise<void>& buildMayFinish) {
        auto executor = std::make_shared<test::WaitableExecutor>();
        mainExecutor = executor;
        parakeetGate = buildMayFinish.get_future().share();
        make();
        coordinator->start();
        executor->pump();
        return executor;
    }

    /// Ends a coordinator whose GUI thread is pumped by hand. Its capture queue may still hand the end
    /// of a run to the GUI thread after the shutdown; a stop queued behind that returns once it was
    /// handed over, and the pump then runs it, as the event loop would. Work left unrun would keep the
    /// pipeline and the executor holding each other.
    void endPumping(test::WaitableExecutor& executor) {
        coordinator->shutdown();
        if (auto capture = lastCapture->lock()) capture->stopCapture();
        executor.pump();
        coordinator.reset();
    }

    /// Delivers a final result as the pipeline does, on the GUI thread, and waits until it was applied or dropped.
    void deliver(const std::string& raw, int finishes = 1) {
        QSignalSpy finished(coordinator.get(), &AppCoordinator::finalResultFinished);
        coordinator->handleFinalResult(TranscriptionResult{raw, {}, true, 1500});
        while (finished.count() < finishes) ASSERT_TRUE(finished.wait(20000));
    }

    ~CoordinatorTest() override {
        // A recognition still held would keep the pipeline's inference queue from ever finishing.
        if (heldEngine) heldEngine->release();
        if (coordinator && coordinator->hasStarted()) coordinator->shutdown();
        for (auto& e : susurraEngines) {
            try {
                e->loadMayFinish.set_value();
            } catch (const std::future_error&) {
            }
        }
        QCoreApplication::processEvents();
    }

    Journal journal;
    test::TempDir models;
    test::TempDir historyDir;
    std::optional<std::filesystem::path> historyPath;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<SettingsManager> settings;
    std::shared_ptr<test::FakeModels> modelManager;
    std::shared_ptr<TranscriptionHistoryStore> history;
    std::shared_ptr<test::FakeField> field = std::make_shared<test::FakeField>(journal);
    std::shared_ptr<test::FakeHotkeys> hotkeys = std::make_shared<test::FakeHotkeys>(journal);
    std::shared_ptr<test::FakeOverlay> overlay = std::make_shared<test::FakeOverlay>(journal);
    std::shared_ptr<test::FakeCorrections> corrections = std::make_shared<test::FakeCorrections>();
    std::shared_ptr<test::ScriptedPostProcessor> processor = std::make_shared<test::ScriptedPostProcessor>();
    /// Set before make(): the application's post-processor instead of the scripted one.
    std::shared_ptr<TextPostProcessing> realProcessor;
    /// Set before make(): the application's own injection service typing into `keys`, which the
    /// context reader reads, instead of the fake field.
    void typeInto(const std::shared_ptr<test::KeyedField>& keys) {
        TextInjectionCollaborators parts;
        parts.keyboard = keys;
        parts.clipboard = std::make_shared<test::FakeClipboard>();
        parts.primarySelection = std::make_shared<test::FakeClipboard>();
        parts.delayedExecutor = keyDelays.executor();
        parts.insertionLock = std::make_shared<InsertionLock>(":coordinator-" + std::to_string(::getpid()));
        parts.inputMethods = std::make_shared<test::FakeInputMethods>();
        injector = TextInjectionService::create(std::make_shared<FixedFrontmostApp>(), parts);
        contextReader = keys;
    }
    /// A coordinator with a history of its own that types into a new field holding `text`, each burst
    /// formatted as `answers` say.
    std::shared_ptr<test::KeyedField> makeTypingInto(const std::string& text,
                                                     std::map<std::string, test::ScriptedPostProcessor::Answer> answers) {
        auto keys = std::make_shared<test::KeyedField>();
        keys->text = text;
        typeInto(keys);
        processor = std::make_shared<test::ScriptedPostProcessor>();
        processor->answers = std::move(answers);
        ownHistory.emplace();
        historyPath = ownHistory->path();
        make();
        return keys;
    }
    std::optional<test::TempDir> ownHistory;
    /// The injection service's delayed work (the clipboard's return after a paste), which never runs.
    test::ManualDelays keyDelays;
    /// Set before make(): what inserts and what reads the field, instead of the fake field.
    std::shared_ptr<TextInjecting> injector;
    std::shared_ptr<DictationContextReading> contextReader;
    std::shared_ptr<test::ScriptedAudioSource::Script> mic = std::make_shared<test::ScriptedAudioSource::Script>();
    std::vector<std::shared_ptr<GatedSusurraEngine>> susurraEngines;
    std::shared_ptr<PermissionManager> permissions;
    /// Set before make(): the coordinator's main thread is pumped by hand, and the Parakeet build waits.
    std::shared_ptr<MainThreadExecutor> mainExecutor;
    std::optional<std::shared_future<void>> parakeetGate;
    std::shared_ptr<HeldEngine> heldEngine;
    /// Runs in the caller's part of every stop of the microphone.
    std::shared_ptr<std::function<void()>> stopCallHook = std::make_shared<std::function<void()>>();
    std::shared_ptr<StopsHandedOver> stopsHandedOver = std::make_shared<StopsHandedOver>();
    std::shared_ptr<std::weak_ptr<AudioCaptureService>> lastCapture =
        std::make_shared<std::weak_ptr<AudioCaptureService>>();
    ModelIdSet installed;
    /// Set before make(): whether the default speech model's files are there.
    bool defaultModelFiles = true;
    std::shared_ptr<ObservabilityStoring> observabilityStore;
    EnvironmentMap environment;
    ManualClock manualClock;
    const Clock* clock = nullptr;
    /// Set before make(): how long the end waits for the pipeline to close once it stopped it.
    std::optional<std::chrono::milliseconds> pipelineCloseLimit;
    std::unique_ptr<AppCoordinator> coordinator;
};

TEST_F(CoordinatorTest, FinalResultActions) {
    using Answer = test::ScriptedPostProcessor::Answer;
    struct Case {
        const char* name;
        Answer second;
        std::optional<Answer> secondAlone;
        int64_t caretFromEnd;
        bool failSecond;
        bool replaceFails;
        std::string field;
        std::string sessionText;
        size_t corrections;
        bool insertionError;
    };
    const Case cases[] = {
        // The earlier dictation stays; the new burst goes after it.
        {"append", {"How are you?"}, std::nullopt, 0, false, false, "Hello there. How are you?",
         "Hello there. How are you?", 2, false},
        {"revision replaces", {"Hello there, how are you?", true}, std::nullopt, 0, false, false,
         "Hello there, how are you?", "Hello there, how are you?", 2, false},
        // The user moved the caret since the first insertion: nothing of theirs is replaced.
        {"revision after the caret moved", {"Hello there, how are you?", true}, Answer{"How are you?"}, 3, false, false,
         "Hello there. How are you?", "Hello there. How are you?", 2, false},
        // The old text could not be deleted: the burst is appended and recorded as appended.
        {"revision that cannot delete", {"Hello there, how are you?", true}, Answer{"How are you?"}, 0, false, true,
         "Hello there. How are you?", "Hello there. How are you?", 2, false},
        {"skip", {"Um.", false, false}, std::nullopt, 0, false, false, "Hello there.", "Hello there.", 1, false},
        // Nothing to insert: skipped, not a failed insertion.
        {"nothing to insert", {""}, std::nullopt, 0, false, false, "Hello there.", "Hello there.", 1, false},
        // A failed insertion is not recorded as inserted, so no later revision deletes the user's text.
        {"failed insertion", {"How are you?"}, std::nullopt, 0, true, false, "Hello there.", "Hello there.", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal.clear();
        field = std::make_shared<test::FakeField>(journal);
        processor = std::make_shared<test::ScriptedPostProcessor>();
        corrections = std::make_shared<test::FakeCorrections>();
        state = std::make_shared<AppState>();
        test::TempDir freshHistory;
        processor->answers["one"] = {"Hello there."};
        processor->answers["two"] = c.second;
        if (c.secondAlone) processor->aloneAnswers["two"] = *c.secondAlone;
        historyPath = freshHistory.path();
        make();

        deliver("one");
        EXPECT_EQ(field->text, "Hello there.");
        field->caretFromEnd = c.caretFromEnd;
        field->failInsertions = c.failSecond;
        field->failReplacements = c.replaceFails;
        deliver("two");
        EXPECT_EQ(field->text, c.field);
        EXPECT_EQ(coordinator->dictationSession().injectedText, c.sessionText);
        EXPECT_EQ(corrections->scheduled.size(), c.corrections);
        // Every burst with words is kept in the history; the store keeps no empty text.
        EXPECT_EQ(history->entries().size(), c.second.text.empty() ? 1u : 2u);
        EXPECT_EQ(state->errorMessage().has_value(), c.insertionError);
        EXPECT_EQ(state->postProcessingStatus(), "Post-processed in 43ms");
    }
}

TEST_F(CoordinatorTest, ARevisionRefusedWhileRecordingIsInsertedOnItsOwn) {
    processor->answers["one"] = {"We met on Monday."};
    // Shares no leading words with the earlier text, so the live rule refuses to replace it.
    processor->answers["two"] = {"Totally different revision of everything said", true};
    processor->aloneAnswers["two"] = {"Then we left."};
    make();
    startAndWaitForPipeline();
    deliver("one");
    hotkeys->press();  // the user is speaking again
    ASSERT_TRUE(coordinator->isRecordingActive());
    deliver("two");
    EXPECT_EQ(field->text, "We met on Monday. Then we left.");
    EXPECT_EQ(history->entries().size(), 2u);
    hotkeys->release();
}

// A dictation after the session's time starts a session of its own, beside the earlier one's words:
// where the field shows them it is parted from them by a space, which the history leaves out and a
// revision in its session keeps; where the field cannot be read it goes in as it is.
TEST_F(CoordinatorTest, ANewSessionBesideAWordIsSpacedFromIt) {
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "the field read" : "the field unreadable");
        journal.clear();
        field = std::make_shared<test::FakeField>(journal);
        field->readable = readable;
        test::TempDir freshHistory;
        historyPath = freshHistory.path();
        processor->answers["one"] = {"Hello there."};
        processor->answers["two"] = {"How are you?"};
        processor->answers["three"] = {"How are you, friend?", true};
        clock = &manualClock;
        make();

        deliver("one");
        EXPECT_EQ(field->text, "Hello there.") << "nothing goes before the text in an empty field";
        manualClock.advance(AppCoordinator::Dependencies{}.sessionTimeoutSeconds + 1);
        deliver("two");
        deliver("three");
        if (readable) {
            EXPECT_EQ(field->text, "Hello there. How are you, friend?");
            Journal typed;
            std::copy_if(journal.begin(), journal.end(), std::back_inserter(typed),
                         [](const std::string& entry) { return entry.starts_with("inject") || entry.starts_with("replace"); });
            EXPECT_EQ(typed, (Journal{"inject:Hello there.", "inject: How are you?", "replace:13: How are you, friend?"}));
        } else {
            EXPECT_EQ(field->text, "Hello there.How are you, friend?");
        }
        EXPECT_EQ(coordinator->dictationSession().injectedText, "How are you, friend?");
        ASSERT_EQ(history->entries().size(), 3u);
        EXPECT_EQ(history->entries()[1].text, "How are you?");
        coordinator.reset();
    }
}

// The application's own injection service types each burst of a session into the field, after the text
// before it with a space only where words written with spaces meet; the session remembers exactly what
// was typed, which a revision then selects and replaces, and nothing else.
TEST_F(CoordinatorTest, TheSessionHoldsExactlyWhatTheInjectionServiceTyped) {
    struct Case {
        const char* name;
        std::string field;  // before the session
        std::string first, second, revised;
        std::string appended, replaced;  // the field after the second burst and after the revision
    };
    const Case cases[] = {
        {"Chinese", "笔记：", "你好。", "谢谢", "你好。谢谢！", "笔记：你好。谢谢", "笔记：你好。谢谢！"},
        {"Japanese after Latin", "Memo", "こんにちは。", "ありがとう", "こんにちは。ありがとう。",
         "Memoこんにちは。ありがとう", "Memoこんにちは。ありがとう。"},
        {"Thai", "สวัสดี", "ครับ", "ขอบคุณ", "ครับขอบคุณมาก", "สวัสดีครับขอบคุณ", "สวัสดีครับขอบคุณมาก"},
        {"Latin", "Notes:", "Hello there.", "How are you?", "Hello there. How are you, friend?",
         "Notes: Hello there. How are you?", "Notes: Hello there. How are you, friend?"},
    };
    clock = &manualClock;  // one session, however long the machine takes
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto keys = makeTypingInto(c.field, {{"one", {c.first}}, {"two", {c.second}}, {"three", {c.revised, true}}});
        const auto& session = coordinator->dictationSession();
        for (const char* burst : {"one", "two", "three"}) {
            deliver(burst);
            EXPECT_EQ(keys->text, c.field + session.lead + session.injectedText) << "after burst " << burst;
            if (std::string(burst) == "two") {
                EXPECT_EQ(keys->text, c.appended);
            }
        }
        EXPECT_EQ(keys->text, c.replaced);
        coordinator.reset();
    }
}

// Between two bursts of a session the user types in the field: the next burst goes after what they
// typed as a new session's text goes after the word before the caret, with one space only where words
// written with spaces meet. The session keeps its own texts only, so the revision that comes next does
// not take the place of what the user typed: it goes in on its own. Where the field cannot be read,
// the burst goes after the session's own text.
TEST_F(CoordinatorTest, ABurstGoesAfterWhatTheUserTypedSinceTheSessionsLastText) {
    struct Case {
        const char* name;
        std::string typed;
        std::string appended;  // the field after the second burst
        std::string session;   // the session's text, as its two insertions typed it
    };
    const Case cases[] = {
        {"a space", " ", "Hello there. Hello there.", "Hello there.Hello there."},
        {"kana", "ね", "Hello there.ねHello there.", "Hello there.Hello there."},
        {"a word", " and", "Hello there. and Hello there.", "Hello there. Hello there."},
        {"an opening bracket", " (", "Hello there. (Hello there.", "Hello there.Hello there."},
    };
    clock = &manualClock;  // one session, however long the machine takes
    const auto script = [&] {
        processor = std::make_shared<test::ScriptedPostProcessor>();
        processor->answers["one"] = {"Hello there."};
        processor->answers["two"] = {"Hello there."};
        processor->answers["three"] = {"Hello there, hello there, bye.", true};
        processor->aloneAnswers["three"] = {"Bye."};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto keys = std::make_shared<test::KeyedField>();
        typeInto(keys);
        script();
        test::TempDir freshHistory;
        historyPath = freshHistory.path();
        make();
        deliver("one");
        keys->text += c.typed;
        deliver("two");
        EXPECT_EQ(keys->text, c.appended);
        EXPECT_EQ(coordinator->dictationSession().lead + coordinator->dictationSession().injectedText, c.session);
        deliver("three");
        EXPECT_EQ(keys->text, c.appended + " Bye.");
        coordinator.reset();
    }

    SCOPED_TRACE("the field unreadable");
    injector.reset();
    contextReader.reset();
    field = std::make_shared<test::FakeField>(journal);
    field->readable = false;
    script();
    test::TempDir freshHistory;
    historyPath = freshHistory.path();
    make();
    deliver("one");
    field->text += " ";
    deliver("two");
    EXPECT_EQ(field->text, "Hello there.  Hello there.");
}

// A read of the field taken before the application showed the session's latest text (a busy one, the
// next result already queued) shows the field without it: the session's own text decides what the next
// burst goes after, not the read, which would have it run into that text.
TEST_F(CoordinatorTest, AReadThatDoesNotShowTheSessionsLatestTextLeavesItToTheSession) {
    clock = &manualClock;  // one session, however long the machine takes
    processor->answers["one"] = {"Hello there."};
    processor->answers["two"] = {"How are you"};
    processor->answers["three"] = {"Fine"};
    auto keys = std::make_shared<test::KeyedField>();
    // Late for the check after the insertion and for the next burst's first look.
    keys->lateReads = 2;
    typeInto(keys);
    make();
    deliver("one");
    deliver("two");
    EXPECT_EQ(keys->text, "Hello there. How are you");
    // The user's words typed after the session's text still count where the read shows that text.
    keys->lateReads = 0;
    keys->text += " and";
    deliver("three");
    EXPECT_EQ(keys->text, "Hello there. How are you and Fine");
}

// A read that shows the field empty before the caret is a field the user emptied (a message sent,
// Ctrl+A and BackSpace) only where the field showed text before its caret once the session's latest
// text had gone in: no application takes back what it showed. After an insertion the field is read
// until it shows it, for a moment: a busy application shows a short text, which nothing waited for,
// a few reads late, and the user may empty the field as soon as it does. One that shows the text to
// no read tells nothing, and the session's text decides.
TEST_F(CoordinatorTest, AFieldReadEmptyWasEmptiedOnlyWhereItShowedTextSinceTheSessionsLatestText) {
    struct Case {
        const char* name;
        int lateReads;
        bool emptied;       // by the user, before the second burst
        std::string holds;  // once the second burst is in
    };
    const Case cases[] = {
        {"shown a few reads late", 3, false, "Hello there. How are you"},
        {"shown to no read", std::numeric_limits<int>::max(), false, "Hello there. How are you"},
        {"emptied once it showed the text", 0, true, "How are you"},
        {"emptied once it showed the text a few reads late", 3, true, "How are you"},
    };
    clock = &manualClock;  // one session, however long the machine takes
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto keys = makeTypingInto("", {{"one", {"Hello there."}}, {"two", {"How are you"}}});
        keys->lateReads = c.lateReads;
        deliver("one");
        if (c.emptied) keys->text.clear();
        deliver("two");
        EXPECT_EQ(keys->text, c.holds);
        coordinator.reset();
    }
}

// A text the insertion did not get in is kept, and the user is told why in words, not only that; of
// one that stopped partway, how much the field shows, or, where it cannot be read, how much was sent.
// Either teaches the dictionary nothing, and neither does one whose field lost keys on the way.
TEST_F(CoordinatorTest, ATextNotInsertedTellsTheUserWhy) {
    struct Case {
        const char* name;
        std::optional<TypingStop> stop;
        std::optional<std::string> message;
        /// Bytes that go out before the stop.
        size_t typed = 0;
        /// The last of those that never land.
        size_t lost = 0;
        bool readable = true;
        /// The menu has the focus once it stops the typing.
        bool menuTakesTheFocus = false;
        /// Reads of the field after the keys that show it as before them, then that find nothing.
        int lateReads = 0, unansweredReads = 0;
        bool caretGoesWithTheFocus = false;
    };
    const Case cases[] = {
        {"inserted", std::nullopt, std::nullopt},
        {"a menu open",
         TypingStop::menuOpen,
         "The text was not inserted: a menu is open in the window the text was meant for. It is kept in the history."},
        {"the accessibility bus silent",
         TypingStop::menuUnknown,
         "The text was not inserted: the window the text was meant for did not say in time, over the accessibility "
         "bus, whether a menu is open in it. It is kept in the history."},
        // Part of it is in the field: the user is told how much, not that none of it is.
        {"a menu opened partway",
         TypingStop::menuOpen,
         "Only 4 of the 13 characters of the text were inserted: a menu is open in the window the text was meant for. "
         "The whole text is kept in the history.",
         4},
        // The menu took some of the keys that went out: the count is the field's.
        {"a menu that took keys",
         TypingStop::menuOpen,
         "Only 3 of the 13 characters of the text were inserted: a menu is open in the window the text was meant for. "
         "The whole text is kept in the history.",
         8, 5},
        // The count is the field's the text went into, not the menu's that has the focus now.
        {"a menu that took keys and holds the focus",
         TypingStop::menuOpen,
         "Only 3 of the 13 characters of the text were inserted: a menu is open in the window the text was meant for. "
         "The whole text is kept in the history.",
         8, 5, true, true},
        {"a click partway",
         TypingStop::userClicked,
         "Only 4 of the 13 characters of the text were inserted: the user clicked while the text was typed. The "
         "whole text is kept in the history.",
         4},
        // The field shows the keys a while after they went, and at first does not answer at all, as a
        // browser's page while the list the user clicked opens; then without a caret, the list having
        // the focus: it is read until it shows every key sent.
        {"a click partway, shown late",
         TypingStop::userClicked,
         "Only 4 of the 13 characters of the text were inserted: the user clicked while the text was typed. The "
         "whole text is kept in the history.",
         4, 0, true, true, 3, 2, true},
        {"a menu that took every key sent",
         TypingStop::menuOpen,
         "The text was not inserted: a menu is open in the window the text was meant for. It is kept in the history.",
         8, 8},
        {"a field that cannot be read",
         TypingStop::menuOpen,
         "The keys of only 4 of the 13 characters of the text were sent: a menu is open in the window the text was "
         "meant for. The window cannot be read to tell how many arrived. The whole text is kept in the history.",
         4, 0, false},
        // Every key went out, and some never landed: the user is not told, and nothing is learned.
        {"keys lost on the way", std::nullopt, std::nullopt, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto keys = std::make_shared<test::KeyedField>();
        keys->stopsTyping = c.stop;
        keys->typedBeforeTheStop = c.typed;
        keys->keysLost = c.lost;
        keys->readable = c.readable;
        keys->menuTakesTheFocus = c.menuTakesTheFocus;
        keys->lateReads = c.lateReads;
        keys->unansweredReads = c.unansweredReads;
        keys->caretGoesWithTheFocus = c.caretGoesWithTheFocus;
        typeInto(keys);
        test::TempDir freshHistory;
        historyPath = freshHistory.path();
        corrections = std::make_shared<test::FakeCorrections>();
        state = std::make_shared<AppState>();
        make();
        deliver("one two three");
        EXPECT_EQ(state->errorMessage(), c.message);
        EXPECT_EQ(history->entries().size(), 1u);
        EXPECT_EQ(corrections->scheduled.size(), !c.stop && c.lost == 0 ? 1u : 0u);
        coordinator.reset();
    }
}

TEST_F(CoordinatorTest, ResultsAreAppliedInTheOrderDeliveredEachExactlyOnce) {
    make();
    startAndWaitForPipeline();
    processor->hold("first");
    QSignalSpy finished(coordinator.get(), &AppCoordinator::finalResultFinished);
    coordinator->handleFinalResult(TranscriptionResult{"first", {}, true, 10});
    coordinator->handleFinalResult(TranscriptionResult{"second", {}, true, 1500});
    // A new recording while both are on their way takes nothing from them.
    hotkeys->press();
    hotkeys->release();
    processor->release("first");
    while (finished.count() < 2) ASSERT_TRUE(finished.wait(20000));
    EXPECT_EQ(field->text, "first second");
    ASSERT_EQ(history->entries().size(), 2u);
    EXPECT_EQ(history->entries()[1].text, "first");
    EXPECT_EQ(history->entries()[0].text, "second");
    EXPECT_DOUBLE_EQ(history->entries()[0].durationSeconds, 1.5);
    // The second was formatted knowing what the first had inserted.
    EXPECT_EQ(processor->previousSeen(), (std::vector<std::optional<std::string>>{std::nullopt, "first"}));
}

/// `seconds` of a loud tone on the scripted microphone (it reads as speech), then a pause long
/// enough to close the burst.
void speakBurst(test::ScriptedAudioSource::Script& mic, double seconds) {
    const auto second = oneSecond(0.3f);
    const size_t samples = size_t(seconds * 96000) / 2 * 2;
    std::vector<float> tone(samples);
    for (size_t i = 0; i < samples; ++i) tone[i] = second[i % second.size()];
    mic.play(tone);
    for (int i = 0; i < 2; ++i) mic.play(oneSecond());
}

/// The seconds of audio the deterministic engine reports having heard ("2.40 s of audio ...").
double heardSeconds(const std::string& text) {
    const auto at = text.find(" s of audio");
    return at == std::string::npos ? -1 : std::stod(text.substr(text.rfind(' ', at - 1) + 1));
}

/// Turns the event loop at least once before reading the condition: what the coordinator knows
/// is only as fresh as the reports it has taken in from the queue.
bool turnEventLoopUntil(const std::function<bool()>& condition, int limitMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    do {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
    } while (!condition());
    // A condition on the pipeline's own state may come true just after it posted its last reports:
    // they are taken in before the test reads what they carry.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents();
    return true;
}

/// The pipeline has finished the recording and the coordinator has taken in its return to idle, so
/// that the next press starts capturing at once. The application state alone would not do: until its
/// reports are taken in it still holds the idle from before the last press.
bool pipelineComesToRest(CoordinatorTest& t) {
    return turnEventLoopUntil([&] {
        return t.coordinator->pipeline()->state() == PipelineState::idle &&
               t.state->pipelineState() == PipelineState::idle;
    });
}

// A registered key's press takes the focus from the window for a moment, which ends an input method's
// composition there: the dictation of such a press goes into the history alone, saying why, where the
// field's composition ended after its first such press (a toggled recording's second press is one too);
// a press that took no focus (Caps Lock) asks nothing, and a composition ended before a dictation
// began keeps nothing out of the field, whatever an earlier dictation's press ended.
TEST_F(CoordinatorTest, ADictationWhosePressEndedACompositionStaysInTheHistory) {
    processor->answers["one"] = {"Hello there."};
    make();
    startAndWaitForPipeline();
    using std::chrono::seconds;
    const auto refusal = coordinator::notInsertedMessage(compositionShownProblem);
    struct Row {
        const char* label;
        /// When each press took the focus, from the row's start; none: it took none.
        std::vector<std::optional<seconds>> presses;
        /// When the field's composition ended as the focus left it, from the row's start.
        std::optional<seconds> compositionEnded;
        bool inserted;
    };
    const Row rows[] = {
        {"held, the composition ended after the press", {seconds(10)}, seconds(11), false},
        {"held, a composition ended before the press", {seconds(10)}, seconds(9), true},
        {"Caps Lock, which takes no focus", {std::nullopt}, seconds(11), true},
        // The first press came to no grab (a popup of the window held the keyboard), the second did.
        {"toggled, ended after the second press", {std::nullopt, seconds(20)}, seconds(21), false},
        {"toggled, ended after the first press", {seconds(10), seconds(20)}, seconds(11), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto start = std::chrono::steady_clock::now();
        field->compositionEndedAt = row.compositionEnded ? std::optional(start + *row.compositionEnded) : std::nullopt;
        state->setErrorMessage(std::nullopt);
        journal.clear();
        const size_t entries = history->entries().size();
        for (size_t press = 0; press < row.presses.size(); ++press) {
            if (row.presses[press]) hotkeys->takeFocus(start + *row.presses[press]);
            if (press == 0) hotkeys->press();
            else hotkeys->release();
        }
        deliver("one");
        if (row.presses.size() == 1) hotkeys->release();
        EXPECT_EQ(history->entries().size(), entries + 1);
        const bool injected = std::count(journal.begin(), journal.end(), "inject:Hello there.") == 1;
        EXPECT_EQ(injected, row.inserted);
        EXPECT_EQ(state->errorMessage(), row.inserted ? std::nullopt : std::optional(refusal));
        const bool asked = std::count(journal.begin(), journal.end(), "compositionEndedSince") > 0;
        const bool focusTaken =
            std::any_of(row.presses.begin(), row.presses.end(), [](const auto& taken) { return taken.has_value(); });
        EXPECT_EQ(asked, focusTaken);
        // The next row's dictation begins with nothing in flight.
        ASSERT_TRUE(pipelineComesToRest(*this));
        ASSERT_TRUE(turnEventLoopUntil([&] { return coordinator->resultsInFlight() == 0; }));
    }
}

/// Two bursts in one press; the second stays in recognition until the test lets the engine go.
void dictateTwoBurstsTheLastHeld(CoordinatorTest& t) {
    t.hotkeys->press();
    speakBurst(*t.mic, 0.5);
    t.heldEngine->hold();
    speakBurst(*t.mic, 1.0);
    t.hotkeys->release();
}

/// Waits on the test's own thread, leaving the result the pipeline posts in the event queue.
bool pipelineBecomesIdleWithoutTheEventLoop(CoordinatorTest& t) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (t.coordinator->pipeline()->state() != PipelineState::idle) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

/// The user's day as scenarios over the real pipeline and a scripted microphone: press, speak, pause,
/// release, with a change in the middle. Every burst spoken while the user meant to dictate lands
/// once, in order, in the field and the history; speech after the recording was ended lands nowhere;
/// the microphone is off after the last release, and recording state and overlay are at rest.
TEST_F(CoordinatorTest, EveryBurstLandsOnceWhateverHappensInTheMiddle) {
    struct Row {
        const char* name;
        std::function<void(CoordinatorTest&)> arrange;  // before make()
        std::function<void(CoordinatorTest&)> script;
        int bursts;
        bool endsShutDown = false;
    };
    const auto mismatch = OnnxRuntimeError::inferenceFailed(
        "Non-zero status code returned while running Add node. Name:'/layers.0/self_attn/Add_2' "
        "BroadcastIterator::Append axis == 1 || axis == largest was false.");
    // Ends the recording in the middle, then speaks on: those words were never meant to be dictated.
    // With the first burst held, the change finds it still in recognition, as a busy machine would.
    auto changeThenSpeakThenDictate = [](std::function<void(CoordinatorTest&)> change, bool firstBurstHeld = false) {
        return [change, firstBurstHeld](CoordinatorTest& t) {
            t.hotkeys->press();
            if (firstBurstHeld) t.heldEngine->hold();
            speakBurst(*t.mic, 0.5);
            change(t);
            EXPECT_FALSE(t.coordinator->isRecordingActive());
            speakBurst(*t.mic, 3.0);
            if (firstBurstHeld) QTimer::singleShot(0, [engine = t.heldEngine] { engine->release(); });
            ASSERT_TRUE(pipelineComesToRest(t));
            t.hotkeys->press();
            speakBurst(*t.mic, 1.0);
            t.hotkeys->release();
        };
    };
    const Row rows[] = {
        {"two bursts in one press", nullptr,
         [](CoordinatorTest& t) {
             t.hotkeys->press();
             speakBurst(*t.mic, 0.5);
             speakBurst(*t.mic, 1.0);
             t.hotkeys->release();
         },
         2},
        {"dictation mode changed while recording", nullptr,
         changeThenSpeakThenDictate([](CoordinatorTest& t) { t.settings->setDictationMode(DictationMode::toggle); }), 2},
        {"hot key changed while recording", nullptr,
         changeThenSpeakThenDictate([](CoordinatorTest& t) { t.settings->setHotkey(96, 0); }), 2},
        {"hot key changed while the first burst is still recognised",
         [](CoordinatorTest& t) { t.heldEngine = std::make_shared<HeldEngine>(); },
         changeThenSpeakThenDictate([](CoordinatorTest& t) { t.settings->setHotkey(96, 0); }, true), 2},
        {"a rebuilding setting while recording", nullptr,
         [](CoordinatorTest& t) {
             QSignalSpy activated(t.coordinator.get(), &AppCoordinator::pipelineActivated);
             t.hotkeys->press();
             speakBurst(*t.mic, 0.5);
             t.settings->setStreamingChunkDurationMs(480);
             QCoreApplication::processEvents();
             speakBurst(*t.mic, 1.0);
             t.hotkeys->release();
             ASSERT_TRUE(activated.count() > 0 || activated.wait(20000)) << "rebuilt once the dictation was delivered";
             t.hotkeys->press();
             speakBurst(*t.mic, 1.5);
             t.hotkeys->release();
         },
         3},
        {"the runtime fallback while recording", [](CoordinatorTest& t) { t.installed = {"susurra-small"}; },
         [mismatch](CoordinatorTest& t) {
             QSignalSpy activated(t.coordinator.get(), &AppCoordinator::pipelineActivated);
             t.hotkeys->press();
             speakBurst(*t.mic, 0.5);
             ASSERT_TRUE(t.coordinator->handleParakeetRuntimeIncompatibility(mismatch, "parakeet-tdt-0.6b"));
             QCoreApplication::processEvents();
             speakBurst(*t.mic, 1.0);
             t.hotkeys->release();
             ASSERT_TRUE(turnEventLoopUntil([&] { return !t.susurraEngines.empty(); }));
             t.susurraEngines.front()->loadMayFinish.set_value();
             ASSERT_TRUE(activated.count() > 0 || activated.wait(20000));
             EXPECT_EQ(t.coordinator->activePipelineModelId(), "susurra-small");
             t.hotkeys->press();
             speakBurst(*t.mic, 1.5);
             t.hotkeys->release();
         },
         3},
        {"the next press while a burst is still post-processed",
         [](CoordinatorTest& t) { t.processor->delay = std::chrono::milliseconds(300); },
         [](CoordinatorTest& t) {
             t.hotkeys->press();
             speakBurst(*t.mic, 0.5);
             t.hotkeys->release();
             ASSERT_TRUE(turnEventLoopUntil([&] { return t.processor->started > 0; }));
             t.hotkeys->press();
             ASSERT_TRUE(t.mic->waitForStarts(2));
             speakBurst(*t.mic, 1.0);
             t.hotkeys->release();
         },
         2},
        {"the next press while the last burst is still recognised",
         [](CoordinatorTest& t) { t.heldEngine = std::make_shared<HeldEngine>(); },
         [](CoordinatorTest& t) {
             t.hotkeys->press();
             t.heldEngine->hold();
             speakBurst(*t.mic, 0.5);
             t.hotkeys->release();
             t.hotkeys->press();
             // A device delivers once it is open, which is after the last recording's stop.
             ASSERT_TRUE(t.mic->waitForStarts(2));
             speakBurst(*t.mic, 1.0);
             t.hotkeys->release();
             t.heldEngine->release();
         },
         2},
        {"shutdown while the last burst is recognised",
         [](CoordinatorTest& t) { t.heldEngine = std::make_shared<HeldEngine>(); },
         [](CoordinatorTest& t) {
             dictateTwoBurstsTheLastHeld(t);
             // Let go while the shutdown waits for it.
             QTimer::singleShot(50, [engine = t.heldEngine] { engine->release(); });
             t.coordinator->shutdown();
         },
         2, true},
        {"shutdown once the last result was delivered and still waits in the event queue",
         [](CoordinatorTest& t) { t.heldEngine = std::make_shared<HeldEngine>(); },
         [](CoordinatorTest& t) {
             dictateTwoBurstsTheLastHeld(t);
             t.heldEngine->release();
             ASSERT_TRUE(pipelineBecomesIdleWithoutTheEventLoop(t));
             t.coordinator->shutdown();
         },
         2, true},
        {"shutdown while the last result is delivered behind the events it takes in first",
         [](CoordinatorTest& t) { t.heldEngine = std::make_shared<HeldEngine>(); },
         [](CoordinatorTest& t) {
             dictateTwoBurstsTheLastHeld(t);
             // Runs among the events the shutdown takes in: the result is posted after them.
             QMetaObject::invokeMethod(
                 QCoreApplication::instance(),
                 [&t] {
                     t.heldEngine->release();
                     EXPECT_TRUE(pipelineBecomesIdleWithoutTheEventLoop(t));
                 },
                 Qt::QueuedConnection);
             t.coordinator->shutdown();
         },
         2, true},
        {"a formatter that answers with the new part only",
         [](CoordinatorTest& t) {
             t.environment["SORVANO_AI_BACKEND"] = "rule-based";
             auto formatter = std::make_shared<AIFormatter>(std::make_shared<EchoFormatterEngine>(), 2000,
                                                            buildFormatterLimits({}));
             auto profiles = std::make_shared<AppProfileManager>(*t.defaults, "sorvano.appProfiles");
             auto dictionary = std::make_shared<CustomVocabularyStore>(*t.defaults, "sorvano.customVocabulary");
             t.realProcessor = std::make_shared<TextPostProcessor>(
                 VoiceCommandProcessor(VoiceCommandProcessor::Strictness::automatic()), dictionary, profiles, formatter,
                 true, true, TextFormattingMode::clean, true, *t.defaults);
         },
         [](CoordinatorTest& t) {
             t.hotkeys->press();
             speakBurst(*t.mic, 0.5);
             speakBurst(*t.mic, 1.0);
             speakBurst(*t.mic, 1.5);
             t.hotkeys->release();
         },
         3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (coordinator && coordinator->hasStarted()) coordinator->shutdown();
        coordinator.reset();
        journal.clear();
        field = std::make_shared<test::FakeField>(journal);
        processor = std::make_shared<test::ScriptedPostProcessor>();
        realProcessor.reset();
        heldEngine.reset();
        installed.clear();
        environment.clear();
        state = std::make_shared<AppState>();
        defaults = std::make_shared<InMemoryUserDefaults>();
        mic = std::make_shared<test::ScriptedAudioSource::Script>();
        test::TempDir freshHistory;
        historyPath = freshHistory.path();
        // One recognition per burst; set before the start, so that no rebuild follows it.
        defaults->set("sorvano.streaming.enabled", false);
        if (row.arrange) row.arrange(*this);
        make(installed);
        ASSERT_FALSE(settings->streamingEnabled());
        startAndWaitForPipeline();

        row.script(*this);
        if (HasFatalFailure()) return;
        // Each row reports on its own: a failed one does not hide the rows after it.
        const bool settled = turnEventLoopUntil([&] {
            return history->entries().size() >= size_t(row.bursts) && state->pipelineState() == PipelineState::idle &&
                   !journal.empty() && (journal.back() == "overlay.dismiss" || journal.back() == "overlay.hide");
        });
        QCoreApplication::processEvents();
        auto entries = history->entries();
        std::reverse(entries.begin(), entries.end());
        if (!settled || entries.size() != size_t(row.bursts)) {
            ADD_FAILURE() << entries.size() << " of " << row.bursts << " bursts in the history; field: " << field->text;
            continue;
        }
        std::string expected;
        double previousSeconds = 0;
        for (const auto& entry : entries) {
            const double heard = heardSeconds(entry.text);
            EXPECT_GT(heard, previousSeconds) << "in spoken order: " << entry.text;
            EXPECT_LT(heard, 3.0) << "spoken after the recording ended: " << entry.text;
            previousSeconds = heard;
            expected += (expected.empty() ? "" : " ") + entry.text;
        }
        EXPECT_EQ(field->text, expected) << "each burst once, after the ones before it";
        EXPECT_FALSE(mic->running) << "the microphone is off after the last release";
        EXPECT_FALSE(coordinator->isRecordingActive());
        EXPECT_EQ(coordinator->hasStarted(), !row.endsShutDown);
        if (!row.endsShutDown) {
            EXPECT_EQ(coordinator->pipeline()->state(), PipelineState::idle);
        }
    }
}

// With no speech model that can run, a press says why and where to get one, and the status does not
// claim "Ready" until a model is there; then the next press dictates.
TEST_F(CoordinatorTest, APressWithNoUsableSpeechModelSaysWhyAndTheStatusIsNotReady) {
    defaultModelFiles = false;
    make();
    coordinator->start();
    QCoreApplication::processEvents();
    EXPECT_NE(state->statusText(), "Ready");
    hotkeys->press();
    ASSERT_TRUE(turnEventLoopUntil([&] { return state->errorMessage().has_value(); }));
    EXPECT_NE(state->errorMessage()->find("Settings > Model"), std::string::npos) << *state->errorMessage();
    EXPECT_NE(state->statusText(), "Ready");
    EXPECT_FALSE(coordinator->isRecordingActive());
    hotkeys->release();

    modelManager->setDefaultFiles(true);
    QSignalSpy activated(coordinator.get(), &AppCoordinator::pipelineActivated);
    hotkeys->press();
    ASSERT_TRUE(activated.count() > 0 || activated.wait(20000));
    ASSERT_TRUE(turnEventLoopUntil([&] { return coordinator->isRecordingActive(); }));
    hotkeys->release();
    ASSERT_TRUE(turnEventLoopUntil([&] { return state->pipelineState() == PipelineState::idle; }));
    EXPECT_EQ(state->statusText(), "Ready");
}

TEST_F(CoordinatorTest, AFailedStartLeavesNothingRecordingAndSaysWhy) {
    mic->failStart = true;
    make();
    startAndWaitForPipeline();
    // The microphone is opened after the press has been answered; its failure comes back later.
    journal.clear();
    hotkeys->press();
    ASSERT_TRUE(turnEventLoopUntil([&] { return state->errorMessage().has_value(); }));
    ASSERT_TRUE(turnEventLoopUntil([&] { return !coordinator->isRecordingActive(); }));
    EXPECT_FALSE(hotkeys->recording);
    EXPECT_EQ(coordinator->pipeline()->state(), PipelineState::idle);
    EXPECT_EQ(state->errorMessage()->rfind("Failed to start recording: ", 0), 0u) << *state->errorMessage();
    EXPECT_EQ(journal.back(), "overlay.dismiss");

    // A release that comes while the failing start is still under way ends it without a recording.
    state->setErrorMessage(std::nullopt);
    hotkeys->press();
    hotkeys->release();
    ASSERT_TRUE(turnEventLoopUntil([&] { return state->errorMessage().has_value(); }));
    EXPECT_FALSE(coordinator->isRecordingActive());
    // The failure is told as soon as it comes back; the release's stop may still be winding down
    // the pipeline then, with nothing to transcribe.
    ASSERT_TRUE(turnEventLoopUntil([&] { return coordinator->pipeline()->state() == PipelineState::idle; }));
    EXPECT_TRUE(field->text.empty());

    // The device works again: the next press records.
    mic->failStart = false;
    hotkeys->press();
    ASSERT_TRUE(mic->waitForStarts(1));
    EXPECT_TRUE(coordinator->isRecordingActive());
    hotkeys->release();
    ASSERT_TRUE(turnEventLoopUntil([&] { return coordinator->pipeline()->state() == PipelineState::idle; }));
}

// The microphone stops on its own while the key is down: the recording ends as the release would end
// it (stop cue, the overlay through processing to its dismissal, the speech so far inserted once) and
// the panel says why. The hot key forgets the hold, so the key's release ends nothing more and the
// next press records.
TEST_F(CoordinatorTest, AMicrophoneLostWhileRecordingEndsItAsAReleaseWouldAndSaysWhy) {
    defaults->set("sorvano.streaming.enabled", false);  // one recognition per burst
    make();
    startAndWaitForPipeline();
    hotkeys->press();
    ASSERT_TRUE(mic->waitForStarts(1));
    mic->play(oneSecond(0.3f));  // a phrase still under way when the device goes
    journal.clear();
    mic->fail("Lost the connection to the sound server.");
    ASSERT_TRUE(turnEventLoopUntil([&] {
        return history->entries().size() == 1 && state->pipelineState() == PipelineState::idle &&
               !journal.empty() && journal.back() == "overlay.dismiss";
    }));
    EXPECT_FALSE(coordinator->isRecordingActive());
    EXPECT_FALSE(mic->running);
    EXPECT_FALSE(hotkeys->recording) << "the hot key still holds the recording";
    EXPECT_EQ(state->errorMessage().value_or(""), "Recording stopped: Lost the connection to the sound server.");
    Journal steps;  // what the user sees and hears, and the hot key
    for (const auto& entry : journal)
        for (const char* kind : {"cue:", "overlay.", "hotkey."})
            if (entry.rfind(kind, 0) == 0) steps.push_back(entry);
    EXPECT_EQ(steps, (Journal{"cue:Glass", "overlay.showProcessing", "hotkey.unregister", "hotkey.register:0:0",
                              "overlay.dismiss"}));
    EXPECT_GT(heardSeconds(field->text), 0.9) << "the phrase so far, once: " << field->text;
    EXPECT_EQ(field->text, history->entries()[0].text);

    hotkeys->press();
    ASSERT_TRUE(mic->waitForStarts(2));
    EXPECT_TRUE(coordinator->isRecordingActive());
    speakBurst(*mic, 1.0);
    hotkeys->release();
    ASSERT_TRUE(turnEventLoopUntil(
        [&] { return history->entries().size() == 2 && state->pipelineState() == PipelineState::idle; }));
    EXPECT_FALSE(mic->running);
}

// A press finds no pipeline and queues its deferred start; the finished build's installation may be
// queued before it. The press must still start a recording, and a release in between must cancel it.
TEST_F(CoordinatorTest, APressWhileThePipelineIsBeingInstalledStartsOnceUnlessReleased) {
    for (const bool releasedBeforeInstall : {false, true}) {
        SCOPED_TRACE(releasedBeforeInstall ? "released" : "held");
        std::promise<void> buildMayFinish;
        auto executor = startWithHeldBuild(buildMayFinish);
        const size_t before = executor->pending();
        buildMayFinish.set_value();
        executor->waitForPending(before + 1);  // the build's installation
        hotkeys->press();
        if (releasedBeforeInstall) hotkeys->release();
        executor->pump();
        ASSERT_NE(coordinator->pipeline(), nullptr);
        EXPECT_EQ(coordinator->isRecordingActive(), !releasedBeforeInstall);
        EXPECT_EQ(coordinator->pipeline()->state() != PipelineState::idle, !releasedBeforeInstall);
        EXPECT_FALSE(coordinator->pendingStartAfterPipelineSetup());
        if (!releasedBeforeInstall) {
            hotkeys->release();
            executor->runUntil([&] { return coordinator->pipeline()->state() == PipelineState::idle; });
        }
        endPumping(*executor);
    }
}

// However a start was queued (behind the pipeline's set-up, behind microphone access), the release
// that follows cancels it: recording never begins with the key up.
TEST_F(CoordinatorTest, AReleaseCancelsEveryStartStillWaiting) {
    {
        SCOPED_TRACE("the start the pipeline's installation posts");
        std::promise<void> buildMayFinish;
        auto executor = startWithHeldBuild(buildMayFinish);
        hotkeys->press();  // no pipeline yet: the start waits for the set-up
        executor->pump();
        ASSERT_TRUE(coordinator->pendingStartAfterPipelineSetup());
        const size_t before = executor->pending();
        buildMayFinish.set_value();
        executor->waitForPending(before + 1);
        while (!coordinator->pipeline()) ASSERT_TRUE(executor->runOne());
        hotkeys->release();  // after the installation, before the start it posted
        executor->pump();
        EXPECT_FALSE(coordinator->isRecordingActive());
        EXPECT_EQ(coordinator->pipeline()->state(), PipelineState::idle);
        EXPECT_FALSE(mic->running);
        endPumping(*executor);
        mainExecutor.reset();
        parakeetGate.reset();
    }
    {
        SCOPED_TRACE("a start waiting for microphone access");
        std::function<void(bool)> answer;
        auto status = std::make_shared<MicrophoneAuthorizationStatus>(MicrophoneAuthorizationStatus::notDetermined);
        permissions = std::make_shared<PermissionManager>(
            [status] { return *status; }, [&](std::function<void(bool)> completion) { answer = completion; }, [] {},
            [] { return true; }, [] {}, std::make_shared<QtMainThreadExecutor>());
        make();
        startAndWaitForPipeline();
        hotkeys->press();
        hotkeys->release();
        ASSERT_TRUE(answer);
        *status = MicrophoneAuthorizationStatus::authorized;  // the user said yes after letting go
        answer(true);
        QCoreApplication::processEvents();
        EXPECT_FALSE(coordinator->isRecordingActive());
        EXPECT_EQ(coordinator->pipeline()->state(), PipelineState::idle);
        EXPECT_FALSE(mic->running);
        Journal overlayCalls;
        for (const auto& entry : journal)
            if (entry.rfind("overlay.", 0) == 0) overlayCalls.push_back(entry);
        EXPECT_TRUE(overlayCalls.empty() || overlayCalls.back() == "overlay.dismiss")
            << "the overlay waits for a recording that never began: " << overlayCalls.back();
    }
}

TEST_F(CoordinatorTest, HotKeySetUpWarnsOnlyForCapsLockWithoutSyntheticInputAndRegistersAnyway) {
    struct Case {
        const char* name;
        uint32_t keyCode;
        uint64_t modifiers;
        bool warned;
    };
    const Case cases[] = {
        {"the default Shift + Caps Lock", 0, 0, true},
        {"Caps Lock with Control", kKeyCodeCapsLock, kModifierControl, true},
        {"F5", 96, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (coordinator && coordinator->hasStarted()) coordinator->shutdown();
        journal.clear();
        state = std::make_shared<AppState>();
        permissions = std::make_shared<PermissionManager>(
            [] { return MicrophoneAuthorizationStatus::authorized; }, [](auto) {}, [] {}, [] { return false; }, [] {},
            std::make_shared<QtMainThreadExecutor>());
        make();
        settings->setHotkey(c.keyCode, c.modifiers);
        coordinator->start();  // the set-up's own messages come later, through the event loop
        EXPECT_EQ(state->errorMessage().has_value(), c.warned) << state->errorMessage().value_or("");
        if (c.warned) {
            EXPECT_EQ(state->errorMessage(), std::string(coordinator::capsLockNeedsAccessibility));
        }
        const std::string registration =
            "hotkey.register:" + std::to_string(c.keyCode) + ":" + std::to_string(c.modifiers);
        EXPECT_NE(std::find(journal.begin(), journal.end(), registration), journal.end()) << "registered all the same";
    }
}

TEST_F(CoordinatorTest, PipelineSettingsRebuildOncePerTurnAndEqualValuesNothing) {
    make();
    startAndWaitForPipeline();
    // A rebuild moves the set-up generation twice: the old set-up is invalidated, the new one begins.
    const uint64_t before = coordinator->pipelineSetupGeneration();
    {
        QSignalSpy activated(coordinator.get(), &AppCoordinator::pipelineActivated);
        settings->setStreamingChunkDurationMs(480);
        ASSERT_TRUE(activated.wait(20000));
    }
    EXPECT_EQ(coordinator->pipelineSetupGeneration(), before + 2);

    settings->setStreamingChunkDurationMs(480);
    QCoreApplication::processEvents();
    EXPECT_EQ(coordinator->pipelineSetupGeneration(), before + 2);

    // A preset writes several values at once: one rebuild.
    {
        QSignalSpy activated(coordinator.get(), &AppCoordinator::pipelineActivated);
        settings->setStreamingChunkDurationMs(640);
        settings->setStreamingLeftContextMs(3000);
        settings->setStreamingMaxUpdateHz(10);
        settings->setStreamingChunkSize(1024);
        ASSERT_TRUE(activated.wait(20000));
    }
    EXPECT_EQ(coordinator->pipelineSetupGeneration(), before + 4);

    settings->setVadSensitivity(0.9);  // read by the next set-up only
    QCoreApplication::processEvents();
    EXPECT_EQ(coordinator->pipelineSetupGeneration(), before + 4);
}

TEST_F(CoordinatorTest, DictationModeAndOverlayReactions) {
    make();
    startAndWaitForPipeline();
    settings->setDictationMode(DictationMode::toggle);
    EXPECT_EQ(hotkeys->mode, HotkeyMode::toggle);
    settings->setDictationMode(DictationMode::autoVAD);
    EXPECT_EQ(hotkeys->mode, HotkeyMode::pushToTalk);
    EXPECT_EQ(state->errorMessage(), "Auto (VAD) mode is coming soon. Using Push to Talk for now.");

    journal.clear();
    settings->setOverlayPosition(OverlayPosition::bottom);
    EXPECT_EQ(journal, Journal{"overlay.invalidatePanel"});

    journal.clear();
    settings->setSelectedFormattingMode(TextFormattingMode::email);
    EXPECT_EQ(state->selectedFormattingMode(), TextFormattingMode::email);
    EXPECT_EQ(processor->modes.back(), TextFormattingMode::email);
    EXPECT_EQ(state->postProcessingStatus(), "Mode: Email");
}

TEST_F(CoordinatorTest, ShutdownStopsTheHotKeyBeforeTheOverlayAndDropsThePipeline) {
    make();
    startAndWaitForPipeline();
    const uint64_t generation = coordinator->pipelineSetupGeneration();
    journal.clear();
    coordinator->shutdown();
    EXPECT_FALSE(coordinator->hasStarted());
    EXPECT_EQ(coordinator->pipeline(), nullptr);
    EXPECT_GT(coordinator->pipelineSetupGeneration(), generation);
    EXPECT_EQ(journal, (Journal{"hotkey.unregister", "overlay.hide"}));
    // Settings no longer reach the coordinator.
    settings->setStreamingChunkDurationMs(960);
    QCoreApplication::processEvents();
    EXPECT_EQ(coordinator->pipeline(), nullptr);
}

// The load is waited for: a process that ended under it would tear the inference library's state down
// while the load still used it.
TEST_F(CoordinatorTest, ShutdownDuringAWhisperLoadWaitsForItAndAppliesNothing) {
    defaults->set("sorvano.selectedModelId", std::string("susurra-small"));
    make({"susurra-small"});
    ASSERT_EQ(settings->selectedModelId(), "susurra-small");
    QSignalSpy activated(coordinator.get(), &AppCoordinator::pipelineActivated);
    coordinator->start();
    QCoreApplication::processEvents();
    ASSERT_EQ(susurraEngines.size(), 1u);
    EXPECT_EQ(state->errorMessage(), "Loading Susurra model...");
    std::thread finish([engine = susurraEngines.front()] { engine->loadMayFinish.set_value(); });
    coordinator->shutdown();
    finish.join();
    // A load that had begun has returned (one not begun yet is skipped).
    EXPECT_TRUE(!susurraEngines.front()->loadStarted || susurraEngines.front()->loadReturned);
    // Whatever the load posts back finds a superseded generation.
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(activated.count(), 0);
    EXPECT_EQ(coordinator->pipeline(), nullptr);
}

// Texts recognised before the end but still being formatted or inserted as its wait runs out go into
// the history: the formatted text where the formatting was done, else the recognised one. None is
// typed, and none lands again when its work goes on after the end.
TEST_F(CoordinatorTest, AnEndPastItsWaitKeepsTheTextsStillOnTheirWayInTheHistory) {
    const struct {
        const char* name;
        bool firstFormatted;  // else still being formatted
        std::vector<std::string> kept;  // newest first
    } rows[] = {
        {"the first formatted and waiting to be inserted", true, {"queued behind it", "Formatted."}},
        {"the first being formatted", false, {"queued behind it", "being formatted"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        journal.clear();
        field = std::make_shared<test::FakeField>(journal);
        processor = std::make_shared<test::ScriptedPostProcessor>();
        test::TempDir freshHistory;
        historyPath = freshHistory.path();
        // The GUI thread's work waits for the test: the end meets each result where the test left it.
        auto executor = std::make_shared<test::WaitableExecutor>();
        mainExecutor = executor;
        environment["SORVANO_SHUTDOWN_DRAIN_LIMIT_MS"] = "0";
        const std::string first = row.firstFormatted ? "formatted" : "being formatted";
        processor->answers["formatted"] = {"Formatted."};
        processor->hold("being formatted");
        make();
        QSignalSpy finished(coordinator.get(), &AppCoordinator::finalResultFinished);
        coordinator->handleFinalResult(TranscriptionResult{first, {}, true, 1000});
        coordinator->handleFinalResult(TranscriptionResult{"queued behind it", {}, true, 1000});
        executor->waitForPending(1);
        executor->runOne();  // the first is prepared for its formatting
        if (row.firstFormatted) {
            executor->waitForPending(1);  // formatted, its insertion waits for the GUI thread
        } else {
            ASSERT_TRUE(turnEventLoopUntil([&] { return processor->started == 1; }));
        }

        coordinator->shutdown();
        std::vector<std::string> texts;
        for (const auto& entry : history->entries()) texts.push_back(entry.text);
        EXPECT_EQ(texts, row.kept);

        processor->release("being formatted");
        executor->runUntil([&] { return finished.count() == 2; });
        EXPECT_EQ(field->text, "") << "typed after the end";
        EXPECT_EQ(history->entries().size(), row.kept.size());
        coordinator.reset();
        executor->pump();
    }
}

// A recognition that ends with its text as the end's close stops it, the end's wait run out, delivers
// a text the end keeps in the history, untyped, once, with none of its later steps typing it.
TEST_F(CoordinatorTest, ATextRecognisedAsTheCloseStopsItsRecognitionIsKeptUntyped) {
    heldEngine = std::make_shared<HeldEngine>();
    heldEngine->endsWhenStopped = true;
    environment["SORVANO_SHUTDOWN_DRAIN_LIMIT_MS"] = "0";
    defaults->set("sorvano.streaming.enabled", false);
    make();
    startAndWaitForPipeline();
    heldEngine->hold();
    hotkeys->press();
    speakBurst(*mic, 1.0);
    hotkeys->release();
    ASSERT_TRUE(turnEventLoopUntil([&] { return heldEngine->entered() == 1; }));

    coordinator->shutdown();
    ASSERT_EQ(history->entries().size(), 1u);
    EXPECT_NE(history->entries().front().text.find("s of audio"), std::string::npos);
    // Its job, taken up again by the event loop, goes no further.
    ASSERT_TRUE(turnEventLoopUntil([&] { return coordinator->resultsInFlight() == 0; }));
    EXPECT_EQ(field->text, "") << "typed after the end";
    EXPECT_EQ(history->entries().size(), 1u);
}

/// The fake field, whose display ends in the middle of an insertion: `ends` runs inside it, as an X call
/// of the typing's that finds the server gone hands the process to the end, then and there.
class DisplayEndsInTheInsertion final : public TextInjecting {
public:
    explicit DisplayEndsInTheInsertion(std::shared_ptr<test::FakeField> field) : field_(std::move(field)) {}
    std::function<void()> ends;

    bool inject(const std::string& text, const std::optional<std::string>& beforeCaret) override {
        if (auto end = std::exchange(ends, nullptr)) end();
        return field_->inject(text, beforeCaret);
    }
    bool replaceLastInjection(int64_t oldLength, const std::string& newText) override {
        return field_->replaceLastInjection(oldLength, newText);
    }
    void resetSession() override { field_->resetSession(); }
    bool compositionEndedSince(std::chrono::steady_clock::time_point since) override {
        return field_->compositionEndedSince(since);
    }

private:
    std::shared_ptr<test::FakeField> field_;
};

// The display's end kept from within an insertion (the typing's look at the keyboard meets the server
// gone): the text being inserted goes into the history, once, and with it the one queued behind it; the
// end does not wait for an insertion that cannot go on before it returns.
TEST_F(CoordinatorTest, TheDisplayEndingInTheMiddleOfAnInsertionKeepsItsText) {
    auto ending = std::make_shared<DisplayEndsInTheInsertion>(field);
    injector = ending;
    make();
    deliver("kept before the end");
    bool endReturned = false;
    ending->ends = [&] {
        coordinator->handleFinalResult(TranscriptionResult{"queued behind it", {}, true, 1000});
        coordinator->finishAfterLosingTheDisplay();
        endReturned = true;
    };
    deliver("being typed as the display ends");
    EXPECT_TRUE(endReturned);
    std::vector<std::string> texts;
    for (const auto& entry : history->entries()) texts.push_back(entry.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"queued behind it", "being typed as the display ends", "kept before the end"}));
}

// A stopped recognition that does not end (an engine that does not answer its stop) outlives the
// end's wait: the process ends there without its teardown, which would pull the engine's state from
// under it, once the history is written, and the log names the recording.
TEST_F(CoordinatorTest, AnEndWhoseRecognitionDoesNotStopEndsTheProcessWithTheHistoryWritten) {
    constexpr const char* historyVariable = "SORVANO_TEST_END_HISTORY";
    const test::TempDir folder;
    const auto end = test::endOfChildProcessWith({{historyVariable, folder.path().string()}});
    if (end) {
        EXPECT_EQ(end->status, 0) << end->output;
        EXPECT_EQ(end->output.find("the exit handlers ran"), std::string::npos) << end->output;
        EXPECT_EQ(end->output.find("shutdown returned"), std::string::npos) << end->output;
        EXPECT_NE(end->output.find("Not recognised as the pipeline closes: a recording of"), std::string::npos)
            << end->output;
        EXPECT_NE(end->output.find("whose stopped recognition has not ended"), std::string::npos) << end->output;
        const std::string saved = readWholeFile(folder / "history.json").value_or("");
        EXPECT_NE(saved.find("kept before the end"), std::string::npos) << saved;
        EXPECT_NE(saved.find("on its way"), std::string::npos) << "still being formatted as the end came\n" << saved;
        return;
    }
    historyPath = std::filesystem::path(std::getenv(historyVariable));
    heldEngine = std::make_shared<HeldEngine>();
    environment["SORVANO_SHUTDOWN_DRAIN_LIMIT_MS"] = "0";
    pipelineCloseLimit = std::chrono::milliseconds(100);
    defaults->set("sorvano.streaming.enabled", false);
    make();
    startAndWaitForPipeline();
    deliver("kept before the end");
    processor->hold("on its way");
    coordinator->handleFinalResult(TranscriptionResult{"on its way", {}, true, 1000});
    ASSERT_TRUE(turnEventLoopUntil([&] { return processor->started == 2; }));
    heldEngine->hold();
    hotkeys->press();
    speakBurst(*mic, 1.0);
    hotkeys->release();
    ASSERT_TRUE(turnEventLoopUntil([&] { return heldEngine->entered() == 1; }));
    std::atexit([] { std::fputs("the exit handlers ran\n", stdout); });

    coordinator->shutdown();
    std::fputs("shutdown returned\n", stdout);
    heldEngine->release();
}

// The answer is a refusal when the sound server said there is no microphone; when the server never
// answered, the status is still undecided, and that is what the user is told instead.
TEST_F(CoordinatorTest, TwoPressesWhileMicrophoneAccessIsUndecidedAskOnceAndARefusalIsShown) {
    const struct {
        const char* name;
        MicrophoneAuthorizationStatus statusAfterTheAnswer;
        const char* message;
    } cases[] = {
        {"no microphone", MicrophoneAuthorizationStatus::denied,
         "Microphone permission is required. Enable a microphone in Settings > Sound."},
        {"the sound server does not answer", MicrophoneAuthorizationStatus::notDetermined,
         "The sound server is not answering, so nothing can be recorded. Check that PipeWire or PulseAudio is "
         "running."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int requests = 0;
        std::function<void(bool)> answer;
        auto status = std::make_shared<MicrophoneAuthorizationStatus>(MicrophoneAuthorizationStatus::notDetermined);
        permissions = std::make_shared<PermissionManager>(
            [status] { return *status; },
            [&](std::function<void(bool)> completion) {
                ++requests;
                answer = completion;
            },
            [] {}, [] { return true; }, [] {}, std::make_shared<QtMainThreadExecutor>());
        make();
        startAndWaitForPipeline();
        hotkeys->press();
        hotkeys->release();
        hotkeys->press();
        EXPECT_EQ(requests, 1);
        *status = c.statusAfterTheAnswer;
        answer(false);
        QCoreApplication::processEvents();
        EXPECT_FALSE(state->hasMicrophonePermission());
        EXPECT_EQ(state->errorMessage(), c.message);
        EXPECT_FALSE(coordinator->isRecordingActive());
        hotkeys->release();
    }
}

// The request gave up on the server a moment before it answered: the watch now sees the microphone,
// so the press still held records and nothing says a permission is missing.
TEST_F(CoordinatorTest, AServerThatAnswersJustAfterTheRequestGaveUpRecordsThePressStillHeld) {
    std::function<void(bool)> answer;
    auto status = std::make_shared<MicrophoneAuthorizationStatus>(MicrophoneAuthorizationStatus::notDetermined);
    int settingsOpened = 0;
    permissions = std::make_shared<PermissionManager>(
        [status] { return *status; }, [&](std::function<void(bool)> completion) { answer = completion; },
        [&] { ++settingsOpened; }, [] { return true; }, [] {}, std::make_shared<QtMainThreadExecutor>());
    make();
    startAndWaitForPipeline();
    hotkeys->press();
    ASSERT_TRUE(answer);
    *status = MicrophoneAuthorizationStatus::authorized;
    answer(false);
    QCoreApplication::processEvents();
    EXPECT_TRUE(coordinator->isRecordingActive());
    EXPECT_TRUE(state->hasMicrophonePermission());
    EXPECT_FALSE(state->errorMessage().has_value());
    EXPECT_EQ(settingsOpened, 0);
    hotkeys->release();
}

// On a real sound server that stops answering (stopped, as a hung server stands), a press is told that
// the server does not answer, not that a microphone permission is missing; a press once it answers
// again records, though the application's watch would not have tried the server again by itself.
TEST_F(CoordinatorTest, APressWhileTheSoundServerStallsSaysSoAndOneAfterItAnswersAgainRecords) {
    test::PulseTestServer server;
    SORVANO_REQUIRE_PULSE(server);
    server.stall();
    // Patient enough for a loaded machine, and no try of its own after the first.
    auto monitor = std::make_shared<MicrophoneDeviceMonitor>(server.serverAddress(), std::chrono::seconds(2),
                                                             std::chrono::hours(1));
    auto settingsOpened = std::make_shared<int>(0);
    permissions = std::make_shared<PermissionManager>(
        [monitor] { return desktop::microphoneStatus(*monitor); },
        [monitor](std::function<void(bool)> completion) {
            desktop::requestMicrophoneAccess(*monitor, std::chrono::seconds(20), std::move(completion));
        },
        [settingsOpened] { ++*settingsOpened; }, [] { return true; }, [] {},
        std::make_shared<QtMainThreadExecutor>());
    make();
    startAndWaitForPipeline();
    // Pressed once the watch has made up its mind about the silent server, not while it still waits.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return monitor->presence() != MicrophoneDeviceMonitor::Presence::unknown; }, 60000));

    hotkeys->press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->errorMessage().has_value(); }, 60000));
    EXPECT_EQ(state->errorMessage(), std::string(coordinator::soundServerNotAnswering));
    EXPECT_EQ(*settingsOpened, 0);
    EXPECT_FALSE(coordinator->isRecordingActive());
    hotkeys->release();

    server.resume();
    state->setErrorMessage(std::nullopt);
    hotkeys->press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->isRecordingActive() || state->errorMessage(); }, 60000));
    EXPECT_TRUE(coordinator->isRecordingActive()) << state->errorMessage().value_or("");
    EXPECT_TRUE(state->hasMicrophonePermission());
    hotkeys->release();
}

TEST_F(CoordinatorTest, ParakeetRuntimeMismatchSwitchesToAnInstalledWhisperModel) {
    make({"susurra-small"});
    startAndWaitForPipeline();
    const auto mismatch = OnnxRuntimeError::inferenceFailed(
        "Non-zero status code returned while running Add node. Name:'/layers.0/self_attn/Add_2' "
        "BroadcastIterator::Append axis == 1 || axis == largest was false.");
    EXPECT_FALSE(coordinator->handleParakeetRuntimeIncompatibility(OnnxRuntimeError::inferenceFailed("out of memory"),
                                                                   "parakeet-tdt-0.6b"));
    ASSERT_TRUE(coordinator->handleParakeetRuntimeIncompatibility(mismatch, "parakeet-tdt-0.6b"));
    EXPECT_EQ(settings->selectedModelId(), "susurra-small");
    EXPECT_EQ(state->errorMessage(), "Parakeet runtime failed on this device. Switched to Whisper Small.");
    // The rebuild follows on the next turn and loads the Whisper model.
    QCoreApplication::processEvents();
    ASSERT_EQ(susurraEngines.size(), 1u);
    QSignalSpy activated(coordinator.get(), &AppCoordinator::pipelineActivated);
    susurraEngines.front()->loadMayFinish.set_value();
    ASSERT_TRUE(activated.wait(20000));
    EXPECT_EQ(coordinator->activePipelineModelId(), "susurra-small");
    EXPECT_EQ(state->errorMessage(), std::nullopt);
    // A Whisper model is never taken for the Parakeet mismatch.
    EXPECT_FALSE(coordinator->isParakeetRuntimeIncompatibility(mismatch, std::string("susurra-small")));
}

TEST_F(CoordinatorTest, ChoosingOrDisablingTheFormatterModelAppliesToTheNextBurst) {
    // A stand-in interpreter that has mlx_lm; its model "answer" prints "Formatted answer.".
    test::TempDir bin;
    const auto python = bin / "python-stub";
    std::filesystem::copy_file(test::fixturesDir() / "mlx_stub_python.sh", python);
    std::filesystem::permissions(python, std::filesystem::perms::owner_all);
    environment = {{"SORVANO_MLX_PYTHON", python.string()}};
    defaults->set("sorvano.aiFormatting.enabled", true);
    defaults->set("sorvano.formatting.mode", std::string("email"));
    processor.reset();  // the coordinator's own post-processor
    clock = &manualClock;
    make();
    modelManager->setFormatterModels({{"stub-formatter", "Stub", "", 1, "answer"}});
    startAndWaitForPipeline();

    const auto burst = [&](const std::string& raw) {
        manualClock.advance(60);  // each burst starts a dictation session of its own
        field->text.clear();
        deliver(raw);
        return field->text;
    };
    const std::string rules = burst("hello there");
    ASSERT_NE(rules, "Formatted answer.");

    QSignalSpy changed(coordinator.get(), &AppCoordinator::aiFormatterChanged);
    settings->setSelectedFormatterModelId("stub-formatter");
    ASSERT_TRUE(changed.wait(20000));
    EXPECT_EQ(changed.takeFirst().at(0).toString(), "stub-formatter");
    EXPECT_EQ(burst("hello there"), "Formatted answer.");

    settings->setSelectedFormatterModelId(std::nullopt);  // "Disable AI Model"
    ASSERT_TRUE(changed.wait(20000));
    EXPECT_EQ(changed.takeFirst().at(0).toString(), "");
    EXPECT_EQ(burst("hello there"), rules);
}

TEST_F(CoordinatorTest, ConstructionReadsTheSessionTimeoutAndTheStallThreshold) {
    settings = std::make_shared<SettingsManager>(defaults, EnvironmentMap{});
    AppCoordinator::Dependencies d;
    d.appState = state;
    d.hotkeyManager = hotkeys;
    d.textInjectionService = field;
    d.overlayPresenter = overlay;
    d.frontmostAppDetector = std::make_shared<FixedFrontmostApp>();
    d.contextReader = field;
    d.correctionDetector = corrections;
    d.textPostProcessor = processor;
    d.permissionManager = std::make_shared<PermissionManager>([] { return MicrophoneAuthorizationStatus::authorized; },
                                                              [](auto) {}, [] {}, [] { return true; }, [] {});
    d.sessionTimeoutSeconds = -5;
    d.runtimeEnvironment = {{"SORVANO_UI_STOP_STALL_WARN_MS", "250"}};
    d.factories = PipelineFactories{};
    AppCoordinator c(std::move(d));
    EXPECT_EQ(c.sessionTimeoutSeconds(), 0);
    EXPECT_EQ(c.stopStallWarnMs(), 250);
}

TEST_F(CoordinatorTest, APressWhileTranscribingRecordsAtOnceAndTheEarlierTextLandsMeanwhile) {
    heldEngine = std::make_shared<HeldEngine>();
    make();
    startAndWaitForPipeline();
    hotkeys->press();
    ASSERT_TRUE(mic->waitForStarts(1));
    mic->play(oneSecond());
    heldEngine->hold();
    hotkeys->release();
    ASSERT_EQ(coordinator->pipeline()->state(), PipelineState::transcribing);
    QCoreApplication::processEvents();

    journal.clear();
    hotkeys->press();
    EXPECT_TRUE(coordinator->isRecordingActive());
    EXPECT_EQ(journal, (Journal{"cue:Blow", "overlay.showStreaming"})) << "the user sees and hears the press at once";
    ASSERT_TRUE(mic->waitForStarts(2)) << "the microphone opens at the press";
    EXPECT_EQ(coordinator->pipeline()->state(), PipelineState::capturing);

    heldEngine->release();
    // The earlier recording's text lands while this one runs, and the overlay stays up for it.
    if (field->text.empty()) {
        QSignalSpy finished(coordinator.get(), &AppCoordinator::finalResultFinished);
        ASSERT_TRUE(finished.wait(20000));
    }
    EXPECT_NE(field->text.find("s of audio"), std::string::npos) << field->text;
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "overlay.dismiss"), 0);

    // Reports that follow, an idle among them, start nothing more.
    coordinator->handlePipelineStateChange(PipelineState::idle);
    QCoreApplication::processEvents();
    EXPECT_EQ(mic->starts, 2);
    EXPECT_EQ(coordinator->pipeline()->state(), PipelineState::capturing);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "overlay.dismiss"), 0) << "the recording is still under way";

    // A tap while this one is still recognised records its own run, and everything ends at rest.
    mic->play(oneSecond());
    heldEngine->hold();
    hotkeys->release();
    ASSERT_EQ(coordinator->pipeline()->state(), PipelineState::transcribing);
    hotkeys->press();
    ASSERT_TRUE(mic->waitForStarts(3));
    hotkeys->release();
    EXPECT_FALSE(coordinator->isRecordingActive());
    heldEngine->release();
    ASSERT_TRUE(turnEventLoopUntil([&] {
        return state->pipelineState() == PipelineState::idle && journal.back() == "overlay.dismiss";
    }));
    EXPECT_EQ(mic->starts, 3);
    EXPECT_FALSE(mic->running);
    EXPECT_EQ(coordinator->pipeline()->state(), PipelineState::idle);
}

// The sound server may take its time to open the microphone: a release meanwhile is answered at once,
// and the stop follows the start on the capture queue.
TEST_F(CoordinatorTest, AReleaseWhileTheMicrophoneOpensReturnsAtOnceAndTheBurstLandsOnce) {
    std::promise<void> letOpen;
    std::promise<void> opening;
    mic->onStart = [mayOpen = letOpen.get_future().share(), &opening] {
        opening.set_value();
        mayOpen.wait();
    };
    defaults->set("sorvano.streaming.enabled", false);  // one recognition per burst
    make();
    startAndWaitForPipeline();
    hotkeys->press();
    ASSERT_EQ(opening.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    speakBurst(*mic, 1.0);  // buffers the device hands over as it opens

    // Should the release wait for the device, this lets the device open so that the test ends.
    std::promise<void> released;
    std::atomic<bool> openedForTheRelease{false};
    std::thread watchdog([&, done = released.get_future()] {
        if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return;
        openedForTheRelease = true;
        letOpen.set_value();
    });
    hotkeys->release();
    released.set_value();
    watchdog.join();
    EXPECT_FALSE(openedForTheRelease) << "the release waited for the microphone to open";
    EXPECT_FALSE(coordinator->isRecordingActive());
    if (!openedForTheRelease) letOpen.set_value();

    ASSERT_TRUE(turnEventLoopUntil([&] {
        return history->entries().size() >= 1 && state->pipelineState() == PipelineState::idle;
    }));
    QCoreApplication::processEvents();
    ASSERT_EQ(history->entries().size(), 1u);
    EXPECT_GT(heardSeconds(field->text), 1.0) << "the second of speech, whole: " << field->text;
    EXPECT_LT(heardSeconds(field->text), 3.0) << "and not the pause after it: " << field->text;
    EXPECT_EQ(field->text, history->entries()[0].text);
    EXPECT_FALSE(mic->running) << "the microphone is off after the release";
    mic->onStart = nullptr;
}

TEST_F(CoordinatorTest, AnIdleReportedBeforeTheLastStartNeitherHoldsNorEndsTheRecording) {
    heldEngine = std::make_shared<HeldEngine>();
    make();
    startAndWaitForPipeline();
    QSignalSpy states(state.get(), &AppState::pipelineStateChanged);
    // A tap with nothing heard: the pipeline is idle soon, but says so through the event loop. Its
    // report is posted as the capture queue hands the stop over: a press before that would post its
    // own report first, which makes the idle a stale report that is never taken in.
    const int stops = stopsHandedOver->count();
    hotkeys->press();
    hotkeys->release();
    ASSERT_TRUE(stopsHandedOver->waitFor(stops + 1));
    ASSERT_TRUE(pipelineBecomesIdleWithoutTheEventLoop(*this));
    // Before that report arrives: a recording that is still being transcribed, and a press behind it.
    hotkeys->press();
    ASSERT_TRUE(mic->waitForStarts(2));
    mic->play(oneSecond());
    heldEngine->hold();
    hotkeys->release();
    hotkeys->press();
    ASSERT_TRUE(mic->waitForStarts(3)) << "the press behind the transcription records at once";
    journal.clear();

    // The stale idle is taken in while the third recording runs.
    ASSERT_TRUE(turnEventLoopUntil([&] {
        for (const auto& report : states)
            if (report.at(0).value<PipelineState>() == PipelineState::idle) return true;
        return false;
    }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(coordinator->isRecordingActive());
    EXPECT_EQ(coordinator->pipeline()->state(), PipelineState::capturing);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "overlay.dismiss"), 0)
        << "the stale idle took the overlay from a recording under way";

    heldEngine->release();
    hotkeys->release();
    ASSERT_TRUE(turnEventLoopUntil([&] { return coordinator->pipeline()->state() == PipelineState::idle; }));
    EXPECT_EQ(mic->starts, 3);
}

TEST_F(CoordinatorTest, EveryStopLogsItsDurationAndASlowOneAWarning) {
    clock = &manualClock;
    struct Case {
        const char* name;
        std::optional<std::string> threshold;
        double stopSeconds;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"slower than the default 100 ms", std::nullopt, 0.125,
         {"[UX] stop_call_main_thread_ms=125.00 p95=125.00 samples=1",
          "[UX] stop_call_main_thread_ms exceeded threshold: 125.00 > 100.00",
          "[UX] stop_to_idle_ms=125.00 p95=125.00 samples=1"}},
        {"exactly the threshold is no stall", "125", 0.125,
         {"[UX] stop_call_main_thread_ms=125.00 p95=125.00 samples=1", "[UX] stop_to_idle_ms=125.00 p95=125.00 samples=1"}},
        {"a threshold with a leading blank is 100", " 50", 0.0625,
         {"[UX] stop_call_main_thread_ms=62.50 p95=62.50 samples=1", "[UX] stop_to_idle_ms=62.50 p95=62.50 samples=1"}},
        {"below zero every stop is a stall", "-1", 0,
         {"[UX] stop_call_main_thread_ms=0.00 p95=0.00 samples=1",
          "[UX] stop_call_main_thread_ms exceeded threshold: 0.00 > -1.00",
          "[UX] stop_to_idle_ms=0.00 p95=0.00 samples=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (coordinator && coordinator->hasStarted()) coordinator->shutdown();
        environment.clear();
        if (c.threshold) environment["SORVANO_UI_STOP_STALL_WARN_MS"] = *c.threshold;
        state = std::make_shared<AppState>();
        make();
        startAndWaitForPipeline();
        // Only the stop that the release makes takes time: a capture service of an earlier case that is
        // released late stops the same scripted device, on whatever thread lets it go.
        std::atomic<bool> releasing = false;
        const auto gui = std::this_thread::get_id();
        *stopCallHook = [&] {
            if (releasing && std::this_thread::get_id() == gui) manualClock.advance(c.stopSeconds);
        };
        QSignalSpy states(state.get(), &AppState::pipelineStateChanged);
        std::vector<std::string> ux;
        {
            ScopedLogCapture log;
            hotkeys->press();
            releasing = true;
            hotkeys->release();  // nothing was heard
            releasing = false;
            // The stop-to-idle time is taken while the idle report is handled.
            while (states.isEmpty() || states.last().at(0).value<PipelineState>() != PipelineState::idle)
                ASSERT_TRUE(states.wait(20000));
            std::istringstream lines(log.text());
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("[UX] ", 0) == 0) ux.push_back(line);
        }
        *stopCallHook = nullptr;
        EXPECT_EQ(ux, c.lines);
    }

    // Without a pipeline there is no stop to time: the reset is logged and the overlay let go.
    coordinator->shutdown();
    make();
    journal.clear();
    ScopedLogCapture log;
    coordinator->stopRecording();
    EXPECT_TRUE(log.contains("[AppCoordinator] stopRecording() called with no pipeline, resetting state"));
    EXPECT_FALSE(log.contains("[UX]"));
    EXPECT_EQ(journal, (Journal{"cue:Glass", "overlay.dismiss"}));
}

TEST_F(CoordinatorTest, PartialResultsOnlyMarkStreamingActivity) {
    make();
    struct Case {
        const char* name;
        StreamingUpdate update;
        bool before;
        bool active;
    };
    const Case cases[] = {
        {"a partial with words", {"chunk1"}, false, true},
        {"a partial without words", {""}, true, false},
        {"a final update", {"chunk1 chunk2", true}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state->setIsStreamingActive(c.before);
        // Delivered on a recognition thread, as the pipeline does.
        std::thread([&] { coordinator->handlePartialUpdate(c.update); }).join();
        EXPECT_EQ(state->isStreamingActive(), c.before) << "the state changes on the GUI thread only";
        QCoreApplication::processEvents();
        EXPECT_EQ(state->isStreamingActive(), c.active);
    }
    EXPECT_EQ(journal, Journal{}) << "partial text is neither shown nor inserted";
    EXPECT_EQ(field->text, "");
}

TEST_F(CoordinatorTest, StreamingSpeechMarksActivityAndOnlyTheFinalTextIsInserted) {
    make();
    ASSERT_TRUE(settings->streamingEnabled());
    startAndWaitForPipeline();
    ASSERT_NE(coordinator->pipeline()->streamingProvider(), nullptr);
    QSignalSpy activity(state.get(), &AppState::isStreamingActiveChanged);
    hotkeys->press();
    for (int second = 0; second < 2; ++second) mic->play(oneSecond(0.3f));
    while (!state->isStreamingActive()) ASSERT_TRUE(activity.wait(20000)) << "no partial result arrived";
    for (const auto& entry : journal) EXPECT_NE(entry.rfind("inject:", 0), 0u) << entry;

    QSignalSpy finished(coordinator.get(), &AppCoordinator::finalResultFinished);
    hotkeys->release();
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const std::string& e) { return e.rfind("inject:", 0) == 0; }),
              1);
    while (state->pipelineState() != PipelineState::idle) {
        QSignalSpy states(state.get(), &AppState::pipelineStateChanged);
        ASSERT_TRUE(states.wait(20000));
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(state->isStreamingActive());
}

TEST_F(CoordinatorTest, TelemetryUploaderIsMadeAtStartForAUsableEndpointWhetherOrNotTelemetryIsOn) {
    test::TempDir storeDir;
    auto store = std::make_shared<ObservabilityStore>(storeDir / "observability.sqlite3");
    store->insert(ObservabilityEventType::breadcrumb, ObservabilityEnvelope(ObservabilityEventType::breadcrumb,
                                                                            DeviceContext::current("1.0", "7")),
                  nlohmann::json{{"message", "App coordinator started"}});
    std::promise<std::string> received;
    test::LoopbackServer collector;
    collector.server().Post("/v1/events", [&](const httplib::Request& request, httplib::Response& response) {
        try {
            received.set_value(request.body);
        } catch (const std::future_error&) {
        }
        response.status = 200;
        response.set_content("{}", "application/json");
    });
    collector.start();

    struct Case {
        const char* name;
        bool withStore;
        std::string endpoint;
        bool telemetryOn;
        bool uploader;
    };
    const Case cases[] = {
        {"no event store", false, collector.url("/v1/events"), true, false},
        {"no endpoint", true, "", true, false},
        {"an endpoint that is no URL", true, "collector", true, false},
        {"telemetry off: made, and asked before each batch", true, collector.url("/v1/events"), false, true},
        {"telemetry on", true, collector.url("/v1/events"), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (coordinator && coordinator->hasStarted()) coordinator->shutdown();
        observabilityStore = c.withStore ? store : nullptr;
        make();
        settings->setTelemetryEndpointURL(c.endpoint);
        settings->setTelemetryEnabled(c.telemetryOn);
        EXPECT_FALSE(coordinator->hasTelemetryUploader());
        coordinator->start();
        EXPECT_EQ(coordinator->hasTelemetryUploader(), c.uploader);
        if (c.uploader && c.telemetryOn) {
            // It sends the stored event as soon as it has started.
            auto body = received.get_future();
            ASSERT_EQ(body.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            EXPECT_NE(body.get().find("App coordinator started"), std::string::npos);
        }
        coordinator->shutdown();
        EXPECT_FALSE(coordinator->hasTelemetryUploader());
    }
}

}  // namespace
}  // namespace sorvano
