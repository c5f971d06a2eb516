/*
 * These tests check AppState's values at construction, how its status text is derived from the
 * streaming flag, the pipeline state and whether the speech model is usable, and which setters
 * announce their values through signals. Each test builds its own AppState, and signal checks
 * collect announcements through connected lambdas in the order they arrive.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Coordinator/AppState.hpp"

namespace sorvano {
namespace {

TEST(AppState, StartsAtRest) {
    AppState state;
    EXPECT_EQ(state.pipelineState(), PipelineState::idle);
    EXPECT_EQ(state.audioLevel(), 0.0f);
    EXPECT_EQ(state.lastTranscription(), "");
    EXPECT_FALSE(state.isStreamingActive());
    EXPECT_TRUE(state.streamingEnabled());
    EXPECT_TRUE(state.postProcessingEnabled());
    EXPECT_FALSE(state.aiFormattingEnabled());
    EXPECT_EQ(state.selectedFormattingMode(), TextFormattingMode::raw);
    EXPECT_EQ(state.effectiveFormattingMode(), TextFormattingMode::raw);
    EXPECT_EQ(state.activeProfileName(), std::nullopt);
    EXPECT_EQ(state.postProcessingStatus(), "");
    EXPECT_EQ(state.errorMessage(), std::nullopt);
    EXPECT_FALSE(state.hasMicrophonePermission());
    EXPECT_FALSE(state.hasAccessibilityPermission());
    EXPECT_FALSE(state.modelsAvailable());
    EXPECT_FALSE(state.isDownloadingModels());
    EXPECT_EQ(state.modelDownloadProgress(), 0.0);
    EXPECT_EQ(state.modelDownloadError(), std::nullopt);
    EXPECT_EQ(state.statusText(), "Ready");
}

TEST(AppState, StatusTextFollowsStreamingThenThePipelineState) {
    struct Case {
        bool streaming;
        PipelineState pipeline;
        const char* expected;
        // Defaults to true, so only the last two cases run with an unusable model.
        bool modelUsable = true;
    };
    // Streaming outranks every pipeline state, and "No speech model" appears only when the
    // pipeline is idle; transcribing with an unusable model still reads "Transcribing...".
    const Case cases[] = {
        {false, PipelineState::idle, "Ready"},
        {false, PipelineState::capturing, "Listening..."},
        {false, PipelineState::speechDetected, "Speech detected"},
        {false, PipelineState::transcribing, "Transcribing..."},
        {true, PipelineState::idle, "Streaming..."},
        {true, PipelineState::transcribing, "Streaming..."},
        {false, PipelineState::idle, "No speech model", false},
        {false, PipelineState::transcribing, "Transcribing...", false},
    };
    // A fresh state per case keeps one case's settings from leaking into the next.
    for (const auto& c : cases) {
        AppState state;
        state.setPipelineState(c.pipeline);
        state.setIsStreamingActive(c.streaming);
        state.setSpeechModelUsable(c.modelUsable);
        EXPECT_EQ(state.statusText(), c.expected);
    }
}

TEST(AppState, StatusTextIsAnnouncedWithEachOfItsInputs) {
    AppState state;
    std::vector<std::string> texts;
    QObject::connect(&state, &AppState::statusTextChanged, [&](const std::string& t) { texts.push_back(t); });
    state.setPipelineState(PipelineState::capturing);
    state.setIsStreamingActive(true);
    state.setPipelineState(PipelineState::speechDetected);
    state.setIsStreamingActive(false);
    state.setAudioLevel(0.5f);  // not an input
    state.setPipelineState(PipelineState::idle);
    state.setSpeechModelUsable(false);
    state.setSpeechModelUsable(false);  // no change, no announcement
    // An announcement follows each change of an input, not of the text: setting speechDetected
    // while streaming still announces "Streaming..." a second time. Repeating the unusable model
    // changes nothing, so it adds nothing.
    EXPECT_EQ(texts, (std::vector<std::string>{"Listening...", "Streaming...", "Streaming...", "Speech detected", "Ready",
                                               "No speech model"}));
}

TEST(AppState, EveryAssignmentIsAnnouncedWithItsValue) {
    AppState state;
    std::vector<std::optional<std::string>> errors;
    int changes = 0;
    QObject::connect(&state, &AppState::errorMessageChanged, [&](const std::optional<std::string>& e) { errors.push_back(e); });
    QObject::connect(&state, &AppState::stateChanged, [&] { ++changes; });
    state.setErrorMessage(std::string("Microphone access denied"));
    state.setErrorMessage(std::string("Microphone access denied"));
    state.setErrorMessage(std::nullopt);
    // The repeated message is announced again, so errorMessageChanged fires on every assignment,
    // even one that keeps the value.
    EXPECT_EQ(errors, (std::vector<std::optional<std::string>>{"Microphone access denied", "Microphone access denied",
                                                                std::nullopt}));
    // stateChanged fires once for each of the three assignments, including the repeated one.
    EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace sorvano
