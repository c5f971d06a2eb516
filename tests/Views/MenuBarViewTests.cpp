// The tray panel over the real application state, settings manager and update manager (its checker
// scripted): what each state shows, the microphone button, the buttons and keys, and the gallery's
// renders.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <functional>

#include "QtTestMain.hpp"
#include "ViewProbes.hpp"
#include "Coordinator/AppState.hpp"
#include "Services/ManualUpdateController.hpp"
#include "Services/UpdaterManager.hpp"
#include "Settings/SettingsManager.hpp"
#include "Shared/UserDefaults.hpp"
#include "Views/ClampedLabel.hpp"
#include "Views/FrostSurfaces.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/MenuBarView.hpp"
#include "Views/StatusWidgets.hpp"

namespace sorvano {
namespace {

struct Calls {
    int history = 0, settings = 0, microphone = 0, quit = 0;
};

// Fixture that builds the panel over real AppState, SettingsManager and UpdaterManager objects, so
// a test changes those services and reads back what the panel's named children show. SetUp applies
// the light gallery appearance so every test starts from the same palette.
class MenuBarPanel : public ::testing::Test {
protected:
    void SetUp() override { gallery::applyAppearance(gallery::Appearance::light); }

    /// The panel as the tray shows it, with every action counted (or the ones given).
    MenuBarView& open(std::optional<MenuBarActions> given = std::nullopt) {
        // These default actions each bump one counter in calls. A caller's own MenuBarActions
        // replace them whole through value_or, which lets a test leave some actions empty.
        MenuBarActions actions;
        actions.onShowHistory = [this] { ++calls.history; };
        actions.onShowSettings = [this] { ++calls.settings; };
        actions.onOpenMicrophoneSettings = [this] { ++calls.microphone; };
        actions.onQuit = [this] { ++calls.quit; };
        // Assigning view destroys any panel opened earlier, so open can run once per case while
        // part and shows always search the newest panel. The panel gets the fixture's clock by
        // pointer; view is declared last, so it is destroyed before the clock and services it
        // uses.
        view = std::make_unique<MenuBarView>(appState, settings, updater, given.value_or(actions), &clock);
        // adjustSize lays the panel out at its own size before anything is read; the case table
        // then expects the width to equal panelWidth.
        view->adjustSize();
        return *view;
    }

