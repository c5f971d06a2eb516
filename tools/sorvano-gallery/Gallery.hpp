#pragma once
// The gallery's scene registry and its fixed rendering conditions: the theme's style over Fusion,
// DejaVu Sans, a dark or a light palette, a manual animation clock and a seeded grain, so that every
// render of a scene gives the same pixels. A window brings its pictures in a *Scene*.cpp file of
// GALLERY_SCENE lines.

#include <QImage>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "Views/AnimationClock.hpp"

namespace sorvano::gallery {

enum class Appearance { dark, light };

/// What a scene builds with: the clock its animations run on, and a place to keep services alive.
struct SceneContext {
    ManualAnimationClock clock;
    std::vector<std::shared_ptr<void>> keepAlive;
};

struct Scene {
    QString name;
    /// Builds the scene's top widget at its final size; it is rendered after `prepare`.
    std::function<std::unique_ptr<QWidget>(SceneContext&)> build;
    /// Runs once the widget is laid out and polished (set phases, advance the clock); may be empty.
    std::function<void(QWidget&, SceneContext&)> prepare = {};
};

/// Every registered scene, sorted by name.
std::vector<const Scene*> scenes();
const Scene* findScene(const QString& name);

struct SceneRegistration {
    explicit SceneRegistration(Scene scene);
};
#define GALLERY_SCENE_CONCAT2(a, b) a##b
#define GALLERY_SCENE_CONCAT(a, b) GALLERY_SCENE_CONCAT2(a, b)
/// GALLERY_SCENE("name", build [, prepare]) at namespace scope of a scene file.
#define GALLERY_SCENE(...) \
    static const ::sorvano::gallery::SceneRegistration GALLERY_SCENE_CONCAT(galleryScene, __LINE__){ \
        ::sorvano::gallery::Scene{__VA_ARGS__}}

/// Sets the application's style, font and palette for an appearance (also used by the view tests).
void applyAppearance(Appearance appearance);
QString appearanceName(Appearance appearance);

/// A scene built, laid out and rendered; the widget stays alive for probes of its geometry.
struct Rendered {
    std::unique_ptr<SceneContext> context;
    std::unique_ptr<QWidget> widget;
    QImage image;
};
/// Text is drawn antialiased, as on a desktop; `aliasedText` draws every stroke in its full colour, for
/// measuring what colour a text is drawn in.
Rendered render(const Scene& scene, Appearance appearance, bool aliasedText = false);

/// The desktop behind the overlay scenes: a fixed, opaque picture of windows on a wallpaper.
void paintBackdrop(QPainter& painter, const QRect& rect);

}  // namespace sorvano::gallery
