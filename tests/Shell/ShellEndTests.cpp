// The tray application ended while it recognises what the user said: SIGTERM (a logout's or a
// shutdown's), its own Quit, or the X server's end (also while the user still records). Recognition runs
// on real whisper.cpp with a small generated model, and the test holds every recognition inside
// whisper.cpp's computation (in its encoder, its threads and state alive) until the end has begun:
// the end comes while one recording is being recognised, alone or with more queued behind it, on any
// machine. The application ends by itself, in order, without a crash, and every dictation is in its
// history; one whose recognition outlasts the end's wait is stopped where it is, inside the encoder,
// and dropped, and the log says so. What is finished goes only into the window the user was in as the
// end began, not into another window of the same program that comes up meanwhile.

#include <gtest/gtest.h>

#include <fstream>

#include "ShellProgramRig.hpp"

namespace sorvano {
namespace {

struct EndRow {
    const char* name;  // of its test
    enum class End { sigterm, quit, serverEnds } end;
    /// Dictations made before the end: the first is being recognised as it comes, the others wait.
    int dictations;
    /// The test never lets the recognition go and the end waits only a moment.
    bool pastTheWait = false;
    /// Once the end has begun, another window of the application the user dictates into comes to the
    /// front: the user's words must not go there.
    bool anotherWindowComesUp = false;
    /// The last dictation's keys are still down as the end comes, held by a program (a remote desktop's
    /// server, whose keys stay down once it has gone): its recording ends as their release would.
    bool keysStillDown = false;
};

class EndDuringRecognition : public ShellDictationBase, public ::testing::WithParamInterface<EndRow> {
protected:
    size_t said(const std::string& line) const { return count(log, line); }
    /// Whether the log says `first`, and says it before `then`.
    bool saidBefore(const std::string& first, const std::string& then) const {
        const std::string text = test::fileTail(log, 1 << 20);
        const size_t at = text.find(first);
        return at != std::string::npos && at < text.find(then);
    }