    // Finds a child by objectName and type. A missing or differently typed child records a
    // non-fatal failure naming it, and the function returns null.
    template <typename T = QWidget>
    T* part(const char* name) const {
        auto* found = view->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    /// Shown in the panel as it stands now (isVisibleTo works before the panel is on screen).
    bool shows(const char* name) const { return part(name)->isVisibleTo(view.get()); }
    // Counts the dividers the panel would show. The cases expect one when the content section is
    // hidden and two when it shows.
    int visibleDividers() const {
        int count = 0;
        for (auto* child : view->findChildren<QWidget*>(QStringLiteral("divider"))) count += child->isVisibleTo(view.get());
        return count;
    }

    AppState appState;
    // Settings start from empty in-memory defaults and an empty environment; with these, the tests
    // expect the hotkey pill to read "Shift + Caps Lock".
    SettingsManager settings{std::make_shared<InMemoryUserDefaults>(), EnvironmentMap{}};
    // Set by the factory below when the UpdaterManager builds its controller, and null until then.
    // Tests read its checks() count to see that the update button started a check.
    ManualUpdateController* checker = nullptr;
    // The factory keeps a raw pointer to the controller it hands over, so tests can inspect the
    // scripted checker that the manager owns.
    UpdaterManager updater{[this](UpdaterDelegate&) {
        auto made = std::make_unique<ManualUpdateController>();
        checker = made.get();
        return made;
    }};
    // Handed to every panel this fixture opens; no test here advances it.
    ManualAnimationClock clock;
    Calls calls;
    std::unique_ptr<MenuBarView> view;
};

// Table-driven test. Each case resets the shared state, runs its setup and opens a fresh panel. It
// then checks the status text, the level bar, which sections show, and the texts of the badges and
// the update button.
TEST_F(MenuBarPanel, EachStateShowsWhatItShould) {
    struct Case {
        const char* name;
        std::function<void(AppState&, UpdaterManager&)> setup;
        QString status;
        float level;
        bool content, transcription, error, badges;
        QString profileBadge, modeBadge, update;  // empty: not shown; "-": shown without text
    };
    // Returns a setup step that sets the selected and effective formatting modes. The badge shows
    // the effective mode's name: with selected clean and effective bullets, the expected badge is
    // "Bullet Points".
    auto mode = [](TextFormattingMode selected, TextFormattingMode effective) {
        return [=](AppState& s, UpdaterManager&) {
            s.setSelectedFormattingMode(selected);
            s.setEffectiveFormattingMode(effective);
        };
    };
    const std::vector<Case> cases = {
        {"idle", [](AppState&, UpdaterManager&) {}, "Ready", 0, false, false, false, false, {}, {}, {}},
        {"listening", [](AppState& s, UpdaterManager&) { s.setPipelineState(PipelineState::capturing); s.setAudioLevel(0.6f); },
         "Listening...", 0.6f, false, false, false, false, {}, {}, {}},
        {"speech", [](AppState& s, UpdaterManager&) { s.setPipelineState(PipelineState::speechDetected); s.setAudioLevel(0.3f); },
         "Speech detected", 0.3f, false, false, false, false, {}, {}, {}},
        {"transcribing with a stale level", [](AppState& s, UpdaterManager&) {
             // The level is set to 0.8 while capturing, and then the state moves to transcribing.
             // The case expects 0, so the bar must not keep the level from capture time.
             s.setPipelineState(PipelineState::capturing);
             s.setAudioLevel(0.8f);
             s.setPipelineState(PipelineState::transcribing);
         }, "Transcribing...", 0, false, false, false, false, {}, {}, {}},
        {"error without transcription", [](AppState& s, UpdaterManager&) { s.setErrorMessage(std::string("No model")); },
         "Ready", 0, true, false, true, false, {}, {}, {}},
        {"transcription only", [](AppState& s, UpdaterManager&) { s.setLastTranscription("hello there"); },
         "Ready", 0, true, true, false, false, {}, {}, {}},
        {"badges need content", [&](AppState& s, UpdaterManager& u) {
             // Profile, mode and post-processing status are set, but there is no transcription and
             // no error. The content section stays hidden, and so the badges stay hidden with it.
             s.setActiveProfileName(std::string("Mail"));
             mode(TextFormattingMode::raw, TextFormattingMode::email)(s, u);
             s.setPostProcessingStatus("formatted");
         }, "Ready", 0, false, false, false, false, {}, {}, {}},
        {"profile and mode", [&](AppState& s, UpdaterManager& u) {
             s.setLastTranscription("hi");
             s.setActiveProfileName(std::string("Mail"));
             mode(TextFormattingMode::raw, TextFormattingMode::email)(s, u);
         }, "Ready", 0, true, true, false, true, "Mail", "Email", {}},
        {"empty profile name", [&](AppState& s, UpdaterManager& u) {
             // An empty profile name with equal selected and effective modes is expected to show
             // no badges at all.
             s.setLastTranscription("hi");
             s.setActiveProfileName(std::string());
             mode(TextFormattingMode::clean, TextFormattingMode::clean)(s, u);
         }, "Ready", 0, true, true, false, false, {}, {}, {}},
        {"mode badge without a profile", [&](AppState& s, UpdaterManager& u) {
             s.setLastTranscription("hi");
             mode(TextFormattingMode::clean, TextFormattingMode::bullets)(s, u);
         }, "Ready", 0, true, true, false, true, {}, "Bullet Points", {}},
        {"update without a version", [](AppState&, UpdaterManager& u) { u.didFindValidUpdate(""); },
         "Ready", 0, false, false, false, false, {}, {}, "-"},
        {"update 1.2.3", [](AppState&, UpdaterManager& u) { u.didFindValidUpdate("1.2.3"); },
         "Ready", 0, false, false, false, false, {}, {}, "v1.2.3"},
    };
    // appState and updater live across iterations, so each case first resets every field that any
    // case sets. Without this, an earlier transcription or update would leak into later cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        appState.setPipelineState(PipelineState::idle);
        appState.setAudioLevel(0);
        appState.setLastTranscription("");
        appState.setErrorMessage(std::nullopt);
        appState.setActiveProfileName(std::nullopt);
        appState.setPostProcessingStatus("");
        mode(TextFormattingMode::raw, TextFormattingMode::raw)(appState, updater);
        updater.didNotFindUpdate();
        c.setup(appState, updater);
        // The panel opens after setup, so this table covers how it first renders a state.
        // FollowsTheServicesWhileOpen covers changes made while it is open.
        open();

        EXPECT_EQ(view->width(), MenuBarView::panelWidth);
        EXPECT_EQ(part<QLabel>("statusText")->text(), c.status);
        // The indicator is compared with whatever state the setup left behind, not with a column
        // of the table.
        EXPECT_EQ(part<StatusIndicator>("statusIndicator")->state(), appState.pipelineState());
        EXPECT_EQ(part<FrostPill>("hotkey")->text(), "Shift + Caps Lock");
        EXPECT_FLOAT_EQ(part<AudioLevelView>("level")->level(), c.level);
        EXPECT_EQ(shows("content"), c.content);
        // With content there are two visible dividers; without it there is one. Example: the
        // "transcription only" case expects 2, and "idle" expects 1.
        EXPECT_EQ(visibleDividers(), c.content ? 2 : 1);
        EXPECT_EQ(shows("lastTranscription"), c.transcription);
        EXPECT_EQ(shows("error"), c.error);
        EXPECT_EQ(shows("badges"), c.badges);
        EXPECT_EQ(shows("profileBadge"), !c.profileBadge.isEmpty());
        if (!c.profileBadge.isEmpty()) EXPECT_EQ(part<QLabel>("profileBadge")->text(), c.profileBadge);
        EXPECT_EQ(shows("modeBadge"), !c.modeBadge.isEmpty());
        if (!c.modeBadge.isEmpty()) EXPECT_EQ(part<QLabel>("modeBadge")->text(), c.modeBadge);
        EXPECT_EQ(shows("update"), !c.update.isEmpty());
        if (!c.update.isEmpty()) {
            auto* update = part<QToolButton>("update");
            // The "-" marker in the table means the button is shown with empty text, as in the
            // case with no version.
            EXPECT_EQ(update->text(), c.update == "-" ? QString() : c.update);
            EXPECT_EQ(update->toolTip(), QString::fromUtf8("Update available — click to install"));
        }
    }
}

// While streaming is active, the status text reads "Streaming..." in all four pipeline states. The
// dot keeps each state's own colour, checked against a freshly built StatusIndicator for that
// state.
TEST_F(MenuBarPanel, StreamingShowsItsTextOverEveryStateWithTheStatesOwnDot) {
    open();
    appState.setIsStreamingActive(true);
    for (auto state : {PipelineState::idle, PipelineState::capturing, PipelineState::speechDetected,
                       PipelineState::transcribing}) {
        appState.setPipelineState(state);
        EXPECT_EQ(part<QLabel>("statusText")->text(), "Streaming...");
        auto* dot = part<StatusIndicator>("statusIndicator");
        EXPECT_EQ(dot->state(), state);
        EXPECT_EQ(dot->color(), StatusIndicator(state).color());
    }
}

// The panel opens first and the services change afterwards. Each check shows the panel updating
// live, without being reopened.
TEST_F(MenuBarPanel, FollowsTheServicesWhileOpen) {
    open();
    EXPECT_FALSE(shows("content"));
    appState.setErrorMessage(std::string("Microphone permission is required."));
    EXPECT_TRUE(shows("content"));
    EXPECT_TRUE(shows("openMicrophoneSettings"));
    // Granting permission hides the microphone button, while the error text itself stays.
    appState.setHasMicrophonePermission(true);
    EXPECT_FALSE(shows("openMicrophoneSettings"));
    appState.setErrorMessage(std::nullopt);
    EXPECT_FALSE(shows("content"));

    // Changing the hotkey in settings must re-render the pill's text while the panel is open.
    settings.setHotkey(0x0F, 0x40000);
    EXPECT_EQ(part<FrostPill>("hotkey")->text(), "Control + R");
    updater.didFindValidUpdate("2.0");
    EXPECT_TRUE(shows("update"));
    EXPECT_EQ(part<QToolButton>("update")->text(), "v2.0");

    // The bar follows the audio level while capturing. Once the state is transcribing it reads 0,
    // as in the stale-level case of the table.
    appState.setPipelineState(PipelineState::capturing);
    appState.setAudioLevel(0.25f);
    EXPECT_FLOAT_EQ(part<AudioLevelView>("level")->level(), 0.25f);
    appState.setPipelineState(PipelineState::transcribing);
    EXPECT_FLOAT_EQ(part<AudioLevelView>("level")->level(), 0.0f);
}

// The static offersMicrophoneSettings and the visible button must agree. The cases expect a
// case-insensitive match of "microphone permission" as adjacent words: "no microphone Permission
// here" matches, but "microphone is busy; permission" does not. Granted permission or no error
// never offers the button.
TEST_F(MenuBarPanel, MicrophoneButtonOnlyForAPermissionErrorWhilePermissionIsMissing) {
    struct Case {
        std::optional<std::string> error;
        bool granted;
        bool offered;
    };
    const Case cases[] = {
        {"Microphone permission is required.", false, true},
        {"MICROPHONE PERMISSION denied", false, true},
        {"no microphone Permission here", false, true},
        {"Microphone permission is required.", true, false},
        {"MICROPHONE PERMISSION denied", true, false},
        {"The microphone is busy; permission to type was refused", false, false},
        {"Speech model missing", false, false},
        {std::nullopt, false, false},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.value_or("(none)") + (c.granted ? " granted" : " missing"));
        appState.setHasMicrophonePermission(c.granted);
        appState.setErrorMessage(c.error);
        EXPECT_EQ(MenuBarView::offersMicrophoneSettings(appState), c.offered);
        EXPECT_EQ(shows("openMicrophoneSettings"), c.offered);
    }
    // After the loop, this restores a case that offers the button, so the click can reach
    // onOpenMicrophoneSettings.
    appState.setHasMicrophonePermission(false);
    appState.setErrorMessage(std::string("Microphone permission is required."));
    part<QToolButton>("openMicrophoneSettings")->click();
    EXPECT_EQ(calls.microphone, 1);
}

// One long text is set as the transcription, the error and the post-processing status. The
// transcription is clamped to three lines and the status to two, each ending in an ellipsis. The
// error is never clamped.
TEST_F(MenuBarPanel, LongTextsAreCutAtThreeAndTwoLinesAndTheErrorShowsWhole) {
    const std::string many = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
                             "fifteen sixteen seventeen eighteen nineteen twenty twenty-one twenty-two twenty-three "
                             "twenty-four twenty-five twenty-six twenty-seven twenty-eight twenty-nine thirty";
    appState.setLastTranscription(many);
    appState.setErrorMessage(many);
    appState.setHasMicrophonePermission(true);
    appState.setPostProcessingStatus(many);
    // WA_DontShowOnScreen lets show() lay out the children at their real widths without opening a
    // window on screen. visibleLines depends on those widths.
    open().setAttribute(Qt::WA_DontShowOnScreen);
    view->show();
    for (const auto& [name, lines] : {std::pair{"lastTranscription", 3}, {"postProcessingStatus", 2}}) {
        SCOPED_TRACE(name);
        auto* label = part<ClampedLabel>(name);
        // The clamp only changes what is drawn: text() still holds the full string.
        EXPECT_EQ(label->text().toStdString(), many) << "assistive tools read the whole text";
        const QStringList shown = label->visibleLines(label->width());
        ASSERT_EQ(shown.size(), lines);
        EXPECT_TRUE(shown.last().endsWith(QChar(0x2026))) << shown.last().toStdString();
        EXPECT_TRUE(label->isClamped());
        // The height is the line count times the line spacing. Example: with a 17 px spacing, the
        // transcription label is 51 px tall and the status label is 34 px.
        EXPECT_EQ(label->height(), lines * QFontMetrics(label->font()).lineSpacing());
    }
    // The error says what became of the user's words: all of it shows, on as many lines as it takes.
    auto* error = part<ClampedLabel>("error");
    const QStringList errorLines = error->visibleLines(error->width());
    EXPECT_GT(errorLines.size(), 3);
    // Lines break at spaces and after hyphens: every character shows, the breaks' spaces aside.
    const auto withoutSpaces = [](QString text) { return text.remove(QLatin1Char(' ')).toStdString(); };
    // Spaces are removed from both sides because a break may drop the space it falls on. A break
    // after a hyphen keeps the hyphen, so every other character must still appear, in order.
    EXPECT_EQ(withoutSpaces(errorLines.join(QString())), withoutSpaces(QString::fromStdString(many)));
    EXPECT_FALSE(error->isClamped());
    EXPECT_EQ(error->height(), int(errorLines.size()) * QFontMetrics(error->font()).lineSpacing());
    // A short text is drawn whole, on one line, without an ellipsis.
    appState.setLastTranscription("short");
    auto* label = part<ClampedLabel>("lastTranscription");
    EXPECT_EQ(label->visibleLines(label->width()), QStringList{"short"});
    EXPECT_FALSE(label->isClamped());
}

// First half: every action is counted once per click. Second half: a panel whose actions hold only
// onQuit; clicking the buttons whose actions are absent must do nothing.
TEST_F(MenuBarPanel, ButtonsCallTheirActionsOnceAndAbsentActionsDoNothing) {
    open();
    updater.didFindValidUpdate("1.2.3");
    part<QToolButton>("history")->click();
    part<QToolButton>("settings")->click();
    // The update button runs no MenuBarActions callback. It asks the scripted checker for a check,
    // which is counted by checks().
    part<QToolButton>("update")->click();
    part<QToolButton>("quit")->click();
    EXPECT_EQ(calls.history, 1);
    EXPECT_EQ(calls.settings, 1);
    EXPECT_EQ(checker->checks(), 1);
    EXPECT_EQ(calls.quit, 1);

    MenuBarActions none;
    none.onQuit = [this] { ++calls.quit; };
    open(none);
    // This error text contains the phrase while permission is still missing, so the microphone
    // button shows and can be clicked.
    appState.setErrorMessage(std::string("microphone permission"));
    for (const char* name : {"history", "settings", "openMicrophoneSettings"}) part<QToolButton>(name)->click();
    // The total is 2: the history and settings clicks on the first panel. The three clicks on the
    // second panel add nothing.
    EXPECT_EQ(calls.history + calls.settings + calls.microphone, 2);
}

TEST_F(MenuBarPanel, KeysActWhileThePanelHasTheFocusAndTabWalksTheFooter) {
    // Keyboard focus needs a real display server, so the test is skipped off screen.
    if (!test::qtTestServer()) GTEST_SKIP() << "running off screen: no keyboard focus";
    updater.didFindValidUpdate("1.2.3");
    MenuBarView& panel = open();
    // Shown as a popup, the way the tray opens it. The test waits for the window to be exposed and
    // focused before it sends keys to that window.
    panel.setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    panel.activateWindow();
    panel.setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.hasFocus(); }));

    // Control+Comma opens settings and Control+Q quits while the panel has focus.
    QTest::keyClick(panel.windowHandle(), Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(calls.settings, 1);
    QTest::keyClick(panel.windowHandle(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(calls.quit, 1);

    QStringList order;
    // Four Tab presses starting from the panel are expected to visit the footer buttons in order,
    // ending on quit.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(panel.windowHandle(), Qt::Key_Tab);
        order << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString());
    }
    EXPECT_EQ(order, (QStringList{"history", "settings", "update", "quit"}));
    // Space then presses the focused quit button, so quit has now run twice.
    QTest::keyClick(panel.windowHandle(), Qt::Key_Space);
    EXPECT_EQ(calls.quit, 2) << "Space presses the focused button";
}

