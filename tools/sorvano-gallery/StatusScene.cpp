// The tray panel's status dot in its four states and the level bar at 0, 0.5 and 1, on a fixed dark
// and a fixed light background: both widgets look the same in either appearance, and show on either.

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Gallery.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/StatusWidgets.hpp"

namespace sorvano::gallery {
namespace {

class Strip : public QWidget {
public:
    explicit Strip(QColor backdrop) : backdrop_(backdrop) {}

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), backdrop_); }

private:
    QColor backdrop_;
};

std::unique_ptr<QWidget> buildStatusStrip(SceneContext& context, QColor backdrop) {
    auto strip = std::make_unique<Strip>(backdrop);
    strip->resize(240, 100);
    auto* column = new QVBoxLayout(strip.get());
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(10);
    auto* dots = new QHBoxLayout;
    dots->setSpacing(8);
    const std::pair<PipelineState, const char*> states[] = {{PipelineState::idle, "dot-idle"},
                                                            {PipelineState::capturing, "dot-capturing"},
                                                            {PipelineState::speechDetected, "dot-speech"},
                                                            {PipelineState::transcribing, "dot-transcribing"}};
    for (const auto& [state, name] : states) {
        auto* dot = new StatusIndicator(state, strip.get());
        dot->setObjectName(name);
        dots->addWidget(dot);
    }
    dots->addStretch();
    column->addLayout(dots);
    const std::pair<float, const char*> levels[] = {{0.0f, "level-0"}, {0.5f, "level-half"}, {1.0f, "level-full"}};
    for (const auto& [level, name] : levels) {
        auto* bar = new AudioLevelView(level, &context.clock, strip.get());
        bar->setObjectName(name);
        column->addWidget(bar);
    }
    column->addStretch();
    return strip;
}

}  // namespace

GALLERY_SCENE("status-strip", [](SceneContext& c) { return buildStatusStrip(c, QColor(36, 40, 46)); });
// A light panel, as a light desktop draws the tray panel's window.
GALLERY_SCENE("status-strip-on-light", [](SceneContext& c) { return buildStatusStrip(c, QColor(239, 239, 239)); });

}  // namespace sorvano::gallery
