/*
 * Tests the formatter model row, built from the first registry entry with installed and selected
 * flags, an optional download progress and an optional error. Each test makes a row whose four
 * callbacks bump counters, then checks which buttons, badge, progress widgets and error line
 * exist, what they say, and that each button calls only its own callback. Widgets that a state
 * leaves out come back as null, so presence is checked against nullptr.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "SettingsPageFixture.hpp"
#include "Views/Settings/FormatterModelRow.hpp"

namespace sorvano {
namespace {

using test::shownTexts;

// The first registry entry; the expected accessible name and the 335 MB size below belong to this
// entry.
FormatterModelInfo qwen() { return defaultFormatterModelRegistry().front(); }

struct Counts {
    int select = 0, download = 0, remove = 0, cancel = 0;
};

// The callbacks capture counts by reference, so counts must outlive the row.
std::unique_ptr<FormatterModelRow> makeRow(bool installed, bool selected, std::optional<double> progress,
                                           std::optional<QString> error, Counts& counts) {
    return std::make_unique<FormatterModelRow>(qwen(), installed, selected, progress, error,
                                               FormatterModelRow::Callbacks{[&] { ++counts.select; },
                                                                            [&] { ++counts.download; },
                                                                            [&] { ++counts.remove; },
                                                                            [&] { ++counts.cancel; }});
}

TEST(FormatterModelRow, StateChoosesTheButtonsAndLines) {
    struct Case {
        const char* name;
        bool installed, selected;
        std::optional<double> progress;
        std::optional<QString> error;
        bool use, trash, cancel, download, badge, progressLine, errorLine;
    };
    // Expected widgets per state: available shows download; downloading shows cancel and progress;
    // installed shows use and delete; active shows delete and the badge but no use. An error line
    // appears whenever an error is given, even for a selected model that is not installed, which
    // gets the badge next to download.
    const Case cases[] = {
        {"available", false, false, std::nullopt, std::nullopt, false, false, false, true, false, false, false},
        {"downloading", false, false, 0.01, std::nullopt, false, false, true, false, false, true, false},
        {"installed", true, false, std::nullopt, std::nullopt, true, true, false, false, false, false, false},
        {"active", true, true, std::nullopt, std::nullopt, false, true, false, false, true, false, false},
        // A progress entry still present beside an installed model shows both.
        {"installed, progress", true, false, 0.5, std::nullopt, true, true, false, false, false, true, false},
        {"selected, not installed", false, true, std::nullopt, QString("Disk full."), false, false, false, true, true,
         false, true},
        {"progress and error", false, false, 0.3, QString("Network down."), false, false, true, false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Counts counts;
        auto row = makeRow(c.installed, c.selected, c.progress, c.error, counts);
        EXPECT_EQ(row->useButton() != nullptr, c.use);
        EXPECT_EQ(row->deleteButton() != nullptr, c.trash);
        EXPECT_EQ(row->cancelButton() != nullptr, c.cancel);
        EXPECT_EQ(row->downloadButton() != nullptr, c.download);
        EXPECT_EQ(row->activeBadge() != nullptr, c.badge);
        EXPECT_EQ(row->progressBar() != nullptr, c.progressLine);
        EXPECT_EQ(row->errorLabel() != nullptr, c.errorLine);
        if (c.error) {
            EXPECT_EQ(row->errorLabel()->text(), *c.error);
        }
        if (row->deleteButton()) {
            EXPECT_EQ(row->deleteButton()->accessibleName(), "Delete model Qwen3 0.6B (4-bit)");
        }
        // Compares positions in the shown-text order to check the layout order.
        if (c.progressLine && c.errorLine) {
            // The progress block comes first, the error line below it.
            const auto texts = shownTexts(row.get());
            EXPECT_LT(texts.indexOf(row->progressLabel()->text()), texts.indexOf(*c.error));
        }
    }
}

TEST(FormatterModelRow, DescriptionCarriesTheFileStyleSize) {
    Counts counts;
    auto row = makeRow(false, false, std::nullopt, std::nullopt, counts);
    // The model's size is appended to its description in parentheses, in MB.
    const QString expected = QString::fromStdString(qwen().description) + " (335 MB)";
    EXPECT_TRUE(shownTexts(row.get()).contains(expected)) << shownTexts(row.get()).join(" | ").toStdString();
}

// Progress is a fraction from 0 to 1, and the percentage is cut, not rounded: 0.999 gives 99%, and
// only 1.0 reaches 100%. The bar's value is the fraction times 1000, so 0.999 gives 999.
TEST(FormatterModelRow, PercentageIsTruncated) {
    const std::pair<double, const char*> cases[] = {
        {0.01, "Downloading... 1%"}, {0.999, "Downloading... 99%"}, {1.0, "Downloading... 100%"}, {0.0, "Downloading... 0%"}};
    for (const auto& [progress, text] : cases) EXPECT_EQ(FormatterModelRow::progressText(progress), text) << progress;
    Counts counts;
    auto row = makeRow(false, false, 0.999, std::nullopt, counts);
    EXPECT_EQ(row->progressLabel()->text(), "Downloading... 99%");
    EXPECT_EQ(row->progressBar()->value(), 999);
}

// All three rows share one Counts, so each counter ending at 1 shows that every click reached
// exactly its own callback and no other.
TEST(FormatterModelRow, EachButtonCallsItsCallbackOncePerClick) {
    Counts counts;
    auto installed = makeRow(true, false, std::nullopt, std::nullopt, counts);
    installed->useButton()->click();
    installed->deleteButton()->click();
    auto available = makeRow(false, false, std::nullopt, std::nullopt, counts);
    available->downloadButton()->click();
    auto downloading = makeRow(false, false, 0.2, std::nullopt, counts);
    downloading->cancelButton()->click();
    EXPECT_EQ(counts.select, 1);
    EXPECT_EQ(counts.remove, 1);
    EXPECT_EQ(counts.download, 1);
    EXPECT_EQ(counts.cancel, 1);
}

// Twelve copies of the sentence run far wider than 420 px. The label would need more than two
// lines at its width, yet its height is held to two lines, and the use and delete buttons stay
// visible.
TEST(FormatterModelRow, LongErrorIsCutToTwoLinesAndTheButtonsStay) {
    Counts counts;
    const QString longError = QString("The formatter model could not be prepared. ").repeated(12);
    auto row = makeRow(true, false, std::nullopt, longError, counts);
    row->resize(420, row->sizeHint().height());
    row->show();
    const int lineSpacing = QFontMetrics(row->errorLabel()->font()).lineSpacing();
    EXPECT_LE(row->errorLabel()->height(), 2 * lineSpacing);
    EXPECT_TRUE(row->errorLabel()->heightForWidth(row->errorLabel()->width()) > 2 * lineSpacing);
    EXPECT_TRUE(row->useButton()->isVisible());
    EXPECT_TRUE(row->deleteButton()->isVisible());
}

}  // namespace
}  // namespace sorvano