/// A full-screen window in one colour: the desktop behind the panel.
class Wallpaper : public QWidget {
public:
    // Frameless and bypassing the window manager, it covers the primary screen. This gives
    // screenshots a known colour behind the panel.
    Wallpaper() : QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint) {
        setGeometry(QGuiApplication::primaryScreen()->geometry());
    }
    // Stores the colour and schedules a repaint. Callers wait for a screenshot to show the new
    // colour before they read any pixels.
    void paint(const QColor& colour) {
        colour_ = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour_); }

private:
    QColor colour_ = Qt::white;
};

/// The lines of a widget's text and where each lies on the screen: a capsule's inside, clear of its
/// rounded edge; a button's text, past its symbol; each line a clamped text draws.
std::vector<std::pair<QRect, QString>> textLines(QWidget* widget) {
    // The rectangle is in global coordinates, so it indexes into a full-screen screenshot.
    const QRect area(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    // A clamped label yields one rectangle per drawn line, stacked by line spacing; line i starts
    // at top + i × spacing.
    if (auto* clamped = qobject_cast<ClampedLabel*>(widget)) {
        std::vector<std::pair<QRect, QString>> lines;
        const int spacing = QFontMetrics(widget->font()).lineSpacing();
        for (const QString& line : clamped->visibleLines(widget->width()))
            lines.emplace_back(QRect(area.left(), area.top() + int(lines.size()) * spacing, area.width(), spacing), line);
        return lines;
    }
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        const bool capsule = qobject_cast<FrostPill*>(widget) || qobject_cast<FrostBadge*>(widget);
        // Capsule texts (pill and badge) are inset 3 px on each side, so the sampled area avoids
        // the rounded edge.
        return {{capsule ? area.adjusted(3, 3, -3, -3) : area, label->text()}};
    }
    auto* button = qobject_cast<QToolButton*>(widget);
    // A button without text shows only its symbol, so there is nothing to read.
    if (!button || button->text().isEmpty()) return {};
    const bool besideSymbol = button->toolButtonStyle() == Qt::ToolButtonTextBesideIcon;
    // Text beside a symbol starts past the icon width plus 6 px.
    return {{besideSymbol ? area.adjusted(button->iconSize().width() + 6, 0, 0, 0) : area, button->text()}};
}

