#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QTest>
#include <map>

#include "ViewProbes.hpp"
#include "Views/FrostIcons.hpp"
#include "Views/FrostPaint.hpp"
#include "Views/FrostSurfaces.hpp"
#include "Views/FrostTheme.hpp"

namespace sorvano {
namespace {
using gallery::Appearance;
using test::colourDistance;
using test::over;
using test::pixel;

gallery::Rendered renderTheme(Appearance appearance) {
    const auto* scene = gallery::findScene("theme");
    EXPECT_NE(scene, nullptr);
    return gallery::render(*scene, appearance);
}

struct AppearanceCase {
    Appearance appearance;
    QColor page;
};

class ThemeAppearance : public ::testing::TestWithParam<AppearanceCase> {};

TEST_P(ThemeAppearance, PageAndBadgeColours) {
    const auto [appearance, pageColour] = GetParam();
    const bool dark = appearance == Appearance::dark;
    auto scene = renderTheme(appearance);
    EXPECT_EQ(colourDistance(pixel(scene.image, 4, 4), pageColour), 0) << pixel(scene.image, 4, 4);

    // The badge without a tint is drawn in frostAccent (89, 166, 242): its fill in the middle of its
    // left cap, its text at 0.9 in dark and unchanged in light.
    EXPECT_EQ(frostAccent().rgb(), qRgb(89, 166, 242));
    auto* badge = test::child<FrostBadge>(scene, "badge");
    ASSERT_NE(badge, nullptr);
    EXPECT_LE(colourDistance(pixel(scene.image, test::sceneRect(scene, badge).left() + 3, test::sceneRect(scene, badge).center().y()),
                             over(FrostBadgeStyle::fill(frostAccent(), dark), pageColour)), 1);
    // The caption's glyphs are too thin for a pixel of full coverage: the text colour is read from the
    // same badge at a large size.
    QFont large = badge->font();
    large.setPointSizeF(40);
    badge->setFont(large);
    scene.widget->layout()->activate();
    const QImage image = scene.widget->grab().toImage();
    const QRect box = test::sceneRect(scene, badge);
    const QColor fill = over(FrostBadgeStyle::fill(frostAccent(), dark), pageColour);
    const QColor fullText = over(FrostBadgeStyle::text(frostAccent(), dark), fill);
    int closestToText = 255, closestToOpaqueAccent = 255;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            closestToText = std::min(closestToText, colourDistance(pixel(image, x, y), fullText));
            closestToOpaqueAccent = std::min(closestToOpaqueAccent, colourDistance(pixel(image, x, y), frostAccent()));
        }
    EXPECT_LE(closestToText, 1) << "no pixel of the badge's text has its full colour " << fullText;
    if (dark) {
        EXPECT_GE(closestToOpaqueAccent, 4) << "badge text must be the tint at 0.9, not opaque";
    }
}

INSTANTIATE_TEST_SUITE_P(, ThemeAppearance,
                         ::testing::Values(AppearanceCase{Appearance::dark, QColor(20, 31, 46)},
                                           AppearanceCase{Appearance::light, QColor(240, 247, 252)}),
                         [](const auto& info) { return gallery::appearanceName(info.param.appearance).toStdString(); });

TEST(ThemeCard, ShadowFallsBelowTheBackgroundAndNeverFromItsText) {
    for (Appearance appearance : {Appearance::dark, Appearance::light}) {
        SCOPED_TRACE(gallery::appearanceName(appearance).toStdString());
        const auto scene = renderTheme(appearance);
        const auto* card = test::child<FrostCard>(scene, "card");
        ASSERT_NE(card, nullptr);
        const QRect background = test::sceneRect(scene, card, card->backgroundRect());
        const QColor page = frostPageBackground(appearance == Appearance::dark);
        const int x = background.center().x();
        const int below = colourDistance(pixel(scene.image, x, background.bottom() + 2), page);
        const int above = colourDistance(pixel(scene.image, x, background.top() - 2), page);
        EXPECT_GT(below, above);
        EXPECT_GT(below, 0);
        EXPECT_EQ(colourDistance(pixel(scene.image, x, background.top() - 4), page), 0);
        EXPECT_EQ(colourDistance(pixel(scene.image, background.left() - 7, background.center().y()), page), 0);

        // The content casts no shadow: in dark the text is lighter than the card, so a shadow of it
        // would be the only thing inside the card darker than its plain colour.
        if (appearance != Appearance::dark) continue;
        const QColor plain = pixel(scene.image, background.right() - 16, background.center().y());
        int glyphs = 0, shadowed = 0;
        for (int py = background.top() + 16; py <= background.bottom() - 16; ++py)
            for (int px = background.left() + 16; px <= background.right() - 16; ++px) {
                const QColor c = pixel(scene.image, px, py);
                if (c.lightness() > plain.lightness() + 8) ++glyphs;
                if (c.red() < plain.red() - 1 || c.green() < plain.green() - 1 || c.blue() < plain.blue() - 1) ++shadowed;
            }
        EXPECT_GT(glyphs, 50) << "the card's text is not where the probe looks";
        EXPECT_EQ(shadowed, 0);
    }
}

TEST(ThemeCard, StretchedShadowMatchesTheOneBlurredAtFullSize) {
    // Tall cards (the diagnostics lists) draw their shadow from a small blurred one; it must not differ
    // from blurring the whole shape, at the smallest size stretched, at odd sizes or in either appearance.
    const QMargins extent = FrostPaint::cardShadowExtent();
    const QPoint offset = -FrostPaint::cardShadowOrigin().toPoint();
    for (bool dark : {false, true}) {
        for (QSize size : {QSize(20, 12), QSize(41, 41), QSize(42, 97), QSize(317, 1203)}) {
            SCOPED_TRACE((dark ? "dark " : "light ") + std::to_string(size.width()) + "x" + std::to_string(size.height()));
            const QRect background(QPoint(extent.left(), extent.top()), size);
            QImage stretched(background.marginsAdded(extent).size(), QImage::Format_ARGB32_Premultiplied);
            stretched.fill(Qt::transparent);
            {
                QPainter painter(&stretched);
                FrostPaint::drawCardShadow(painter, background, dark);
            }
            QImage whole(stretched.size(), QImage::Format_ARGB32_Premultiplied);
            whole.fill(Qt::transparent);
            {
                QPainter painter(&whole);
                painter.drawImage(background.topLeft() - offset, FrostPaint::cardShadow(size, dark));
            }
            EXPECT_TRUE(stretched == whole);
        }
    }
}

TEST(ThemeSurfaces, PaletteSwitchRepaintsEverySurfaceWithoutRebuildingIt) {
    auto scene = renderTheme(Appearance::dark);
    const QList<QWidget*> before = scene.widget->findChildren<QWidget*>();
    std::map<QWidget*, int> paints;
    struct Counter : QObject {
        std::map<QWidget*, int>* paints;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++(*paints)[static_cast<QWidget*>(watched)];
            return false;
        }
    } counter;
    counter.paints = &paints;
    const std::vector<QWidget*> surfaces{scene.widget.get(), test::child<FrostCard>(scene, "card"),
                                         test::child<FrostGlass>(scene, "glass"), test::child<FrostPill>(scene, "pill"),
                                         test::child<FrostBadge>(scene, "badge")};
    for (QWidget* surface : surfaces) {
        ASSERT_NE(surface, nullptr);
        surface->installEventFilter(&counter);
    }
    QCoreApplication::processEvents();
    paints.clear();

