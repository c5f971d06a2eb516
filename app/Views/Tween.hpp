#pragma once
// One animated number on an AnimationClock's time line: from a value to another over a duration with an
// easing curve, once or repeating. The value is computed from the time asked, so a paint at a given
// instant always shows the same thing.

#include <QEasingCurve>

namespace sorvano {

namespace FrostEasing {
/// Cubic Bézier (0, 0, 0.58, 1).
const QEasingCurve& easeOut();
/// Cubic Bézier (0.42, 0, 0.58, 1).
const QEasingCurve& easeInOut();
}  // namespace FrostEasing

class Tween {
public:
    enum class Repeat { once, loop, loopReversing };

    explicit Tween(double value = 0) : from_(value), to_(value) {}

    /// Jumps to a value without animation.
    void set(double value);
    /// Animates from `from` to `to`, starting at `now + delay`.
    void start(double now, double from, double to, double duration, const QEasingCurve& curve,
               Repeat repeat = Repeat::once, double delay = 0);
    /// Animates from the value shown at `now` to `to`.
    void animateTo(double now, double to, double duration, const QEasingCurve& curve);

    double value(double now) const;
    double target() const { return to_; }
    /// Whether the value still changes at or after `now`.
    bool moving(double now) const;

private:
    double from_;
    double to_;
    double start_ = 0;
    double duration_ = 0;
    QEasingCurve curve_;
    Repeat repeat_ = Repeat::once;
};

}  // namespace sorvano