TEST_F(MenuBarPanel, EveryWordReadsOnTheScreenOverLightAndDarkDesktops) {
    // The panel as the tray opens it, on the display beside other windows, with the compositor a desktop
    // runs; in the desktop's own font (the smaller one a desktop without settings gives) and in the
    // gallery's, where the capsules' texts are smallest: each word on its own must read, pixel by pixel.
    test::XTestServer* server = test::qtTestServer();
    if (!server) GTEST_SKIP() << "running off screen: no real windows";
    ASSERT_TRUE(server->startCompositor()) << "xcompmgr";
    // Stops the compositor when the test leaves its scope, including when an ASSERT returns early.
    struct StopsTheCompositor {
        test::XTestServer* server;
        ~StopsTheCompositor() { server->stopCompositor(); }
    } leaveAsFound{server};
    appState.setLastTranscription("Let's meet on Thursday to go over the draft.");
    appState.setHasMicrophonePermission(false);
    appState.setErrorMessage(std::string("Microphone permission is required. Allow Sorvano to use a capture device."));
    appState.setActiveProfileName(std::string("Code editor"));
    appState.setSelectedFormattingMode(TextFormattingMode::clean);
    appState.setEffectiveFormattingMode(TextFormattingMode::email);
    appState.setPostProcessingStatus("AI formatting skipped: the formatter model is still loading.");
    updater.didFindValidUpdate("1.2.3");
    Wallpaper desktop;
    desktop.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&desktop));
    QFont galleryFont(QStringLiteral("DejaVu Sans"));
    galleryFont.setPointSizeF(10);
    // Each appearance is paired with both fonts and then both wallpaper colours: 2 × 2 × 2 = 8
    // screenshots, each panel opened fresh after the font and appearance are set.
    for (const auto appearance : {gallery::Appearance::light, gallery::Appearance::dark}) {
        for (const QFont& base : {QFontDatabase::systemFont(QFontDatabase::GeneralFont), galleryFont}) {
            gallery::applyAppearance(appearance);
            QApplication::setFont(base);
            MenuBarView& panel = open();
            panel.setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
            panel.move(200, 200);
            panel.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
            auto* pill = part<FrostPill>("hotkey");
            // The expected on-screen colour of the pill: its fill blended over the panel's window
            // colour.
            const QColor pillFill = test::over(FrostPillStyle::pillFill(appearance == gallery::Appearance::dark),
                                               panel.palette().color(QPalette::Window));
            for (const QColor& behind : {QColor(Qt::white), QColor(Qt::black)}) {
                const std::string where = gallery::appearanceName(appearance).toStdString() + " panel in " +
                                          QFontInfo(base).family().toStdString() + " " + std::to_string(base.pointSize()) +
                                          "pt over " + behind.name().toStdString();
                SCOPED_TRACE(where);
                desktop.paint(behind);
                QImage shot;
                // Takes screenshots until the wallpaper corner shows the new colour and the inside
                // of the pill is within distance 2 of the expected fill. Only then are both
                // windows known to be drawn.
                ASSERT_TRUE(QTest::qWaitFor([&] {
                    shot = test::screenshot();
                    return shot.pixelColor(2, 2) == behind &&
                           test::colourDistance(test::dominantColour(shot, textLines(pill).front().first), pillFill) <= 2;
                })) << "the panel is not drawn on the screen";
                for (QWidget* widget : panel.findChildren<QWidget*>()) {
                    // Only visible widgets are read; hidden sections would give rectangles with
                    // nothing drawn in them.
                    if (!widget->isVisible()) continue;
                    SCOPED_TRACE(widget->objectName().toStdString());
                    for (const auto& [area, line] : textLines(widget)) test::expectEveryWordReads(shot, area, widget->font(), line);
                }
            }
            // Destroys the popup before the next pass changes the application font and appearance.
            view.reset();
        }
    }
}

