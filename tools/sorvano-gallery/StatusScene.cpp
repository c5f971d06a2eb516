// The tray panel's status dot in its four states and the level bar at 0, 0.5 and 1, on a fixed
// background: both widgets look the same in either appearance.

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Gallery.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/StatusWidgets.hpp"

namespace sorvano::gallery {
namespace {

class Strip : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(36, 40, 46)); }
};

std::unique_ptr<QWidget> buildStatusStrip(SceneContext& context) {
    auto strip = std::make_unique<Strip>();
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

GALLERY_SCENE("status-strip", buildStatusStrip);

}  // namespace sorvano::gallery
