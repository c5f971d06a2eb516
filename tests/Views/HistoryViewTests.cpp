// The history browser over the real history store in a temporary folder: the debounced search, the
// selection, deleting, clearing, exporting and copying, the badges, and the gallery's renders.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <fstream>
#include <sstream>

#include "History/TranscriptionHistoryStore.hpp"
#include "QtTestMain.hpp"
#include "Shared/Clock.hpp"
#include "Shared/Logger.hpp"
#include "TestSupport.hpp"
#include "ViewProbes.hpp"
#include "Views/FileChooser.hpp"
#include "Views/FrostSurfaces.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/HistoryList.hpp"
#include "Views/RelativeDate.hpp"
#include "Views/TranscriptionHistoryView.hpp"

namespace sorvano {
namespace {

// kNow is a fixed time, so relative badge words such as "2 minutes ago" come out the same on every
// run.
constexpr double kNow = 1773501600;

// Reads the whole file in binary mode, so the exported bytes can be compared exactly with
// exportJSON.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class HistoryView : public ::testing::Test {
protected:
    // The gallery appearance applies to the whole application, and one test switches it, so each
    // test starts again from light.
    void SetUp() override { gallery::applyAppearance(gallery::Appearance::light); }

    /// Adds an entry `secondsAgo` before now and returns its id.
    std::string add(const std::string& text, std::optional<std::string> app = std::nullopt, double duration = 0.5,
                    double secondsAgo = 0, std::optional<std::string> bundle = std::nullopt) {
        // The store stamps the entry with the clock's time, so moving the clock back by secondsAgo
        // sets the entry's age. The clock is then set back to kNow for the view.
        clock.setNow(kNow - secondsAgo);
        store.add(text, duration, bundle, app, TextFormattingMode::clean);
        clock.setNow(kNow);
        // The newest entry comes first in entries(), so the front is the entry just added.
        return store.entries().front().id;
    }
    TranscriptionHistoryView& open() {
        // The view reads the store and the scripted chooser and always sees kNow as the current
        // time. Assigning a new view destroys the previous one.
        view = std::make_unique<TranscriptionHistoryView>(store, chooser, [] { return kNow; });
        view->resize(980, 660);
        return *view;
    }
    /// Lets the store's queued announcements reach the view.
    void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall); }
    /// Types the query and waits until its search has run.
    void search(const QString& query) {
        // searchCount goes up once for each debounced search that runs. Waiting on it avoids
        // guessing the debounce delay.
        const int before = view->searchCount();
        part<QLineEdit>("search")->setText(query);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->searchCount() > before; }));
    }
    std::vector<std::string> listed() const {
        std::vector<std::string> texts;
        for (const auto& entry : view->filteredEntries()) texts.push_back(entry.text);
        return texts;
    }
    template <typename T = QWidget>
    T* part(const char* name) const {
        // Children are found by object name. A missing name records a failure that names it and
        // returns nullptr.
        auto* found = view->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString emptyTitle() const { return part<QLabel>("emptyTitle")->text(); }
    // Triggers every action whose text matches, then closes the menu.
    void choose(QMenu* menu, const QString& text) {
        ASSERT_NE(menu, nullptr);
        for (QAction* action : menu->actions()) {
            if (action->text() == text) action->trigger();
        }
        menu->close();
    }

    test::TempDir dir;
    ManualClock clock{kNow};
    // The store lives in the temporary folder and stamps entries with the manual clock.
    TranscriptionHistoryStore store{dir.path(), 5000, TranscriptionHistoryOptions{.clock = &clock, .writeFile = {}, .scheduleSave = {}}};
    ScriptedFileChooser chooser;
    std::unique_ptr<TranscriptionHistoryView> view;
};