    /// Every recognition waits inside whisper.cpp until this file exists.
    const std::filesystem::path gate = dir / "recognitions-may-go";
    static constexpr const char* held = "Recognition held inside whisper.cpp until the test opens its gate";
    static constexpr const char* endBegun = "Finishing the dictation in flight";
};

TEST_P(EndDuringRecognition, EndsInOrderWithEveryDictationKept) {
    const EndRow& row = GetParam();
    // A few words at once once let go, on any machine.
    useWhisperModel("--decoder words");
    extraEnvironment.push_back({"SORVANO_TEST_RECOGNITION_GATE", gate.string()});
    // However busy the machine, the words are waited for; or for a moment only, past which the
    // recognition is stopped where it is held.
    extraEnvironment.push_back({"SORVANO_SHUTDOWN_DRAIN_LIMIT_MS", row.pastTheWait ? "1500" : "600000"});
    storeHotKey(controlAltD);
    std::unique_ptr<test::TestWindow> window;
    std::unique_ptr<test::GtkField> field;
    if (row.anotherWindowComesUp) {
        field = std::make_unique<test::GtkField>(x.display(), std::vector<std::string>{"Notes", "--another-window"});
        ASSERT_TRUE(field->ready()) << field->log();
    } else {
        window = notesWindow();
        ASSERT_TRUE(window->waitReady()) << window->failure();
    }
    const pid_t app = launchAndDock();
    ASSERT_GT(app, 0) << logTail();
    ASSERT_TRUE(eventually([&] { return said("Model loaded"); })) << logTail();

    {
        // Its connection is gone before the X server is.
        test::UserKeyboard user(x.display());
        ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
        for (int i = 0; i < row.dictations; ++i) {
            SCOPED_TRACE("dictation " + std::to_string(i + 1));
            const bool keysHeld = row.keysStillDown && i + 1 == row.dictations;
            ASSERT_TRUE(eventually([&] { return pulse.clientsRecording(0); })) << logTail();
            if (keysHeld) {
                ASSERT_EQ(xdotool("keydown ctrl+alt+d"), 0);
            } else {
                pressHotKey(user, controlAltD);
            }
            ASSERT_TRUE(eventually([&] { return recording(); })) << logTail();
            ASSERT_EQ(pulse.play(phrase), 0);
            if (keysHeld) break;
            user.releaseAll();
            // Handed over to recognition.
            ASSERT_TRUE(eventually([&] { return said("stop() called.") > size_t(i); })) << logTail();
        }
        if (!row.keysStillDown) {
            ASSERT_TRUE(eventually([&] { return said(held) > 0; })) << logTail();
        }
        switch (row.end) {
        case EndRow::End::sigterm: ::kill(app, SIGTERM); break;
        case EndRow::End::quit: quitFromTheTray(user); break;
        case EndRow::End::serverEnds: break;
        }
        if (row.anotherWindowComesUp) {
            // The end has taken note of where the user was.
            ASSERT_TRUE(eventually([&] { return said(endBegun) > 0; })) << logTail();
            ::kill(field->pid(), SIGUSR1);
            ASSERT_TRUE(eventually([&] { return field->said("(another ready)") > 0; })) << field->log();
        }
    }
    if (row.end == EndRow::End::serverEnds) {
        window.reset();
        x.stop();
    }
    if (!row.pastTheWait) {
        // Let go once the end waits for the words.
        ASSERT_TRUE(eventually([&] { return said(endBegun) > 0; })) << logTail();
        std::ofstream(gate).flush();
    }

    const auto status = test::waitForExitOrKill(app, programsProgress());
    std::erase(started, app);
    ASSERT_TRUE(status.has_value()) << "the application did not end by itself\n" << logTail(8000);
    if (row.end == EndRow::End::serverEnds) {
        EXPECT_TRUE(*status == 0 || *status == 1) << "exit status " << *status << "\n" << logTail(8000);
    } else {
        EXPECT_EQ(*status, 0) << logTail(8000);
    }
    const auto reports = dir / "data/Sorvano/CrashReports";
    EXPECT_TRUE(!std::filesystem::exists(reports) || std::filesystem::is_empty(reports)) << "a crash report was written";
    // The end came while the words were still being recognised (or, keys down, recorded).
    EXPECT_GT(said(endBegun), 0u) << logTail(8000);
    if (!row.keysStillDown) {
        EXPECT_TRUE(saidBefore(held, endBegun)) << logTail(8000);
    }

    const size_t kept = historyTexts().size();
    if (row.pastTheWait) {
        // Named in the log, each of them: the one that was stopped, and those that waited behind it.
        EXPECT_EQ(kept, 0u);
        EXPECT_EQ(said("Not recognised as the pipeline closes: a recording of"), size_t(row.dictations)) << logTail(8000);
        EXPECT_EQ(said("stopped unfinished"), 1u) << logTail(8000);
        // Stopped inside the encoder, where it was held: whisper.cpp says so.
        EXPECT_EQ(said("failed to encode"), 1u) << logTail(8000);
    } else {
        EXPECT_EQ(kept, size_t(row.dictations)) << logTail(8000);
        EXPECT_EQ(said("Not recognised as the pipeline closes"), 0u) << logTail(8000);
    }
    if (row.anotherWindowComesUp) {
        EXPECT_TRUE(field->saidStartingWith("(another \"").empty()) << field->log() << logTail(8000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ShellEnd, EndDuringRecognition,
    ::testing::Values(EndRow{"SigtermWithOneDictation", EndRow::End::sigterm, 1},
                      EndRow{"SigtermWithDictationsQueued", EndRow::End::sigterm, 3},
                      EndRow{"QuitWithOneDictation", EndRow::End::quit, 1},
                      EndRow{"QuitWithDictationsQueued", EndRow::End::quit, 3},
                      EndRow{"ServerEndsWithOneDictation", EndRow::End::serverEnds, 1},
                      EndRow{"ServerEndsWithDictationsQueued", EndRow::End::serverEnds, 3},
                      EndRow{"SigtermPastTheWait", EndRow::End::sigterm, 2, true},
                      EndRow{"SigtermWhileAnotherWindowOfTheApplicationComesUp", EndRow::End::sigterm, 1, false, true},
                      EndRow{"ServerEndsWhileRecording", EndRow::End::serverEnds, 1, false, false, true}),
    [](const ::testing::TestParamInfo<EndRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvano
