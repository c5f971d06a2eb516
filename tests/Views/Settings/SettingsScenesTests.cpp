// The gallery's renders of the settings pages and sheets, probed in both appearances.

#include <gtest/gtest.h>
#include <QApplication>
#include <map>
#include <QComboBox>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <functional>
#include <set>

#include "../ViewProbes.hpp"
#include "SettingsPageFixture.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/Settings/DictionaryEntryRow.hpp"
#include "Views/Settings/FormatterModelRow.hpp"
#include "Views/Settings/FormattingSettingsTab.hpp"

namespace sorvano {
namespace {

using gallery::Appearance;

// Each name here becomes one case of the parameterised suite below, and `render` looks it up in
// the gallery by this exact text.
const char* const kScenes[] = {"settings-formatting",
                               "settings-formatting-download-failed",
                               "settings-formatting-off",
                               "settings-formatting-empty-dictionary",
                               "dictionary-sheet",
                               "dictionary-sheet-invalid",
                               "settings-profiles",
                               "profile-sheet-add",
                               "profile-sheet-thunderbird",
                               "profile-sheet-invalid",
                               "settings-diagnostics-empty",
                               "settings-diagnostics-seeded",
                               "settings-diagnostics-nostore",
                               "settings-model-error-alert"};

// Looks the scene up by name and records a non-fatal failure naming it when the gallery has no
// such scene, then renders it in the given appearance.
gallery::Rendered render(const char* name, Appearance appearance) {
    const auto* scene = gallery::findScene(name);
    EXPECT_NE(scene, nullptr) << name;
    return gallery::render(*scene, appearance);
}

// Averages the grey level (0 to 255) of every fourth pixel in each direction; for a 10-pixel width
// x takes 0, 4 and 8, which matches the divisor's 10/4+1 = 3 per row.
double meanLuminance(const QImage& image) {
    double sum = 0;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4) sum += qGray(image.pixel(x, y));
    return sum / ((image.height() / 4 + 1) * (image.width() / 4 + 1));
}

// The parameter is a scene name from `kScenes`.
class SettingsScene : public ::testing::TestWithParam<const char*> {};

TEST_P(SettingsScene, RendersDarkAndLightWithEverythingInsideTheWidth) {
    const auto dark = render(GetParam(), Appearance::dark);
    const auto light = render(GetParam(), Appearance::light);
    // The dark render must average more than 60 grey levels below the light one: means of 40 and
    // 180 pass, 150 and 200 fail.
    EXPECT_LT(meanLuminance(dark.image) + 60, meanLuminance(light.image));
    for (const auto* scene : {&dark, &light}) {
        QWidget* root = scene->widget.get();
        for (QWidget* child : root->findChildren<QWidget*>()) {
            // Hidden widgets and separate windows such as popups are skipped, as they are not laid
            // out inside the page.
            if (!child->isVisible() || child->isWindow()) continue;
            const QRect box = test::sceneRect(*scene, child);
            // Nothing is pushed past the page's right edge (beside the scroll bar) or squeezed to nothing.
            EXPECT_LE(box.right(), root->width()) << child->metaObject()->className() << " "
                                                  << child->objectName().toStdString();
            // A label with text must be at least one line of its font tall, with one pixel of
            // slack, so a squeezed label fails here.
            if (auto* label = qobject_cast<QLabel*>(child); label && !label->text().isEmpty()) {
                EXPECT_GE(box.height(), QFontMetrics(label->font()).height() - 1) << label->text().toStdString();
            }
        }
    }
}

// The name generator turns hyphens into underscores because test names may hold only letters,
// digits and underscores; "dictionary-sheet-invalid" becomes "dictionary_sheet_invalid".
INSTANTIATE_TEST_SUITE_P(All, SettingsScene, ::testing::ValuesIn(kScenes),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

TEST(SettingsScenes, FormattingShowsBothFormatterRowsAndTheEngineLine) {
    for (Appearance appearance : {Appearance::dark, Appearance::light}) {
        const auto scene = render("settings-formatting", appearance);
        auto* page = static_cast<FormattingSettingsTab*>(scene.widget.get());
        // The scene shows one model as active and another mid-download; both rows are looked up by
        // their model identifiers.
        FormatterModelRow* active = page->formatterRow("qwen3-0.6b-4bit");
        FormatterModelRow* downloading = page->formatterRow("qwen3-1.7b-4bit");
        ASSERT_NE(active, nullptr);
        ASSERT_NE(downloading, nullptr);
        EXPECT_TRUE(active->activeBadge()->isVisible());
        EXPECT_TRUE(downloading->progressBar()->isVisible());
        EXPECT_EQ(downloading->progressLabel()->text(), "Downloading... 42%");
        // The rows stack without overlapping, above "Disable AI Model" and the two captions.
        const QRect first = test::sceneRect(scene, active), second = test::sceneRect(scene, downloading);
        const QRect disable = test::sceneRect(scene, page->disableModelButton());
        const QRect line = test::sceneRect(scene, page->availabilityLine());
        // Touching edges are allowed between the rows, but the availability line must start
        // strictly below the button.
        EXPECT_LE(first.bottom(), second.top());
        EXPECT_LE(second.bottom(), disable.top());
        EXPECT_LT(disable.bottom(), line.top());
        EXPECT_TRUE(page->availabilityLine()->text().startsWith("AI formatter unavailable: "));
        // The progress bar's filled part is the theme's accent region of its left 42 per cent.
        const QRect bar = test::sceneRect(scene, downloading->progressBar());
        // Samples a fifth of the way in from each end, so one point falls inside the 42 per cent
        // fill and the other in the empty part; for a bar at x 10 that is 200 wide, x 50 and x
        // 169.
        const QColor filled = test::pixel(scene.image, bar.left() + bar.width() / 5, bar.center().y());
        const QColor empty = test::pixel(scene.image, bar.right() - bar.width() / 5, bar.center().y());
        // The two samples must differ by more than 40 in colour distance.
        EXPECT_GT(test::colourDistance(filled, empty), 40) << filled << " " << empty;
    }
}

TEST(SettingsScenes, ProfilesMarkTheUsersProfileWithOrangeAndOthersAsBuiltIn) {
    const auto scene = render("settings-profiles", Appearance::dark);
    int builtIn = 0, orange = 0;
    for (QLabel* label : scene.widget->findChildren<QLabel*>()) {
        if (!label->isVisible()) continue;
        if (label->text() == "Built-in") ++builtIn;
        if (label->text() == "No auto-insert") {
            ++orange;
            // Some pixel of the text is the system orange.
            const QRect box = test::sceneRect(scene, label);
            // Starts at 255 as the worst distance and keeps the nearest any pixel of the label's
            // box comes to the system orange; at most 40 counts as orange.
            int best = 255;
            for (int y = box.top(); y <= box.bottom(); ++y)
                for (int x = box.left(); x <= box.right(); ++x)
                    best = std::min(best, test::colourDistance(test::pixel(scene.image, x, y), SystemColor::orange()));
            EXPECT_LE(best, 40);
        }
    }
    // The scene has eight built-in profiles and exactly one user profile marked "No auto-insert".
    EXPECT_EQ(builtIn, 8);
    EXPECT_EQ(orange, 1);
}

/// The shown label under `root` drawn in the red that reads, with a text.
QLabel* redCaption(const gallery::Rendered& scene) {
    // Returns the first shown label with text whose palette foreground equals the theme's red ink,
    // or null when there is none; it compares palette colours, not painted pixels.
    for (QLabel* label : scene.widget->findChildren<QLabel*>())
        if (test::shownUnder(label, scene.widget.get()) && !label->text().isEmpty() &&
            label->palette().color(label->foregroundRole()) == frostInk(FrostInk::red, label->palette()))
            return label;
    return nullptr;
}

// Each case pairs a scene with the check it must pass, and every case is rendered and checked in
// both appearances.
TEST(SettingsScenes, StatesThatHadNoPicture) {
    struct Case {
        const char* scene;
        std::function<void(const gallery::Rendered&)> shows;
    };
    const Case cases[] = {
        {"dictionary-sheet-invalid", [](const auto& s) { EXPECT_NE(redCaption(s), nullptr) << "no validation message"; }},
        {"profile-sheet-invalid", [](const auto& s) { EXPECT_NE(redCaption(s), nullptr) << "no validation message"; }},
        {"settings-model-error-alert",
         [](const auto& s) {
             // In this scene the rendered root widget is the message box itself, so the cast fails
             // for any other kind of widget.
             auto* alert = qobject_cast<QMessageBox*>(s.widget.get());
             ASSERT_NE(alert, nullptr);
             EXPECT_EQ(alert->windowTitle(), "Error");
             EXPECT_TRUE(alert->text().contains("Permission denied"));
         }},
        {"settings-formatting-download-failed",
         [](const auto& s) {
             FormatterModelRow* row = static_cast<FormattingSettingsTab*>(s.widget.get())->formatterRow("qwen3-1.7b-4bit");
             ASSERT_NE(row, nullptr);
             ASSERT_NE(row->errorLabel(), nullptr);
             EXPECT_TRUE(row->errorLabel()->isVisible());
         }},
        {"settings-formatting-empty-dictionary",
         [](const auto& s) {
             EXPECT_TRUE(test::shownTexts(s.widget.get())
                             .contains("No dictionary entries yet. Add terms you want preserved exactly."));
         }},
        {"settings-formatting-off",
         [](const auto& s) {
             // With formatting off, the page's AI formatting switch is expected to be disabled.
             EXPECT_FALSE(static_cast<FormattingSettingsTab*>(s.widget.get())->aiFormattingToggle()->isEnabled());
         }},
    };
    for (const auto& c : cases)
        for (Appearance appearance : {Appearance::dark, Appearance::light}) {
            // The trace names scene and appearance, so a failure inside a case's lambda says which
            // render it came from.
            SCOPED_TRACE(std::string(c.scene) + " " + gallery::appearanceName(appearance).toStdString());
            c.shows(render(c.scene, appearance));
        }
}

TEST(SettingsScenes, ASwitchedOffDictionaryEntryLooksIt) {
    for (Appearance appearance : {Appearance::dark, Appearance::light}) {
        SCOPED_TRACE(gallery::appearanceName(appearance).toStdString());
        const auto scene = render("settings-formatting", appearance);
        // The terms are painted between the switch and the row's middle.
        auto termsColour = [&](const char* original) -> QColor {
            for (auto* row : scene.widget->findChildren<DictionaryEntryRow*>()) {
                // Rows are matched by their first text, the entry's original term.
                if (row->texts().value(0) != QLatin1String(original)) continue;
                const QRect box = test::sceneRect(scene, row);
                // The probed strip starts 30 pixels in, past the switch, and ends at the row's
                // middle; for a row at x 0 and 400 wide that is x 30 to 199.
                const QRect terms(box.left() + 30, box.top(), box.width() / 2 - 30, box.height());
                return test::textContrast(scene.image, terms).foreground;
            }
            // A missing row records a failure and yields a default-constructed colour, so the
            // comparison below still runs.
            ADD_FAILURE() << "no row for " << original;
            return {};
        };
        // "teh" is the switched-off entry and "sorvano" an enabled one; their term colours must
        // differ by more than 40.
        EXPECT_GT(test::colourDistance(termsColour("teh"), termsColour("sorvano")), 40)
            << "the switched-off entry's terms look like an enabled entry's";
    }
}

TEST(SettingsScenes, EveryProfilesPencilStandsInOneColumn) {
    const auto scene = render("settings-profiles", Appearance::light);
    std::set<int> columns;
    int pencils = 0;
    // Only tool buttons with the object name "edit" count as pencils.
    for (QToolButton* edit : scene.widget->findChildren<QToolButton*>("edit")) {
        // Collecting left edges in a set means a single entry after the loop proves every pencil
        // shares one column.
        columns.insert(test::sceneRect(scene, edit).left());
        ++pencils;
    }
    // The scene shows nine profiles, each with its own pencil.
    EXPECT_EQ(pencils, 9);
    EXPECT_EQ(columns.size(), 1u);
}

TEST(SettingsScenes, TheProfileSheetsFieldsShowTheirWholeTitles) {
    for (const char* name : {"profile-sheet-add", "profile-sheet-thunderbird"}) {
        SCOPED_TRACE(name);
        const auto scene = render(name, Appearance::light);
        for (QLineEdit* field : scene.widget->findChildren<QLineEdit*>())
            EXPECT_GE(field->width(), field->fontMetrics().horizontalAdvance(field->placeholderText()) + 8)
                << field->placeholderText().toStdString();
    }
}

TEST(SettingsScenes, TheProfileSheetsFieldsEndAtOneEdge) {
    // Built under the gallery's font and under a desktop's larger one, where the longest field's title
    // is wider than the room beside its label.
    for (const char* name : {"profile-sheet-add", "profile-sheet-thunderbird"}) {
        // A point size of 0 keeps the gallery's font; 14 enlarges the application font before the
        // sheet is built.
        for (qreal points : {0.0, 14.0}) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(points));
            // The appearance is applied afresh before each build, and once more after both loops.
            gallery::applyAppearance(Appearance::light);
            if (points > 0) {
                QFont larger = QApplication::font();
                larger.setPointSizeF(points);
                QApplication::setFont(larger);
            }
            gallery::SceneContext context;
            // The sheet is built straight from the scene, without the gallery's render, so that
            // the font set just above takes effect.
            const std::unique_ptr<QWidget> sheet = gallery::findScene(name)->build(context);
            sheet->show();
            // Activating the layout settles the geometry before the fields' edges are read.
            sheet->layout()->activate();
            std::map<int, QStringList> rightEdges;
            for (QWidget* field : sheet->findChildren<QWidget*>()) {
                if (!field->isVisible() || field->isWindow()) continue;
                if (!qobject_cast<QLineEdit*>(field) && !qobject_cast<QComboBox*>(field)) continue;
                // A child whose parent is a combo box, such as an editable combo's inner line
                // edit, is skipped so each field counts once.
                if (qobject_cast<QComboBox*>(field->parentWidget())) continue;
                // Fields are grouped by right edge; any second key in the map means the fields end
                // at different places.
                rightEdges[field->geometry().right()] << field->accessibleName();
            }
            ASSERT_FALSE(rightEdges.empty());
            EXPECT_EQ(rightEdges.size(), 1u) << "fields end at " << rightEdges.size() << " edges, the last "
                                             << rightEdges.rbegin()->second.join(", ").toStdString() << " at "
                                             << rightEdges.rbegin()->first << ", the first at " << rightEdges.begin()->first;
            // The same margin on the right as on the left: nothing sticks out of the sheet.
            const QMargins margins = sheet->layout()->contentsMargins();
            // `right()` is inclusive, so with a width of 400 and a right margin of 12 the last
            // edge must be 387.
            EXPECT_EQ(sheet->width() - 1 - rightEdges.rbegin()->first, margins.right());
        }
    }
    // Restores the light appearance for whatever runs next.
    gallery::applyAppearance(Appearance::light);
}

}  // namespace
}  // namespace sorvano