// Each button must have an accessible name and accept Tab focus. The update is found with an empty
// version, so that button carries no text, yet its name is expected to be the tooltip sentence.
TEST_F(MenuBarPanel, EveryControlHasAnAccessibleName) {
    appState.setErrorMessage(std::string("Microphone permission is required."));
    updater.didFindValidUpdate("");
    open();
    const std::map<QString, QString> names = {
        {"history", "History"},
        {"settings", "Settings"},
        {"update", QString::fromUtf8("Update available — click to install")},
        {"quit", "Quit Sorvano"},
        {"openMicrophoneSettings", "Open Microphone Settings"},
    };
    for (const auto& [name, expected] : names) {
        auto* button = part<QToolButton>(name.toLatin1().constData());
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Name), expected) << name.toStdString();
        // Masking with TabFocus accepts any policy that includes tabbing, such as StrongFocus.
        EXPECT_NE(button->focusPolicy() & Qt::TabFocus, 0) << name.toStdString();
    }
    EXPECT_EQ(part<QToolButton>("quit")->toolTip(), "Quit Sorvano");
}

TEST_F(MenuBarPanel, AReaderFindsThePopUpPanelAmongTheApplicationsWindows) {
    appState.setErrorMessage(std::string("Microphone permission is required."));
    auto& panel = open();
    panel.setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    // The panel, shown as a popup, must be a direct Window child of the application's accessible
    // interface. Its index must match the index of the panel's own interface.
    QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
    ASSERT_NE(application, nullptr);
    QAccessibleInterface* found = nullptr;
    for (int i = 0; i < application->childCount(); ++i)
        if (QAccessibleInterface* child = application->child(i); child && child->object() == &panel) found = child;
    ASSERT_NE(found, nullptr) << "the panel is not among the application's windows";
    EXPECT_EQ(found->role(), QAccessible::Window);
    EXPECT_EQ(found->parent(), application);
    EXPECT_EQ(application->indexOfChild(found), application->indexOfChild(QAccessible::queryAccessibleInterface(&panel)));
    // Everything the panel shows is in the tree under it: the status, the hot key, the error, the buttons.
    QStringList names;
    // Collects names depth-first. An invisible node adds no name, but its children are still
    // walked.
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
        if (!node->state().invisible) names << node->text(QAccessible::Name);
        for (int i = 0; i < node->childCount(); ++i)
            if (QAccessibleInterface* child = node->child(i)) walk(child);
    };
    walk(found);
    // The hot key's accessible name is expected to be the pill's text prefixed with "Hot key ".
    for (const QString& expected : {part<QLabel>("statusText")->text(), "Hot key " + part<QLabel>("hotkey")->text(),
                                    QString("Microphone permission is required."), QString("Open Microphone Settings"),
                                    QString("History"), QString("Settings"), QString("Quit Sorvano")})
        EXPECT_TRUE(names.contains(expected)) << expected.toStdString() << " not in " << names.join(", ").toStdString();
    panel.close();
}