// keyClicks types the three keys back to back, so no search has run yet when it returns.
TEST_F(HistoryView, ThreeQuickKeystrokesSearchOnceWhenTheWaitIsOver) {
    add("alpha beta");
    add("gamma");
    open();
    const int before = view->searchCount();
    QTest::keyClicks(part<QLineEdit>("search"), "zzz");
    EXPECT_EQ(view->searchCount(), before) << "no search while typing";
    // The debounced text stays empty until the wait after the last keystroke is over.
    EXPECT_EQ(view->debouncedSearchText(), "");
    EXPECT_EQ(listed().size(), 2u);
    // Once the wait ends, the three keystrokes have led to exactly one search.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->searchCount() > before; }));
    EXPECT_EQ(view->searchCount(), before + 1);
    EXPECT_EQ(view->debouncedSearchText(), "zzz");
    EXPECT_EQ(emptyTitle(), "No matches found");
    // The caption belongs to an empty history, so it is hidden when a search simply finds nothing.
    EXPECT_FALSE(part("emptyCaption")->isVisibleTo(view.get()));

    search("");
    EXPECT_EQ(listed(), (std::vector<std::string>{"gamma", "alpha beta"})) << "the whole list, newest first";
}

TEST_F(HistoryView, SearchIgnoresCaseFindsAppNamesButNotBundleIdsAndKeepsBlanks) {
    // The entry is 30 seconds old, comes from the app "Phone", and carries a bundle id.
    add("Call the Plumber", std::string("Phone"), 0.5, 30, std::string("org.example.dialer"));
    add("lunch  at noon", std::string("Calendar"));
    open();
    // Matching ignores case and searches the text and the app name, but not the bundle id. The
    // query is not trimmed. Two spaces match only the text that holds two spaces in a row. One
    // space matches both entries, and an empty query lists everything.
    const std::vector<std::pair<QString, std::vector<std::string>>> cases = {
        {"PLUMBER", {"Call the Plumber"}},
        {"phone", {"Call the Plumber"}},
        {"dialer", {}},
        {"  ", {"lunch  at noon"}},
        {" ", {"lunch  at noon", "Call the Plumber"}},
        {"", {"lunch  at noon", "Call the Plumber"}},
    };
    for (const auto& [query, expected] : cases) {
        SCOPED_TRACE(query.toStdString());
        search(query);
        EXPECT_EQ(listed(), expected);
    }
}

TEST_F(HistoryView, SelectionFilteredOutIsClearedAndNotRestored) {
    const std::string keep = add("keep me");
    const std::string chosen = add("choose me");
    open();
    // Selecting an entry fills the detail pane with its text and shows that pane.
    view->selectEntry(chosen);
    EXPECT_EQ(view->selectedEntryId(), chosen);
    EXPECT_EQ(part<QLabel>("detailText")->text(), "choose me");
    EXPECT_TRUE(part("detail")->isVisibleTo(view.get()));

    // A search that hides the selected entry clears the selection and shows the placeholder.
    // Clearing the search afterwards does not bring the selection back.
    search("keep");
    EXPECT_EQ(view->selectedEntryId(), std::nullopt);
    EXPECT_FALSE(part("detail")->isVisibleTo(view.get()));
    EXPECT_TRUE(part("placeholder")->isVisibleTo(view.get()));
    search("");
    EXPECT_EQ(view->selectedEntryId(), std::nullopt);
    EXPECT_TRUE(part<QListView>("entries")->selectionModel()->selectedRows().isEmpty());
    (void)keep;
}

TEST_F(HistoryView, DeletingTheSelectedEntryClearsTheSelectionAndAnotherKeepsIt) {
    const std::string first = add("first");
    const std::string second = add("second");
    add("third");
    open();
    view->selectEntry(second);
    // Rows are newest first, so row 2 is "first".
    choose(view->openEntryMenu(2), "Delete");  // "first", not the selected one
    settle();
    EXPECT_EQ(listed(), (std::vector<std::string>{"third", "second"}));
    // Deleting an entry other than the selected one keeps the selection and its detail.
    EXPECT_EQ(view->selectedEntryId(), second);
    EXPECT_EQ(part<QLabel>("detailText")->text(), "second");

    // After the first delete, row 1 is "second", the selected entry.
    choose(view->openEntryMenu(1), "Delete");
    settle();
    EXPECT_EQ(listed(), (std::vector<std::string>{"third"}));
    EXPECT_EQ(view->selectedEntryId(), std::nullopt);
    EXPECT_TRUE(part("placeholder")->isVisibleTo(view.get()));
    (void)first;
}