    gallery::applyAppearance(Appearance::light);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return std::all_of(surfaces.begin(), surfaces.end(), [&](QWidget* w) { return paints[w] > 0; });
    }));
    EXPECT_EQ(scene.widget->findChildren<QWidget*>(), before);
    const QImage light = scene.widget->grab().toImage();
    EXPECT_EQ(colourDistance(pixel(light, 4, 4), QColor(240, 247, 252)), 0);
    const QRect glass = test::sceneRect(scene, surfaces[2]);
    EXPECT_LE(colourDistance(pixel(light, glass.left() + 4, glass.center().y()),
                             over(FrostGlassStyle::glassFill(false), frostWindowLight())), 1);
    for (auto* surface : surfaces) surface->removeEventFilter(&counter);
}

TEST(ThemeIcons, SymbolsResolveToTintedSymbolicIcons) {
    for (const auto& [symbol, name] : frostIconTable()) {
        SCOPED_TRACE(std::string(symbol));
        EXPECT_TRUE(QString::fromLatin1(name.data(), qsizetype(name.size())).endsWith("-symbolic"));
        const QPixmap icon = tintedIcon(symbol, 16, frostRecording());
        ASSERT_FALSE(icon.isNull()) << "no icon " << name;
        const QImage image = icon.toImage();
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() < 255) continue;
                ++opaque;
                EXPECT_EQ(colourDistance(c, frostRecording()), 0);
            }
        EXPECT_GT(opaque, 0);
    }
    EXPECT_TRUE(frostIcon("no.such.symbol").isNull());
}

TEST(ThemeText, StylesDeriveFromTheBaseFont) {
    QFont base("DejaVu Sans");
    base.setPointSizeF(10);
    EXPECT_TRUE(FrostFont::headline(base).bold());
    EXPECT_DOUBLE_EQ(FrostFont::caption(base).pointSizeF(), 8);
    EXPECT_DOUBLE_EQ(FrostFont::caption2(base).pointSizeF(), 7);
    EXPECT_DOUBLE_EQ(FrostFont::title2(base).pointSizeF(), 14);
    EXPECT_DOUBLE_EQ(FrostFont::title(base).pointSizeF(), 19);
    EXPECT_TRUE(FrostFont::title(base).bold());
    EXPECT_TRUE(QFontInfo(FrostFont::monospaced(base)).fixedPitch());
}

}  // namespace
}  // namespace sorvano
