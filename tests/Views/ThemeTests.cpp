/*
 * Tests the theme's colours, surfaces, icons and fonts, and the contrast of every gallery scene.
 * Most checks render gallery scenes in the dark and light appearances and read pixels through the
 * test probes. probesOf walks a rendered scene's widgets and builds a Probe for each readable text
 * or visible graphic: the area that shows, the minimum contrast ratio and, where it is given, the
 * surface to measure against. The parameterised GalleryScene tests run these probes over every
 * scene in both appearances. Some tests call gallery::applyAppearance, which changes the
 * appearance used for widgets built or repainted afterwards.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QAbstractSpinBox>
#include <QScrollArea>
#include <QScrollBar>
#include <iostream>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QTest>
#include <QToolButton>
#include <QStyleOptionSlider>
#include <QVBoxLayout>
#include <map>

#include "ViewProbes.hpp"
#include "Views/FrostIcons.hpp"
#include "Views/HistoryList.hpp"
#include "Views/StatusWidgets.hpp"
#include "Views/FrostPaint.hpp"
#include "Views/FrostSurfaces.hpp"
#include "Views/FrostTheme.hpp"

namespace sorvano {
namespace {
using gallery::Appearance;
using test::colourDistance;
using test::over;
using test::pixel;

// The missing-scene check is a non-fatal expectation, recorded before the scene is rendered.
gallery::Rendered renderTheme(Appearance appearance) {
    const auto* scene = gallery::findScene("theme");
    EXPECT_NE(scene, nullptr);
    return gallery::render(*scene, appearance);
}

// The page colour expected at pixel (4, 4) of the theme scene in each appearance.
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
    // left cap; its text in the tint's hue, opaque, as light (dark) or dark (light) as it must be to read.
    EXPECT_EQ(frostAccent().rgb(), qRgb(89, 166, 242));
    auto* badge = test::child<FrostBadge>(scene, "badge");
    ASSERT_NE(badge, nullptr);
    // The fill is sampled 3 px inside the badge's left edge at its vertical centre, in the cap
    // where no glyph lies, and must match the style's fill composited over the page to within 1.
    EXPECT_LE(colourDistance(pixel(scene.image, test::sceneRect(scene, badge).left() + 3, test::sceneRect(scene, badge).center().y()),
                             over(FrostBadgeStyle::fill(frostAccent(), dark), pageColour)), 1);
    // The caption's glyphs are too thin for a pixel of full coverage: the text colour is read from the
    // same badge at a large size.
    QFont large = badge->font();
    // Enlarging the font and re-activating the layout makes the badge grow before the grab, so its
    // box in scene coordinates is read again afterwards.
    large.setPointSizeF(40);
    badge->setFont(large);
    scene.widget->layout()->activate();
    const QImage image = scene.widget->grab().toImage();
    const QRect box = test::sceneRect(scene, badge);
    const QColor fill = over(FrostBadgeStyle::fill(frostAccent(), dark), pageColour);
    const QColor fullText = over(FrostBadgeStyle::text(frostAccent(), dark), fill);
    // Starts at 255, which is taken as the largest distance, and keeps the smallest distance from
    // any pixel in the badge to the fully opaque text colour.
    int closestToText = 255;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            closestToText = std::min(closestToText, colourDistance(pixel(image, x, y), fullText));
    EXPECT_LE(closestToText, 1) << "no pixel of the badge's text has its full colour " << fullText;
    const QColor text = FrostBadgeStyle::text(frostAccent(), dark);
    EXPECT_EQ(text.alpha(), 255);
    // 4.5:1 is the same ratio kText requires for ordinary text further down.
    EXPECT_GE(test::contrastRatio(text, fill), 4.5);
    EXPECT_NEAR(text.hslHueF(), frostAccent().hslHueF(), 0.02);
}

// The empty prefix and the appearance's name give instances named only after the appearance.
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
        // backgroundRect is the card's painted background within the widget, mapped into the
        // scene's coordinates.
        const QRect background = test::sceneRect(scene, card, card->backgroundRect());
        const QColor page = frostPageBackground(appearance == Appearance::dark);
        const int x = background.center().x();
        // A shadow that falls downward darkens the pixel 2 px below more than the one 2 px above;
        // 4 px above and 7 px to the left the page must show untouched, which bounds how far the
        // shadow spreads.
        const int below = colourDistance(pixel(scene.image, x, background.bottom() + 2), page);
        const int above = colourDistance(pixel(scene.image, x, background.top() - 2), page);
        EXPECT_GT(below, above);
        EXPECT_GT(below, 0);
        EXPECT_EQ(colourDistance(pixel(scene.image, x, background.top() - 4), page), 0);
        EXPECT_EQ(colourDistance(pixel(scene.image, background.left() - 7, background.center().y()), page), 0);

        // The content casts no shadow: in dark the text is lighter than the card, so a shadow of it
        // would be the only thing inside the card darker than its plain colour.
        if (appearance != Appearance::dark) continue;
        // The reference colour is sampled 16 px inside the right edge at mid height, where the
        // card is expected to show no text.
        const QColor plain = pixel(scene.image, background.right() - 16, background.center().y());
        int glyphs = 0, shadowed = 0;
        // The 16 px inset keeps the card's own edges and corners out of the scan.
        for (int py = background.top() + 16; py <= background.bottom() - 16; ++py)
            for (int px = background.left() + 16; px <= background.right() - 16; ++px) {
                const QColor c = pixel(scene.image, px, py);
                if (c.lightness() > plain.lightness() + 8) ++glyphs;
                // A pixel counts as shadowed when any channel is more than 1 below the plain
                // colour; the 1 allows for rounding.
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
        // The smallest size, odd and square sizes, and one tall size are all checked.
        for (QSize size : {QSize(20, 12), QSize(41, 41), QSize(42, 97), QSize(317, 1203)}) {
            SCOPED_TRACE((dark ? "dark " : "light ") + std::to_string(size.width()) + "x" + std::to_string(size.height()));
            // The background sits at the margin's top-left so that the whole shadow fits inside
            // the image.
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
                // The full-size blurred shadow is placed at the background's top-left minus the
                // offset, the same spot the stretched one covers.
                painter.drawImage(background.topLeft() - offset, FrostPaint::cardShadow(size, dark));
            }
            // Exact equality, with no allowance for rounding.
            EXPECT_TRUE(stretched == whole);
        }
    }
}

TEST(ThemeSurfaces, PaletteSwitchRepaintsEverySurfaceWithoutRebuildingIt) {
    auto scene = renderTheme(Appearance::dark);
    const QList<QWidget*> before = scene.widget->findChildren<QWidget*>();
    std::map<QWidget*, int> paints;
    // Counts paint events per widget; returning false lets every event reach the widget as usual.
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
    // Paint events still pending from the render are flushed and then forgotten, so only the
    // repaints that follow the switch are counted.
    QCoreApplication::processEvents();
    paints.clear();

    auto* icon = test::child<QLabel>(scene, "icon-trash");
    ASSERT_NE(icon, nullptr);
    gallery::applyAppearance(Appearance::light);
    // Waits until each surface has been painted at least once after the palette switch.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return std::all_of(surfaces.begin(), surfaces.end(), [&](QWidget* w) { return paints[w] > 0; });
    }));
    // The same child widgets, pointer for pointer, show that nothing was destroyed or created.
    EXPECT_EQ(scene.widget->findChildren<QWidget*>(), before);
    // The page takes the light palette of the theme, and inked symbols the light variant of their ink.
    EXPECT_EQ(scene.widget->palette().color(QPalette::Base), FrostControlStyle::field(false));
    const QColor lightInk = frostInk(FrostInk::accent, scene.widget->palette(), FrostContrast::graphic);
    EXPECT_EQ(icon->palette().color(QPalette::WindowText), lightInk);
    const QImage symbol = icon->pixmap().toImage();
    int inked = 0;
    for (int y = 0; y < symbol.height(); ++y)
        for (int x = 0; x < symbol.width(); ++x)
            if (symbol.pixelColor(x, y).alpha() == 255) inked += colourDistance(symbol.pixelColor(x, y), lightInk) == 0 ? 1 : -1000;
    EXPECT_GT(inked, 0) << "the symbol is not redrawn in the light ink";
    const QImage light = scene.widget->grab().toImage();
    EXPECT_EQ(colourDistance(pixel(light, 4, 4), QColor(240, 247, 252)), 0);
    const QRect glass = test::sceneRect(scene, surfaces[2]);
    EXPECT_LE(colourDistance(pixel(light, glass.left() + 4, glass.center().y()),
                             over(FrostGlassStyle::glassFill(false), frostWindowLight())), 1);
    // The filters are removed before the local counter is destroyed.
    for (auto* surface : surfaces) surface->removeEventFilter(&counter);
}

TEST(ThemeIcons, SymbolsResolveToTintedSymbolicIcons) {
    // Each table entry must name a symbolic icon, and when it is tinted at 16 px every fully
    // opaque pixel must take exactly the tint's colour.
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
    // An unknown symbol resolves to a null icon.
    EXPECT_TRUE(frostIcon("no.such.symbol").isNull());
}

TEST(ThemeText, StylesDeriveFromTheBaseFont) {
    // From a 10 pt base the sizes are caption 8, caption2 7, title2 14 and title 19, with headline
    // and title bold.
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

// ---- Contrast over every scene of the gallery

/// What a user must be able to read or see: texts at 4.5:1 (3:1 when large), and icons, control
/// outlines and the marks of a control's state at 3:1, each against what lies around it.
constexpr double kText = 4.5, kLargeText = 3.0, kGraphic = 3.0;
/// The level bar's empty track shows how far the level can go: a graphic that must be seen.
constexpr double kTrack = kGraphic;

// One region to measure and the contrast ratio it must reach.
struct Probe {
    QString what;
    QRect area;
    double minimum;
    /// Measured against the area's own dominant colour unless a surface is given.
    std::optional<QColor> surface = {};
    /// The colour the text is drawn in: a translucent one is blended differently with and without font
    /// smoothing, so what is measured here is only what every desktop shows when it is opaque.
    QColor ink = Qt::black;
};

// Uses the point size when it is set, otherwise pixels × 0.75, so 24 px counts as 18 pt and is
// large; 14 pt and above is large only when bold.
bool largeText(const QFont& font) {
    const qreal points = font.pointSizeF() > 0 ? font.pointSizeF() : font.pixelSize() * 0.75;
    return points >= 18 || (points >= 14 && font.bold());
}

// Builds a label from the class name, the object name and the first 40 characters of the widget's
// text, or of its accessible name when it has no text.
QString describe(const QWidget* widget) {
    QString text;
    if (auto* label = qobject_cast<const QLabel*>(widget)) text = label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) text = button->text();
    if (text.isEmpty()) text = widget->accessibleName();
    return QStringLiteral("%1 %2 \"%3\"").arg(widget->metaObject()->className(), widget->objectName(), text.left(40));
}

// A widget counts as shown only when it and every ancestor below the root are not hidden and it
// has a non-zero size; the root's own state is not checked.
bool shown(const QWidget* widget, const QWidget* root) {
    for (const QWidget* w = widget; w && w != root; w = w->parentWidget())
        if (w->isHidden()) return false;
    return widget->width() > 0 && widget->height() > 0;
}

/// The surface around `box`: the dominant colour of a two-pixel ring just outside it.
QColor surfaceAround(const QImage& image, const QRect& box) {
    // The ring covers the pixels 2 and 3 px outside the box, clipped to the image. Alpha is forced
    // to opaque so pixels are counted by their colour alone, and with no pixels counted the result
    // is an invalid colour.
    std::map<QRgb, int> counts;
    const QRect outer = box.adjusted(-3, -3, 3, 3) & image.rect();
    const QRect inner = box.adjusted(-1, -1, 1, 1);
    for (int y = outer.top(); y <= outer.bottom(); ++y)
        for (int x = outer.left(); x <= outer.right(); ++x)
            if (!inner.contains(x, y)) ++counts[image.pixel(x, y) | 0xff000000u];
    if (counts.empty()) return {};
    // When counts tie, the first of them in QRgb order wins.
    return QColor(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
}

std::vector<Probe> probesOf(const gallery::Rendered& scene) {
    std::vector<Probe> probes;
    const QImage& image = scene.image;
    QWidget* root = scene.widget.get();
    // What of a widget shows: scroll areas and cards clip what lies past their edges.
    auto area = [&](QWidget* w, QRect inner = {}) {
        QRect shown = test::sceneRect(scene, w, inner) & image.rect();
        for (QWidget* a = w->parentWidget(); a && a != root; a = a->parentWidget()) shown &= test::sceneRect(scene, a);
        return shown;
    };
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        // Skips hidden or disabled widgets and any separate window other than the root; && binds
        // tighter than ||.
        if (!shown(w, root) || !w->isEnabled() || w->isWindow() && w != root) continue;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            // A text only partly in view is read once it is scrolled to.
            if (!label->text().isEmpty() && area(w).height() == w->height())
                probes.push_back({describe(w), area(w, label->contentsRect()), largeText(label->font()) ? kLargeText : kText,
                                  std::nullopt, label->palette().color(label->foregroundRole())});
            else if (label->pixmap().isNull() == false)
                probes.push_back({describe(w), area(w, label->contentsRect()), kGraphic});
        } else if (auto* box = qobject_cast<QCheckBox*>(w); box || qobject_cast<QRadioButton*>(w)) {
            auto* button = static_cast<QAbstractButton*>(w);
            QStyleOptionButton option;
            option.initFrom(button);
            const bool radio = !box;
            const QRect indicator = w->style()->subElementRect(radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator, &option, w);
            const QRect contents = w->style()->subElementRect(radio ? QStyle::SE_RadioButtonContents : QStyle::SE_CheckBoxContents, &option, w);
            const QRect mark = area(w, indicator);
            // The indicator's outline is measured against the ring around it; a checked mark, 2 px
            // inside the indicator, against the indicator's own dominant colour.
            probes.push_back({describe(w) + " outline", mark, kGraphic, surfaceAround(image, mark)});
            if (button->isChecked())
                probes.push_back({describe(w) + " mark", mark.adjusted(2, 2, -2, -2), kGraphic});
            if (!button->text().isEmpty() && area(w).height() == w->height())
                probes.push_back({describe(w), area(w, contents), kText});
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            // Only push buttons that are not flat get an outline probe; tool buttons and flat
            // buttons are probed just for their text or icon.
            const bool framed = qobject_cast<QPushButton*>(w) && !static_cast<QPushButton*>(w)->isFlat();
            const QRect box = area(w);
            if (framed) probes.push_back({describe(w) + " outline", box, kGraphic, surfaceAround(image, box)});
            // A button cut off vertically gets no text or icon probe, only the outline probe
            // above.
            if (box.height() < w->height()) continue;
            if (!button->text().isEmpty())
                probes.push_back({describe(w), box.adjusted(3, 3, -3, -3), kText});
            else if (!button->icon().isNull())
                probes.push_back({describe(w) + " icon", box, kGraphic});
        } else if (qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w)) {
            // A line edit inside a spin box or combo box is skipped, because the parent control
            // already gets its own probes.
            if (qobject_cast<QLineEdit*>(w) && qobject_cast<QAbstractSpinBox*>(w->parentWidget())) continue;
            if (qobject_cast<QLineEdit*>(w) && qobject_cast<QComboBox*>(w->parentWidget())) continue;
            const QRect box = area(w);
            probes.push_back({describe(w) + " outline", box, kGraphic, surfaceAround(image, box)});
            // The text is searched 4 px inside the field's edges, clear of its outline.
            probes.push_back({describe(w) + " text", box.adjusted(4, 4, -4, -4), kText});
        } else if (auto* level = qobject_cast<AudioLevelView*>(w)) {
            // The track is probed only where at least 4 px are left unfilled, from 2 px past the
            // fill to 2 px before the right edge. With a width of 200 and a fill of 100 this is x
            // = 102, 96 px wide.
            const int filled = int(std::ceil(level->fillWidth()));
            if (filled < level->width() - 4) {
                const QRect track = area(w, QRect(filled + 2, 0, level->width() - filled - 4, level->height()));
                probes.push_back({describe(w) + " track", track, kTrack, surfaceAround(image, area(w))});
            }
        }
    }
    // Texts and symbols that views paint themselves: the settings sidebar and the history list.
    for (QListWidget* sections : root->findChildren<QListWidget*>(QStringLiteral("settings-sections"))) {
        for (int row = 0; row < sections->count(); ++row) {
            const QRect pill = sections->visualItemRect(sections->item(row)).adjusted(8, 1, -8, -1);
            const QString what = "sidebar " + sections->item(row)->text();
            probes.push_back({what, area(sections->viewport(), pill.adjusted(32, 0, -6, 0)), kText});
            probes.push_back({what + " symbol", area(sections->viewport(), QRect(pill.left() + 8, pill.center().y() - 8, 16, 16)),
                              kGraphic, std::nullopt});
        }
    }
    // Each history row's layout is computed again through the delegate's layoutRow so that the
    // text and every badge capsule can be probed where they are painted.
    for (QListView* list : root->findChildren<QListView*>(QStringLiteral("entries"))) {
        if (!shown(list, root)) continue;
        auto* delegate = qobject_cast<HistoryRowDelegate*>(list->itemDelegate());
        auto* model = qobject_cast<HistoryListModel*>(list->model());
        for (int row = 0; row < model->rowCount(); ++row) {
            const QRect rect = list->visualRect(model->index(row, 0));
            const auto layout = delegate->layoutRow(rect, list->font(), model->entries()[size_t(row)]);
            probes.push_back({"history row " + QString::number(row), area(list->viewport(), layout.text), kText});
            for (const auto& [badge, capsule] : layout.badges)
                probes.push_back({"history badge " + badge.text, area(list->viewport(), capsule), kText});
        }
    }
    return probes;
}

/// The capsule texts (badges, the hot-key pill, the history's badges): the smallest text of every
/// window, on a tinted fill, where no stroke of a glyph is wide enough to show its full colour.
std::vector<Probe> capsuleProbesOf(const gallery::Rendered& scene) {
    // Keeps the probes whose label starts with the namespaced class name of a badge or a pill, or
    // with "history badge" as set in probesOf.
    std::vector<Probe> capsules;
    for (Probe& probe : probesOf(scene))
        if (probe.what.startsWith(QLatin1String("sorvano::FrostBadge")) || probe.what.startsWith(QLatin1String("sorvano::FrostPill")) ||
            probe.what.startsWith(QLatin1String("history badge")))
            capsules.push_back(std::move(probe));
    return capsules;
}

struct ContrastCase {
    std::string scene;
    Appearance appearance;
};

class GalleryScene : public ::testing::TestWithParam<ContrastCase> {};

TEST_P(GalleryScene, EveryTextAndControlStandsOutFromItsSurface) {
    const auto& param = GetParam();
    // Strokes in their full colour: the colour a text is drawn in is what must read.
    const auto scene = gallery::render(*gallery::findScene(QString::fromStdString(param.scene)), param.appearance, true);
    for (const Probe& probe : probesOf(scene)) {
        if (probe.area.isEmpty()) continue;
        // With a surface given, the strongest contrast against it is measured; without one,
        // textContrast finds the foreground and the background within the area itself.
        const test::Contrast measured = probe.surface ? test::strongestAgainst(scene.image, probe.area, *probe.surface)
                                                      : test::textContrast(scene.image, probe.area);
        // A translucent ink fails here, since its rendered colour would depend on font smoothing.
        EXPECT_EQ(probe.ink.alpha(), 255) << probe.what.toStdString() << " is drawn in a translucent colour";
        EXPECT_GE(measured.ratio, probe.minimum)
            << probe.what.toStdString() << ": " << measured.foreground << " on " << measured.background << " at ("
            << probe.area.x() << "," << probe.area.y() << " " << probe.area.width() << "x" << probe.area.height() << ")";
    }
}

TEST_P(GalleryScene, CapsuleTextsReadAsTheDesktopDrawsThem) {
    // Smoothed, as on a desktop, and without any allowance for rounding: what a reader of the screen sees.
    const auto& param = GetParam();
    // Rendered without the third argument, unlike the test above, and held to kText for every
    // capsule whatever its size.
    const auto scene = gallery::render(*gallery::findScene(QString::fromStdString(param.scene)), param.appearance);
    for (const Probe& probe : capsuleProbesOf(scene)) {
        if (probe.area.isEmpty()) continue;
        const test::Contrast measured = test::textContrast(scene.image, probe.area);
        EXPECT_GE(measured.ratio, kText) << probe.what.toStdString() << ": " << measured.foreground << " on "
                                         << measured.background;
    }
}

TEST_P(GalleryScene, ButtonTextsKeepClearOfTheirEdges) {
    const auto& param = GetParam();
    const auto scene = gallery::render(*gallery::findScene(QString::fromStdString(param.scene)), param.appearance);
    for (QPushButton* button : scene.widget->findChildren<QPushButton*>()) {
        if (!shown(button, scene.widget.get()) || !button->isEnabled() || button->text().isEmpty()) continue;
        const QRect box = test::sceneRect(scene, button);
        // Buttons cut off by the image's edge are left out.
        if ((box & scene.image.rect()) != box) continue;
        // The fill is the dominant colour 3 px inside the button; the ink is every column within 2
        // px of the edge that differs from it, and it must keep at least 8 px from each side.
        const QColor fill = test::dominantColour(scene.image, box.adjusted(3, 3, -3, -3));
        const auto [first, last] = test::inkColumns(scene.image, box.adjusted(2, 2, -2, -2), fill);
        ASSERT_GE(first, 0) << button->text().toStdString();
        EXPECT_GE(first - box.left(), 8) << button->text().toStdString();
        EXPECT_GE(box.right() - last, 8) << button->text().toStdString();
    }
}

// Every gallery scene in both appearances.
std::vector<ContrastCase> contrastCases() {
    std::vector<ContrastCase> cases;
    for (const gallery::Scene* scene : gallery::scenes())
        for (Appearance appearance : {Appearance::dark, Appearance::light})
            cases.push_back({scene->name.toStdString(), appearance});
    return cases;
}

// Test names are the scene and appearance names joined by an underscore, with dashes turned to
// underscores because gtest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(, GalleryScene, ::testing::ValuesIn(contrastCases()), [](const auto& info) {
    std::string name = info.param.scene + "_" + gallery::appearanceName(info.param.appearance).toStdString();
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

/// A check box's or a radio button's indicator, in the coordinates of the scene's render.
QRect indicatorOf(const gallery::Rendered& scene, QAbstractButton* button) {
    // Uses the same style query as probesOf to place the indicator, in the scene's coordinates.
    QStyleOptionButton option;
    option.initFrom(button);
    const bool radio = qobject_cast<QRadioButton*>(button) != nullptr;
    return test::sceneRect(scene, button,
                           button->style()->subElementRect(radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator,
                                                           &option, button));
}

template <typename T>
T* buttonWithText(const gallery::Rendered& scene, const char* text) {
    for (T* button : scene.widget->findChildren<T*>())
        if (button->text() == QLatin1String(text)) return button;
    return nullptr;
}

TEST(ThemeControls, OnStatesTakeTheAccentsHueAndOffStatesStandApart) {
    for (Appearance appearance : {Appearance::dark, Appearance::light}) {
        SCOPED_TRACE(gallery::appearanceName(appearance).toStdString());
        const auto scene = gallery::render(*gallery::findScene("settings-general"), appearance);
        // The dominant colour 4 px inside the indicator, where the dot or the tick's fill lies.
        auto hueOf = [&](QAbstractButton* button) {
            return test::dominantColour(scene.image, indicatorOf(scene, button).adjusted(4, 4, -4, -4));
        };
        // The chosen radio button's dot and a ticked box's fill are the accent's hue, strongly coloured.
        for (QAbstractButton* on : std::initializer_list<QAbstractButton*>{buttonWithText<QRadioButton>(scene, "Push to Talk"),
                                                                            buttonWithText<QCheckBox>(scene, "Sound effects")}) {
            ASSERT_NE(on, nullptr);
            ASSERT_TRUE(on->isChecked());
            const QColor mark = hueOf(on);
            // The hue must lie within 0.03 of the accent's hue, with a saturation above 0.4 so
            // that it does not read as grey.
            EXPECT_NEAR(mark.hslHueF(), frostAccent().hslHueF(), 0.03) << on->text().toStdString() << " " << mark;
            EXPECT_GT(mark.hslSaturationF(), 0.4) << on->text().toStdString() << " " << mark;
        }
        auto* off = buttonWithText<QRadioButton>(scene, "Toggle");
        // The unchosen radio button's centre must differ by more than 60 from the chosen one's.
        EXPECT_GT(test::colourDistance(hueOf(off), hueOf(buttonWithText<QRadioButton>(scene, "Push to Talk"))), 60);
    }
}

TEST(ThemeControls, ScrollBarThumbStandsOutFromWhatItLiesOn) {
    for (Appearance appearance : {Appearance::dark, Appearance::light}) {
        SCOPED_TRACE(gallery::appearanceName(appearance).toStdString());
        // The appearance is applied before any widget is built, so the new widgets take its
        // palette.
        gallery::applyAppearance(appearance);
        FrostContentBackground page;
        page.resize(240, 200);
        auto* layout = new QVBoxLayout(&page);
        auto* glass = new FrostGlass(&page);
        layout->addWidget(glass);
        auto* inside = new QVBoxLayout(glass);
        auto* scroll = new QScrollArea(glass);
        // A child 2000 px tall inside a 200 px page makes the vertical scroll bar appear.
        auto* tall = new QWidget;
        tall->setFixedSize(150, 2000);
        scroll->setWidget(tall);
        inside->addWidget(scroll);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        const QImage image = page.grab().toImage();
        QScrollBar* bar = scroll->verticalScrollBar();
        ASSERT_TRUE(QTest::qWaitFor([&] { return bar->isVisible(); }));
        // The option is filled from the bar's current state so that the style returns the thumb's
        // rect, which is then mapped into the page's coordinates.
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = Qt::Vertical;
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.sliderPosition = bar->sliderPosition();
        option.sliderValue = bar->value();
        option.pageStep = bar->pageStep();
        option.singleStep = bar->singleStep();
        const QRect thumb = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar)
                                .translated(bar->mapTo(&page, QPoint(0, 0)));
        ASSERT_FALSE(thumb.isEmpty());
        // The track is sampled in a 40 px band starting 20 px below the thumb, which is expected
        // to sit at the top of an unscrolled bar.
        const QRect track = QRect(thumb.left(), thumb.bottom() + 20, thumb.width(), 40);
        const QColor around = test::dominantColour(image, track);
        const test::Contrast measured = test::strongestAgainst(image, thumb, around);
        EXPECT_GE(measured.ratio, kGraphic) << measured.foreground << " on " << around;
    }
}

TEST(ThemeControls, KeyboardFocusOnACheckBoxStandsOutFromTheSurface) {
    // What focus adds to a check box, on each surface a box lies on: the changed pixels are the
    // indicator, and it must stand out from the surface by 3:1.
    for (Appearance appearance : {Appearance::dark, Appearance::light}) {
        const bool dark = appearance == Appearance::dark;
        gallery::applyAppearance(appearance);
        FrostContentBackground page;
        // The box is never shown; it is painted through the style's drawControl into each test
        // image instead.
        auto* box = new QCheckBox(QStringLiteral("Sound effects"), &page);
        box->adjustSize();
        for (const QColor& surface : {frostPageBackground(dark), frostCardSurface(dark), frostGlassSurface(dark)}) {
            SCOPED_TRACE(gallery::appearanceName(appearance).toStdString() + " on " + surface.name().toStdString());
            auto paint = [&](bool focused) {
                // A 4 px border of surface on every side keeps a focus ring drawn outside the box
                // inside the image.
                QImage image(box->size() + QSize(8, 8), QImage::Format_RGB32);
                image.fill(surface);
                QPainter painter(&image);
                painter.translate(4, 4);
                QStyleOptionButton option;
                option.initFrom(box);
                option.text = box->text();
                option.state.setFlag(QStyle::State_HasFocus, focused);
                box->style()->drawControl(QStyle::CE_CheckBox, &option, &painter, box);
                return image;
            };
            const QImage plain = paint(false), focused = paint(true);
            int changed = 0;
            // Starts at 1, the lowest ratio possible, and keeps the highest contrast any changed
            // pixel reaches against the surface.
            double strongest = 1;
            for (int y = 0; y < plain.height(); ++y)
                for (int x = 0; x < plain.width(); ++x)
                    if (plain.pixel(x, y) != focused.pixel(x, y)) {
                        ++changed;
                        strongest = std::max(strongest, test::contrastRatio(focused.pixelColor(x, y), surface));
                    }
            // At least as many changed pixels as the box's perimeter, 2 × (width + height), which
            // a ring all round it would take.
            EXPECT_GE(changed, 2 * (box->width() + box->height())) << "no ring around the box";
            EXPECT_GE(strongest, kGraphic);
        }
    }
}

TEST(ThemeSheets, SheetsLieOnThePageWithTheThemesButtons) {
    // Both sheets must lie on the page colour at (3, 3), with Cancel in the plain button fill and
    // Save in the tint, each sampled 4 px inside the button's left edge.
    for (const char* name : {"dictionary-sheet", "profile-sheet-thunderbird"}) {
        for (Appearance appearance : {Appearance::dark, Appearance::light}) {
            SCOPED_TRACE(std::string(name) + " " + gallery::appearanceName(appearance).toStdString());
            const bool dark = appearance == Appearance::dark;
            const auto scene = gallery::render(*gallery::findScene(name), appearance);
            EXPECT_LE(colourDistance(pixel(scene.image, 3, 3), frostPageBackground(dark)), 1) << pixel(scene.image, 3, 3);
            auto* cancel = buttonWithText<QPushButton>(scene, "Cancel");
            ASSERT_NE(cancel, nullptr);
            const QRect box = test::sceneRect(scene, cancel);
            EXPECT_LE(colourDistance(pixel(scene.image, box.left() + 4, box.center().y()), FrostControlStyle::buttonFill(dark)), 1);
            auto* save = buttonWithText<QPushButton>(scene, "Save");
            const QRect main = test::sceneRect(scene, save);
            EXPECT_LE(colourDistance(pixel(scene.image, main.left() + 4, main.center().y()), FrostControlStyle::tint(dark)), 1);
        }
    }
}

}  // namespace
}  // namespace sorvano