TEST_F(HistoryView, ClearAllAsksFirstAndCancelLeavesEverything) {
    add("one");
    const std::string two = add("two");
    open();
    view->selectEntry(two);
    // Clicks "clearAll", checks that the confirmation defaults to Cancel, then clicks either the
    // destructive confirm button or Cancel. Afterwards it lets the store's change reach the view.
    auto answer = [&](bool clear) {
        part<QToolButton>("clearAll")->click();
        QMessageBox* box = view->clearConfirmation();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), "Clear all transcription history?");
        EXPECT_EQ(box->defaultButton()->text(), "Cancel");
        // The confirm button is found by its object name; Cancel is the standard button.
        QAbstractButton* chosen = clear ? static_cast<QAbstractButton*>(box->findChild<QAbstractButton*>("confirmClearAll"))
                                        : box->button(QMessageBox::Cancel);
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(box->buttonRole(chosen), clear ? QMessageBox::DestructiveRole : QMessageBox::RejectRole);
        chosen->click();
        settle();
    };
    // Cancelling removes nothing and keeps the selection.
    answer(false);
    EXPECT_EQ(store.entries().size(), 2u);
    EXPECT_EQ(view->selectedEntryId(), two);

    answer(true);
    EXPECT_TRUE(store.entries().empty());
    EXPECT_TRUE(view->filteredEntries().empty());
    EXPECT_EQ(view->selectedEntryId(), std::nullopt);
    EXPECT_EQ(emptyTitle(), "No transcriptions yet");
    EXPECT_TRUE(part("emptyCaption")->isVisibleTo(view.get()));
    // With an empty store, the export and clear buttons are disabled.
    EXPECT_FALSE(part("export")->isEnabled());
    EXPECT_FALSE(part("clearAll")->isEnabled());
}

TEST_F(HistoryView, HeaderButtonsFollowTheWholeHistoryNotTheSearch) {
    open();
    EXPECT_FALSE(part("export")->isEnabled());
    EXPECT_FALSE(part("clearAll")->isEnabled());
    add("something");
    // settle lets the view hear about the entry added after it opened.
    settle();
    search("nothing like it");
    EXPECT_TRUE(view->filteredEntries().empty());
    // The buttons follow the store's entries, so they stay enabled although the search lists
    // nothing.
    EXPECT_TRUE(part("export")->isEnabled());
    EXPECT_TRUE(part("clearAll")->isEnabled());
}

TEST_F(HistoryView, ExportWritesTheStoresJsonAtomicallyAndReportsFailure) {
    add("first words", std::string("Mail"));
    add("second words");
    open();
    // The search narrows the list to one entry, but the export still writes the whole store.
    search("first");  // the export ignores the search

    const auto target = dir.path() / "out.json";
    // chooser.answer sets the reply to the next save dialog, and asked records each dialog request
    // with its suggested name and filter.
    chooser.answer(QString::fromStdString(target.string()));
    part<QToolButton>("export")->click();
    ASSERT_EQ(chooser.asked().size(), 1u);
    EXPECT_EQ(chooser.asked().back().suggestedName, "transcription-history.json");
    EXPECT_EQ(chooser.asked().back().filter, "JSON (*.json)");
    // The file holds exactly the store's JSON, byte for byte.
    EXPECT_EQ(readFile(target), store.exportJSON());
    EXPECT_EQ(view->exportError(), nullptr);
    // Dictations are private, as the history file and the other exports are: only the user reads them,
    // whatever the umask, also when an earlier export was readable by others.
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0600));
    // Loosens the file's permissions, then exports over it again. The export must bring them back
    // to owner-only.
    std::filesystem::permissions(target, std::filesystem::perms(0644));
    chooser.answer(QString::fromStdString(target.string()));
    part<QToolButton>("export")->click();
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0600));

    // Cancelled: nothing is written, nothing is said.
    std::filesystem::remove(target);
    // A nullopt answer stands for the user cancelling the save dialog.
    chooser.answer(std::nullopt);
    view->exportHistory();
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(view->exportError(), nullptr);

    // Into a folder that does not exist: the user is told, the log says it, and nothing is created.
    ScopedLogCapture log;
    const auto missing = dir.path() / "no-such-folder" / "out.json";
    chooser.answer(QString::fromStdString(missing.string()));
    view->exportHistory();
    QMessageBox* alert = view->exportError();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowTitle(), "Error");
    EXPECT_TRUE(alert->text().startsWith("Export failed: ")) << alert->text().toStdString();
    EXPECT_NE(alert->button(QMessageBox::Ok), nullptr);
    EXPECT_TRUE(log.contains("[History] Export failed: "));
    // A failed export does not create the missing folder.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-such-folder"));
    // Closes the alert so it does not outlive the test.
    alert->close();
}

