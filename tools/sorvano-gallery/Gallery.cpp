/*
 * Keeps a registry of scenes, ordered by name and filled through SceneRegistration, and renders
 * any one of them to an image. render sets the style, font and palette for the chosen appearance,
 * builds the scene's widget with a fresh SceneContext, and lays it out as a shown window without
 * putting it on screen. It then runs the scene's optional prepare step and grabs the pixels. The
 * returned Rendered holds the context, the widget and the image together. paintBackdrop draws a
 * fixed desktop-like background for translucent widgets to blend with.
 */
#include "Gallery.hpp"

#include <QApplication>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <algorithm>
#include <map>

#include "Views/FrostGradientOverlay.hpp"
#include "Views/FrostStyle.hpp"

namespace sorvano::gallery {
namespace {
// The map is a function-local static, so registrations made while other files' static objects are
// being initialised always find it constructed.
std::map<QString, Scene>& registry() {
    static std::map<QString, Scene> all;
    return all;
}

QPalette darkPalette() {
    QPalette p;
    const QColor window(45, 45, 48), base(30, 30, 32), text(235, 235, 235), disabled(128, 128, 128);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(160, 160, 165));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Light, QColor(70, 70, 74));
    p.setColor(QPalette::Midlight, QColor(60, 60, 64));
    p.setColor(QPalette::Mid, QColor(40, 40, 42));
    p.setColor(QPalette::Dark, QColor(25, 25, 27));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, QColor(53, 132, 228));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(120, 174, 237));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    return p;
}
}  // namespace

// The name is copied first because the scene is moved into the map. A second scene with the same
// name replaces the first.
SceneRegistration::SceneRegistration(Scene scene) {
    const QString name = scene.name;
    registry()[name] = std::move(scene);
}

// Scenes come out sorted by name because the map is ordered. The pointers stay valid because
// std::map never relocates its elements.
std::vector<const Scene*> scenes() {
    std::vector<const Scene*> all;
    for (const auto& [name, scene] : registry()) all.push_back(&scene);
    return all;
}

// Returns null for a name that was never registered.
const Scene* findScene(const QString& name) {
    const auto it = registry().find(name);
    return it == registry().end() ? nullptr : &it->second;
}

void applyAppearance(Appearance appearance) {
    // Once: a desktop switches its appearance by its palette alone, and a new style would rebuild the
    // parts of stock widgets.
    if (!qobject_cast<FrostStyle*>(QApplication::style()))
        QApplication::setStyle(new FrostStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(10);
    font.setStyleHint(QFont::SansSerif);
    QApplication::setFont(font);
    // Light appearance uses the style's standard palette, while dark appearance uses the fixed
    // palette above.
    QApplication::setPalette(appearance == Appearance::dark ? darkPalette() : QApplication::style()->standardPalette());
}

QString appearanceName(Appearance appearance) { return appearance == Appearance::dark ? "dark" : "light"; }

Rendered render(const Scene& scene, Appearance appearance, bool aliasedText) {
    applyAppearance(appearance);
    // Antialiasing is turned off on the font applyAppearance has just set. Every render therefore
    // starts from the plain font and applies this only when asked.
    if (aliasedText) {
        QFont font = QApplication::font();
        font.setStyleStrategy(QFont::NoAntialias);
        QApplication::setFont(font);
    }
    // A fixed seed gives the same noise image on every render, so repeated captures of a scene
    // match.
    seedNoiseImage(0x5eed);
    Rendered result;
    result.context = std::make_unique<SceneContext>();
    result.widget = scene.build(*result.context);
    QWidget& widget = *result.widget;
    // Laid out and polished like a shown window, without mapping one on the display.
    widget.setAttribute(Qt::WA_DontShowOnScreen);
    widget.show();
    if (scene.prepare) scene.prepare(widget, *result.context);
    // Converting to ARGB32 gives every capture the same pixel format whatever format grab
    // produced.
    result.image = widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    return result;
}

void paintBackdrop(QPainter& painter, const QRect& rect) {
    QLinearGradient wallpaper(rect.topLeft(), rect.bottomRight());
    wallpaper.setColorAt(0, QColor(62, 78, 98));
    wallpaper.setColorAt(1, QColor(118, 96, 84));
    painter.fillRect(rect, wallpaper);
    // Two plain windows and a strip of "text", so translucent layers show what they blend with.
    const QRect editor(rect.left() + rect.width() / 10, rect.top() + 40, rect.width() * 45 / 100, rect.height() - 60);
    const QRect browser(rect.left() + rect.width() * 6 / 10, rect.top() + 20, rect.width() * 35 / 100, rect.height() - 40);
    painter.fillRect(editor, QColor(250, 250, 248));
    // Each window gets a 28 px title strip in a shade darker or lighter than its body.
    painter.fillRect(editor.adjusted(0, 0, 0, -(editor.height() - 28)), QColor(222, 222, 220));
    painter.fillRect(browser, QColor(36, 38, 44));
    painter.fillRect(browser.adjusted(0, 0, 0, -(browser.height() - 28)), QColor(54, 57, 64));
    // Text lines are 18 px apart, starting 44 px below the editor's top, and continue while
    // line·18 + 48 stays inside the editor. Their widths vary between 180 and 379 px through
    // (line·37) % 200 + 180.
    for (int line = 0; line * 18 + 48 < editor.height(); ++line)
        painter.fillRect(editor.left() + 16, editor.top() + 44 + line * 18, (line * 37) % 200 + 180, 8, QColor(90, 90, 96));
}

}  // namespace sorvano::gallery