// ---- The gallery's renders

TEST(MenuBarScenes, EveryStateRendersAt280InBothAppearances) {
    // Each scene renders at panelWidth in both appearances. The dark and light images have the
    // same size but different pixels.
    for (const char* name : {"menubar-idle", "menubar-listening", "menubar-transcribing", "menubar-error-mic",
                             "menubar-error-reason", "menubar-long", "menubar-update"}) {
        SCOPED_TRACE(name);
        const gallery::Scene* scene = gallery::findScene(name);
        ASSERT_NE(scene, nullptr);
        const auto dark = gallery::render(*scene, gallery::Appearance::dark);
        const auto light = gallery::render(*scene, gallery::Appearance::light);
        EXPECT_EQ(dark.image.width(), MenuBarView::panelWidth);
        EXPECT_EQ(light.image.width(), MenuBarView::panelWidth);
        EXPECT_EQ(dark.image.size(), light.image.size());
        EXPECT_NE(dark.image, light.image);
    }
}

TEST(MenuBarScenes, ErrorIsDrawnInTheRecordingRedThatReads) {
    for (auto appearance : {gallery::Appearance::dark, gallery::Appearance::light}) {
        SCOPED_TRACE(gallery::appearanceName(appearance).toStdString());
        const auto scene = gallery::render(*gallery::findScene("menubar-error-mic"), appearance);
        auto* error = test::child<QWidget>(scene, "error");
        ASSERT_NE(error, nullptr);
        const QRect box = test::sceneRect(scene, error);
        const QColor ink = frostInk(FrostInk::recording, error->palette());
        int red = 0;
        // Counts the pixels in the error's box that lie within distance 8 of the recording ink.
        // More than 40 means the text's strokes are drawn in that colour.
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x) red += test::colourDistance(test::pixel(scene.image, x, y), ink) <= 8;
        EXPECT_GT(red, 40) << "the error text's strokes are the recording red";
        EXPECT_TRUE(test::child<QWidget>(scene, "openMicrophoneSettings")->isVisible());
    }
}