TEST_F(HistoryView, CopyPutsExactlyTheTextOnTheClipboard) {
    // The leading and trailing spaces and the newline must all reach the clipboard unchanged.
    const std::string text = "  Two lines,\nexactly as said.  ";
    const std::string id = add(text);
    add("other");
    open();
    // The clipboard is filled with something else first, so a match can only come from the copy.
    QGuiApplication::clipboard()->setText("something older");
    // "other" is newest, so row 1 is the entry with this text.
    choose(view->openEntryMenu(1), "Copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), text);

    QGuiApplication::clipboard()->setText("something older");
    view->selectEntry(id);
    // The copy button in the detail pane copies the selected entry.
    part<QToolButton>("copy")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), text);
    EXPECT_EQ(store.entries().size(), 2u) << "copying changes nothing";
}

TEST_F(HistoryView, NewDictationAppearsOnTopAndUnderAQueryOnlyWhenItMatches) {
    add("older");
    open();
    // The entry added after the view opened only shows up once the queued announcement is
    // delivered.
    add("newest");
    settle();
    EXPECT_EQ(listed(), (std::vector<std::string>{"newest", "older"}));

    search("coffee");
    // While a query is active, a new entry that does not match it stays out of the list.
    add("no match here");
    settle();
    EXPECT_TRUE(listed().empty());
    add("coffee at nine");
    settle();
    EXPECT_EQ(listed(), (std::vector<std::string>{"coffee at nine"}));
}

TEST_F(HistoryView, BadgesOfRowAndDetail) {
    // The entry is 120 seconds old with a 0.5 second duration and no app, so its row has no app
    // badge.
    const std::string id = add("hello", std::nullopt, 0.5, 120);
    open();
    std::vector<QString> row, detail;
    for (const auto& badge : historyRowBadges(view->filteredEntries().front(), kNow)) row.push_back(badge.text);
    // Row badges run in this order: age, then app when present, then word count, then duration in
    // milliseconds.
    EXPECT_EQ(row, (std::vector<QString>{"2 minutes ago", "1 word", "500ms"}));
    view->selectEntry(id);
    for (auto* badge : part("detailBadges")->findChildren<FrostBadge*>()) detail.push_back(badge->text());
    // The detail pane shows words, latency and the formatting mode; add always uses clean.
    EXPECT_EQ(detail, (std::vector<QString>{"1 word", "500ms latency", "Clean"}));

    add("with app", std::string("Mail"), 1.234);
    settle();
    row.clear();
    for (const auto& badge : historyRowBadges(view->filteredEntries().front(), kNow)) row.push_back(badge.text);
    // With age 0 the row reads "now", and 1.234 seconds becomes "1234ms". The app badge sits
    // between age and words.
    EXPECT_EQ(row, (std::vector<QString>{"now", "Mail", "2 words", "1234ms"}));
    // In the detail badges, the app comes last.
    EXPECT_EQ(historyDetailBadges(view->filteredEntries().front()).back().text, "Mail");
}

// The row and the detail pane count words alike, one word in the singular.
TEST_F(HistoryView, WordBadgesReadInTheSingularForOneWord) {
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "0 words"}, {1, "1 word"}, {2, "2 words"}, {11, "11 words"}, {21, "21 words"}};
    for (const auto& [count, words] : cases) {
        // The text is "words", but wordCount is overwritten, so the badges show the stored count
        // rather than a count of the text.
        TranscriptionEntry entry = TranscriptionEntry::make("id", kNow, "words", 0.5, {}, {}, TextFormattingMode::raw);
        entry.wordCount = count;
        const auto row = historyRowBadges(entry, kNow);
        // With no app, a row has three badges and the word count is the middle one.
        ASSERT_EQ(row.size(), 3u);
        EXPECT_EQ(row[1].text.toStdString(), words);
        EXPECT_EQ(historyDetailBadges(entry).front().text.toStdString(), words);
    }
}

