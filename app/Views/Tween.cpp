/*
 * Builds the two easing curves once and keeps them as statics. It evaluates a Tween's value as a
 * pure function of the time asked. set, start and animateTo only store endpoints, the start time,
 * the duration, the curve and the repeat mode.
 */
#include "Views/Tween.hpp"

#include <QPointF>
#include <cmath>

namespace sorvano {

namespace FrostEasing {
namespace {
// The segment runs from (0, 0) through two control points to the fixed end (1, 1).
QEasingCurve bezier(double x1, double y1, double x2, double y2) {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
    return curve;
}
}  // namespace
const QEasingCurve& easeOut() {
    static const QEasingCurve curve = bezier(0, 0, 0.58, 1);
    return curve;
}
const QEasingCurve& easeInOut() {
    static const QEasingCurve curve = bezier(0.42, 0, 0.58, 1);
    return curve;
}
}  // namespace FrostEasing

void Tween::set(double value) {
    // A zero duration makes value return to_ and moving return false.
    from_ = to_ = value;
    duration_ = 0;
    repeat_ = Repeat::once;
}

void Tween::start(double now, double from, double to, double duration, const QEasingCurve& curve, Repeat repeat,
                  double delay) {
    from_ = from;
    to_ = to;
    // Before the delayed start, value returns from_.
    start_ = now + delay;
    duration_ = duration;
    curve_ = curve;
    repeat_ = repeat;
}

void Tween::animateTo(double now, double to, double duration, const QEasingCurve& curve) {
    // Starting from the value currently shown lets an interrupted animation continue without a
    // jump.
    start(now, value(now), to, duration, curve);
}

double Tween::value(double now) const {
    if (duration_ <= 0) return to_;
    const double elapsed = now - start_;
    if (elapsed <= 0) return from_;
    double progress = elapsed / duration_;
    switch (repeat_) {
        case Repeat::once:
            if (progress >= 1) return to_;
            break;
        case Repeat::loop:
            // A progress of 2.3 becomes 0.3: each cycle restarts from from_.
            progress -= std::floor(progress);
            break;
        case Repeat::loopReversing: {
            // A progress of 1.25 gives 0.75 and a progress of 2.5 gives 0.5, so odd cycles run
            // backwards.
            const double cycle = std::fmod(progress, 2.0);
            progress = cycle <= 1 ? cycle : 2 - cycle;
            break;
        }
    }
    return from_ + (to_ - from_) * curve_.valueForProgress(progress);
}

bool Tween::moving(double now) const {
    if (duration_ <= 0) return false;
    // Repeating tweens never stop moving.
    return repeat_ != Repeat::once || now < start_ + duration_;
}

}  // namespace sorvano