// The reason a dictation was not inserted is read whole in the panel the gallery renders: every line of
// it inside the panel, every word of each legible.
TEST(MenuBarScenes, TheReasonATextWasNotInsertedShowsWhole) {
    for (auto appearance : {gallery::Appearance::dark, gallery::Appearance::light}) {
        SCOPED_TRACE(gallery::appearanceName(appearance).toStdString());
        const auto scene = gallery::render(*gallery::findScene("menubar-error-reason"), appearance);
        auto* error = test::child<ClampedLabel>(scene, "error");
        ASSERT_NE(error, nullptr);
        const QStringList lines = error->visibleLines(error->width());
        // Joining the lines with single spaces must rebuild the whole text: breaks fall only on
        // spaces and nothing is clamped.
        EXPECT_EQ(lines.join(QLatin1Char(' ')).toStdString(), error->text().toStdString()) << "broken only at spaces";
        EXPECT_TRUE(error->text().endsWith("It is kept in the history.")) << error->text().toStdString();
        const QRect box = test::sceneRect(scene, error);
        const int spacing = QFontMetrics(error->font()).lineSpacing();
        // The box height equals the line count times the spacing, and the box lies inside the
        // image, so no line is cut off by the panel's edge.
        EXPECT_EQ(box.height(), int(lines.size()) * spacing);
        EXPECT_TRUE(scene.image.rect().contains(box)) << "the panel ends inside the text";
        for (int i = 0; i < int(lines.size()); ++i) {
            SCOPED_TRACE(lines[i].toStdString());
            test::expectEveryWordReads(scene.image, QRect(box.left(), box.top() + i * spacing, box.width(), spacing),
                                       error->font(), lines[i]);
        }
    }
}