TEST_F(HistoryView, EveryWordOfTheBadgesReadsOnTheScreen) {
    // The window on the display, in the desktop's own font and in the gallery's: each word of a row's
    // badges ("2 minutes ago"), on the plain rows and on the chosen one.
    if (!test::qtTestServer()) GTEST_SKIP() << "running off screen: no real windows";
    // The three entries are 3 days, 25 minutes and 2 minutes old. Two of them have an app.
    add("Remind me to renew the parking permit.", std::nullopt, 0.41, 3 * 86400);
    add("Groceries: oat milk, two lemons, basil.", std::string("Notes"), 0.27, 25 * 60);
    const std::string chosen = add("Let's move the design review to Thursday.", std::string("Chat"), 0.55, 2 * 60);
    QFont galleryFont(QStringLiteral("DejaVu Sans"));
    galleryFont.setPointSizeF(10);
    for (const auto appearance : {gallery::Appearance::light, gallery::Appearance::dark}) {
        for (const QFont& base : {QFontDatabase::systemFont(QFontDatabase::GeneralFont), galleryFont}) {
            SCOPED_TRACE(gallery::appearanceName(appearance).toStdString() + " in " + QFontInfo(base).family().toStdString() +
                         " " + std::to_string(base.pointSize()) + "pt");
            gallery::applyAppearance(appearance);
            // The font is set for the whole application, and the view is opened afresh for each
            // appearance and font.
            QApplication::setFont(base);
            open().move(40, 40);
            view->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
            view->selectEntry(chosen);
            auto* list = part<QListView>("entries");
            auto* delegate = qobject_cast<HistoryRowDelegate*>(list->itemDelegate());
            const auto& entries = view->filteredEntries();
            std::vector<std::pair<QRect, QString>> badges;
            for (int row = 0; row < int(entries.size()); ++row) {
                const QRect rect = list->visualRect(list->model()->index(row, 0));
                // layoutRow gives each badge's capsule in viewport coordinates. These are mapped
                // to screen coordinates to match the screenshot.
                for (const auto& [badge, capsule] : delegate->layoutRow(rect, list->font(), entries[size_t(row)]).badges)
                    badges.emplace_back(QRect(list->viewport()->mapToGlobal(capsule.topLeft()), capsule.size()), badge.text);
            }
            // The two rows with an app have four badges each, and the row without one has three: 4
            // + 4 + 3 is 11.
            ASSERT_EQ(badges.size(), 11u);
            // Drawn on the screen: the chosen row's first badge lies on its fill.
            const QRect first = badges.front().first;
            // The expected fill is the badge fill laid over the selection highlight, which is the
            // accent at 0.28 opacity, laid over the window colour.
            const QColor fill = test::over(FrostBadgeStyle::fill(frostAccent(), appearance == gallery::Appearance::dark),
                                           test::over(withOpacity(frostAccent(), 0.28), list->palette().color(QPalette::Window)));
            QImage shot;
            // Screenshots are retaken until the capsule's dominant colour is within 2 of the
            // expected fill, which shows the window is really on the screen.
            ASSERT_TRUE(QTest::qWaitFor([&] {
                shot = test::screenshot();
                return test::colourDistance(test::dominantColour(shot, first.adjusted(3, 3, -3, -3)), fill) <= 2;
            })) << "the window is not drawn on the screen";
            for (const auto& [capsule, text] : badges)
                test::expectEveryWordReads(shot, capsule.adjusted(3, 3, -3, -3), FrostFont::caption2(list->font()), text);
            // The view is destroyed so the next pass opens a new one under the new appearance and
            // font.
            view.reset();
        }
    }
}

