// The gallery's renders of the setup window, probed in both appearances: the window's size, green
// check marks where something is granted or installed, red error text, the caption under "Get
// Started" and the download percentage.

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "../ViewProbes.hpp"
#include "SetupRig.hpp"
#include "Views/FrostTheme.hpp"

namespace sorvano {
namespace {

using gallery::Appearance;

/// Pixels of `rect` within `tolerance` of `colour`.
int pixelsNear(const QImage& image, const QRect& rect, const QColor& colour, int tolerance = 40) {
    int count = 0;
    // Clipping to the image keeps pixelColor within bounds when a widget's rectangle reaches past
    // the render.
    const QRect inside = rect.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            count += test::colourDistance(image.pixelColor(x, y), colour) <= tolerance;
    return count;
}

struct SceneCase {
    // The gallery scene name passed to findScene.
    const char* name;
    int checkMarks;  // green marks on screen
    bool errorText;
    // The window caption expected for the scene; it also decides whether Get Started is enabled.
    const char* caption;
    const char* percent;  // the speech section's line, or null when it is hidden
};

const SceneCase kScenes[] = {
    {"setup-first-launch", 0, false, "Download the speech model to get started.", "Downloading... 0%"},
    {"setup-mic-blocked", 1, false, "Download the speech model to get started.", "Downloading... 0%"},
    {"setup-downloading-42", 0, false, "Download the speech model to get started.", "Downloading... 42%"},
    {"setup-waiting-for-another-download", 0, false, "Download the speech model to get started.",
     "Another download of parakeet-tdt-0.6b is under way (process 4242); waiting..."},
    {"setup-download-failed", 0, true, "Download the speech model to get started.", nullptr},
    {"setup-formatter-preparing", 2, false, "Finishing AI formatting setup before you continue.", nullptr},
    {"setup-formatter-failed", 2, true, "Retry AI formatting setup to continue.", nullptr},
    // The engine cannot run the formatter model here: its section shows no mark.
    {"setup-ready", 3, false, "You can always change permissions and models later from Settings.", nullptr},
    {"setup-whisper-user", 4, false, "You can always change permissions and models later from Settings.", nullptr},
};

TEST(SetupScenes, EveryStateRendersInBothAppearances) {
    // Each scene is rendered twice, dark then light, and every check below must hold in both.
    for (const SceneCase& scene : kScenes) {
        for (const Appearance appearance : {Appearance::dark, Appearance::light}) {
            SCOPED_TRACE(testing::Message() << scene.name << " " << gallery::appearanceName(appearance).toStdString());
            const gallery::Scene* found = gallery::findScene(scene.name);
            ASSERT_NE(found, nullptr);
            const gallery::Rendered rendered = gallery::render(*found, appearance);
            auto* view = qobject_cast<OnboardingView*>(rendered.widget.get());
            ASSERT_NE(view, nullptr);
            // Both appearances render at 480 by 580, the size the setup window opens at.
            EXPECT_EQ(rendered.image.size(), QSize(480, 580));

            int marks = 0;
            for (QLabel* label : view->findChildren<QLabel*>()) {
                // Marks are found by object names ending in Check; hidden ones are skipped and do
                // not count.
                if (!label->objectName().endsWith("Check") || !label->isVisible()) continue;
                ++marks;
                // More than ten pixels of the graphic-contrast green inside a mark's rectangle
                // count as drawn green.
                EXPECT_GT(pixelsNear(rendered.image, test::sceneRect(rendered, label),
                                     frostInk(FrostInk::green, view->palette(), FrostContrast::graphic)),
                          10)
                    << label->objectName().toStdString() << " is drawn green";
            }
            EXPECT_EQ(marks, scene.checkMarks);

            int redPixels = 0;
            for (auto* error : view->findChildren<setup::ErrorLine*>()) {
                if (!error->isVisible()) continue;
                // An error label must be at least one line of its font tall, so its text is not
                // cut off vertically.
                EXPECT_GE(error->label()->height(), error->label()->fontMetrics().height());
                // Red is matched with a looser tolerance of 60 than the default 40.
                redPixels += pixelsNear(rendered.image, test::sceneRect(rendered, error->label()),
                                        frostInk(FrostInk::red, view->palette()), 60);
            }
            // Red pixels are summed over every visible error line; more than 20 in total means
            // error text is on screen.
            EXPECT_EQ(redPixels > 20, scene.errorText);

            EXPECT_EQ(view->captionLabel()->text(), scene.caption);
            // Get Started is enabled exactly in the scenes whose caption starts with You can;
            // rfind at position 0 is a prefix test.
            EXPECT_EQ(view->getStartedButton()->isEnabled(), std::string(scene.caption).rfind("You can", 0) == 0);
            QLabel* percent = view->speechSection()->progressLabel();
            // A null percent in the table means the speech section's progress label must be
            // hidden.
            EXPECT_EQ(percent->isVisible(), scene.percent != nullptr);
            if (scene.percent) EXPECT_EQ(percent->text(), scene.percent);
        }
    }
}

TEST(SetupScenes, TheSectionsSayWhatIsInPlaceAndAFailureItsCause) {
    const struct {
        const char* scene;
        const char* speechCaption;
        const char* error;  // null: none
    } cases[] = {
        {"setup-whisper-user", "Susurra Large v3 Turbo \u2014 installed", nullptr},
        {"setup-download-failed", "Parakeet TDT 0.6B \u2014 ~2.51 GB download",
         "No network connection: could not reach huggingface.co. Downloading parakeet-tdt-0.6b/encoder-model.onnx "
         "failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scene);
        const gallery::Scene* found = gallery::findScene(c.scene);
        ASSERT_NE(found, nullptr);
        const gallery::Rendered rendered = gallery::render(*found, Appearance::light);
        // static_cast relies on the rendered widget being an OnboardingView, which the first test
        // checks with qobject_cast.
        auto* view = static_cast<OnboardingView*>(rendered.widget.get());
        EXPECT_EQ(view->speechSection()->captionLabel()->text(), c.speechCaption);
        setup::ErrorLine* error = view->speechSection()->errorLine();
        EXPECT_EQ(error->isVisible(), c.error != nullptr);
        if (c.error) {
            // The long message is compared whole, so any elision would fail the equality.
            EXPECT_EQ(error->text(), c.error) << "whole, with nothing elided";
            // The label's bottom edge lies within the render, so the full message is visible.
            EXPECT_LE(test::sceneRect(rendered, error->label()).bottom(), rendered.image.height()) << "on screen";
        }
    }
}

TEST(SetupScenes, SecondaryTextFollowsTheAppearance) {
    const gallery::Scene* scene = gallery::findScene("setup-downloading-42");
    ASSERT_NE(scene, nullptr);
    // Index 0 holds the dark render's colours and index 1 the light one's, in the loop's order.
    QColor secondary[2];
    QColor background[2];
    int index = 0;
    for (const Appearance appearance : {Appearance::dark, Appearance::light}) {
        const gallery::Rendered rendered = gallery::render(*scene, appearance);
        auto* view = static_cast<OnboardingView*>(rendered.widget.get());
        QLabel* caption = view->speechSection()->captionLabel();
        secondary[index] = caption->palette().color(caption->foregroundRole());
        // The pixel at (5, 5) is taken as the window's background.
        background[index] = test::pixel(rendered.image, 5, 5);
        // The bar holds 427 while the scene's label reads 42%, and the value is the same in both
        // appearances.
        EXPECT_EQ(view->speechSection()->progressBar()->value(), 427);
        ++index;
    }
    // Lightness below 80 and above 180 confirms the two renders really are dark and light before
    // their text colours are compared.
    EXPECT_LT(background[0].lightness(), 80);
    EXPECT_GT(background[1].lightness(), 180);
    // The caption's colour changes with the appearance and stays more than 60 away from each
    // background.
    EXPECT_NE(secondary[0], secondary[1]);
    EXPECT_GT(test::colourDistance(secondary[0], background[0]), 60) << "readable in dark";
    EXPECT_GT(test::colourDistance(secondary[1], background[1]), 60) << "readable in light";
}

}  // namespace
}  // namespace sorvano