TEST(MenuBarScenes, TheDotAndTheMicrophoneButtonKeepThePanelsMarginsAndGaps) {
    for (auto appearance : {gallery::Appearance::dark, gallery::Appearance::light}) {
        SCOPED_TRACE(gallery::appearanceName(appearance).toStdString());
        const auto scene = gallery::render(*gallery::findScene("menubar-error-mic"), appearance);
        // The dot, not its glow, sits 14 px in, 6 px before the status text.
        auto* dot = test::child<StatusIndicator>(scene, "statusIndicator");
        // dotRect is mapped into scene coordinates, so it measures the disc itself and not its
        // glow.
        const QRect disc = test::sceneRect(scene, dot, dot->dotRect());
        EXPECT_EQ(disc.left(), 14);
        // QRect::right() is inclusive, hence the −1. Example: a disc spanning 14..23 and status
        // text at 30 gives 30 − 23 − 1 = 6.
        EXPECT_EQ(test::sceneRect(scene, test::child<QWidget>(scene, "statusText")).left() - disc.right() - 1, 6);
        // "Open Microphone Settings" starts where the error text above it starts.
        const QColor panel = test::pixel(scene.image, 2, 2);
        // The panel colour is sampled at (2,2). inkColumns(...).first is taken as the first column
        // in the box that differs from it, where the drawn text starts.
        const int error = test::inkColumns(scene.image, test::sceneRect(scene, test::child<QWidget>(scene, "error")), panel).first;
        const int button = test::inkColumns(
            scene.image, test::sceneRect(scene, test::child<QWidget>(scene, "openMicrophoneSettings")), panel).first;
        // The two starts are compared within 1 px to allow for antialiasing.
        EXPECT_NEAR(button, error, 1);
    }
}

TEST(MenuBarScenes, ListeningFillsTheBarAndTranscribingLeavesItEmpty) {
    const auto listening = gallery::render(*gallery::findScene("menubar-listening"), gallery::Appearance::dark);
    const auto transcribing = gallery::render(*gallery::findScene("menubar-transcribing"), gallery::Appearance::dark);
    auto* bar = test::child<AudioLevelView>(listening, "level");
    ASSERT_NE(bar, nullptr);
    // The listening scene's level gives a fill of 60% of the bar, within 1 px: a 200 px bar would
    // fill 120 px. The transcribing scene's bar is empty.
    EXPECT_NEAR(bar->fillWidth(), bar->width() * 0.6, 1.0);
    EXPECT_EQ(test::child<AudioLevelView>(transcribing, "level")->fillWidth(), 0.0);
}

}  // namespace
}  // namespace sorvano