TEST_F(HistoryView, KeyboardReachesTheListTheMenuAndTheText) {
    if (!test::qtTestServer()) GTEST_SKIP() << "running off screen: no keyboard focus";
    add("first");
    add("second");
    open().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // The window is activated so that keyboard focus can reach the list.
    view->activateWindow();
    auto* list = part<QListView>("entries");
    list->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->hasFocus(); }));
    // The Down key makes a row current and selects it, which fills the detail text.
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_TRUE(view->selectedEntryId().has_value());
    EXPECT_EQ(part<QLabel>("detailText")->text(), QString::fromStdString(view->filteredEntries()[size_t(list->currentIndex().row())].text));
    EXPECT_TRUE(part<QLabel>("detailText")->textInteractionFlags() & Qt::TextSelectableByKeyboard);

    // The Menu key reaches the focused widget as a keyboard context-menu request.
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(-1, -1));
    // A keyboard context-menu event carries no pointer position, hence (-1, -1). It is sent to the
    // focused list.
    QApplication::sendEvent(list, &menuKey);
    QMenu* menu = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (menu = view->findChild<QMenu*>("entryMenu")) && menu->isVisible(); }));
    QStringList texts;
    for (QAction* action : menu->actions()) texts << (action->isSeparator() ? "-" : action->text());
    EXPECT_EQ(texts, (QStringList{"Copy", "-", "Delete"}));
    menu->close();
    // Waits until the closed menu is gone, so the next lookup cannot find the old one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->findChild<QMenu*>("entryMenu"); }));

    // A right click opens the menu of the row under the pointer, whichever row is current.
    const int other = 1 - list->currentIndex().row();
    const std::string otherText = view->filteredEntries()[size_t(other)].text;
    const QRect row = list->visualRect(list->model()->index(other, 0));
    // A mouse context-menu event at the other row's centre carries both the viewport position and
    // the global position.
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, row.center(), list->viewport()->mapToGlobal(row.center()));
    QApplication::sendEvent(list->viewport(), &rightClick);
    ASSERT_TRUE(QTest::qWaitFor([&] { return (menu = view->findChild<QMenu*>("entryMenu")) && menu->isVisible(); }));
    choose(menu, "Delete");
    settle();
    ASSERT_EQ(listed().size(), 1u);
    // The row under the pointer is the one deleted, not the current one.
    EXPECT_NE(listed().front(), otherText) << "the row clicked goes, not the current one";

    // Each control must expose a non-empty accessible name.
    for (const char* name : {"search", "entries", "export", "clearAll"}) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(part(name));
        ASSERT_NE(accessible, nullptr);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << name;
    }
}

TEST(RelativeDate, WordsForHowLongAgo) {
    // Tracing the rows: anything under 60 s, including a future time, reads "now". Between one and
    // two days reads "yesterday". 15 days gives "2 weeks ago". 100 days gives "3 months ago". 800
    // days gives "2 years ago".
    const double now = 1'000'000'000;
    const std::vector<std::pair<double, QString>> cases = {
        {-30, "now"},           {0, "now"},
        {59, "now"},            {60, "1 minute ago"},
        {120, "2 minutes ago"}, {59 * 60 + 59, "59 minutes ago"},
        {3600, "1 hour ago"},   {5 * 3600, "5 hours ago"},
        {86400, "yesterday"},   {2 * 86400 - 1, "yesterday"},
        {3 * 86400, "3 days ago"}, {7 * 86400, "last week"},
        {15 * 86400, "2 weeks ago"}, {31 * 86400, "last month"},
        {100 * 86400, "3 months ago"}, {400 * 86400, "last year"},
        {800 * 86400, "2 years ago"},
    };
    for (const auto& [ago, words] : cases) {
        EXPECT_EQ(relativeDateText(now - ago, now), words) << ago;
    }
}

// ---- The gallery's renders

TEST(HistoryScenes, UnavailableCommandsLookItAndAHairlinePartsTheColumns) {
    for (auto appearance : {gallery::Appearance::dark, gallery::Appearance::light}) {
        SCOPED_TRACE(gallery::appearanceName(appearance).toStdString());
        // Each scene is rendered by name in the given appearance.
        const auto empty = gallery::render(*gallery::findScene("history-empty"), appearance);
        const auto list = gallery::render(*gallery::findScene("history-list"), appearance);
        const QColor page = appearance == gallery::Appearance::dark ? frostWindowDark() : frostWindowLight();
        for (const char* name : {"export", "clearAll"}) {
            SCOPED_TRACE(name);
            auto* off = test::child<QAbstractButton>(empty, name);
            ASSERT_FALSE(off->isEnabled());
            ASSERT_TRUE(test::child<QAbstractButton>(list, name)->isEnabled());
            // Text and symbol alike: the strongest colour of the disabled command is not the enabled one's.
            const QColor disabled = test::textContrast(empty.image, test::sceneRect(empty, off)).foreground;
            const QColor enabled =
                test::textContrast(list.image, test::sceneRect(list, test::child<QWidget>(list, name))).foreground;
            EXPECT_GT(test::colourDistance(disabled, enabled), 40) << disabled << " " << enabled;
            const QImage symbol = off->icon().pixmap(off->iconSize(), QIcon::Disabled).toImage();
            QColor inked;
            // Takes the first fully opaque pixel of the icon drawn in its disabled mode.
            for (int y = 0; y < symbol.height() && !inked.isValid(); ++y)
                for (int x = 0; x < symbol.width() && !inked.isValid(); ++x)
                    if (symbol.pixelColor(x, y).alpha() == 255) inked = symbol.pixelColor(x, y);
            EXPECT_GT(test::colourDistance(inked, enabled), 40) << "the disabled symbol keeps the enabled colour";
        }
        // The list and the details are parted by a line down the splitter's handle.
        auto* splitter = list.widget->findChild<QSplitter*>("splitter");
        // Handle 1 is the one between the list column and the detail column.
        const QRect handle = test::sceneRect(list, splitter->handle(1));
        int parting = 0;
        // Scans across the handle's middle row for the pixel furthest from the page colour; a
        // distance of at least 12 marks a visible line.
        for (int x = handle.left(); x <= handle.right(); ++x)
            parting = std::max(parting, test::colourDistance(test::pixel(list.image, x, handle.center().y()), page));
        EXPECT_GE(parting, 12);
    }
}

TEST(HistoryScenes, EveryStateRendersInTheControlWindowInBothAppearances) {
    struct Case {
        const char* scene;
        bool list, detail;
        QString emptyTitle;
    };
    const Case cases[] = {{"history-empty", false, false, "No transcriptions yet"},
                          {"history-list", true, false, {}},
                          {"history-selected", true, true, {}},
                          {"history-nomatch", false, false, "No matches found"}};
    for (const auto& c : cases) {
        for (auto appearance : {gallery::Appearance::dark, gallery::Appearance::light}) {
            SCOPED_TRACE(std::string(c.scene) + " " + gallery::appearanceName(appearance).toStdString());
            const auto scene = gallery::render(*gallery::findScene(c.scene), appearance);
            // Every scene renders at 980 × 700.
            EXPECT_EQ(scene.image.size(), QSize(980, 700));
            auto* view = scene.widget->findChild<TranscriptionHistoryView*>();
            ASSERT_NE(view, nullptr);
            EXPECT_EQ(test::child<QWidget>(scene, "entries")->isVisible(), c.list);
            EXPECT_EQ(test::child<QWidget>(scene, "detail")->isVisible(), c.detail);
            // The placeholder shows exactly when the detail pane is hidden.
            EXPECT_EQ(test::child<QWidget>(scene, "placeholder")->isVisible(), !c.detail);
            if (!c.emptyTitle.isEmpty()) {
                EXPECT_EQ(test::child<QLabel>(scene, "emptyTitle")->text(), c.emptyTitle);
            }
            // Both columns are at least 250 pixels wide.
            EXPECT_GE(test::child<QWidget>(scene, "listColumn")->width(), 250);
            EXPECT_GE(test::child<QWidget>(scene, "detailColumn")->width(), 250);
            // The page is the theme's page colour.
            const QRect detail = test::sceneRect(scene, test::child<QWidget>(scene, "detailColumn"));
            const QColor page = appearance == gallery::Appearance::dark ? frostWindowDark() : frostWindowLight();
            // A pixel 4 pixels inside the detail column's bottom-right corner must be within 2 of
            // the page colour.
            EXPECT_LE(test::colourDistance(test::pixel(scene.image, detail.right() - 4, detail.bottom() - 4), page), 2);
        }
    }
}

}  // namespace
}  // namespace sorvano
