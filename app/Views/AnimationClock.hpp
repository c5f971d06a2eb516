#pragma once
// The time line of every animation in the windows. Views ask for frames only while something moves and
// schedule delayed steps through the same clock, so a test or the gallery can replace it with a manual
// one and set exact phases, and an idle window costs no timer wake-ups.

#include <QObject>
#include <QElapsedTimer>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace sorvano {

/// A delayed call; destroying the handle cancels it.
class ScheduledCall {
public:
    virtual ~ScheduledCall() = default;
};

class AnimationClock : public QObject {
    Q_OBJECT
public:
    /// Seconds on a monotonic time line.
    virtual double now() const = 0;

    /// frame() is emitted about 60 times a second while at least one client holds frames.
    void holdFrames(const void* client);
    void releaseFrames(const void* client);
    bool deliversFrames() const { return !clients_.empty(); }

    /// Runs `work` once, on this clock's thread, `seconds` from now.
    virtual std::unique_ptr<ScheduledCall> callAfter(double seconds, std::function<void()> work) = 0;
    /// Calls scheduled and neither run nor cancelled.
    virtual int pendingCalls() const = 0;

    /// The real clock of the GUI thread.
    static AnimationClock& system();

signals:
    void frame();

protected:
    virtual void framesNeeded(bool needed) = 0;

private:
    std::set<const void*> clients_;
};

/// Wall time and a 60 Hz frame timer that runs only while frames are held.
class SystemAnimationClock final : public AnimationClock {
    Q_OBJECT
public:
    SystemAnimationClock();
    double now() const override;
    std::unique_ptr<ScheduledCall> callAfter(double seconds, std::function<void()> work) override;
    int pendingCalls() const override { return int(calls_.size()); }
    bool frameTimerActive() const { return frames_.isActive(); }

protected:
    void framesNeeded(bool needed) override;
    void timerEvent(QTimerEvent* event) override;

private:
    friend class SystemCall;
    QElapsedTimer elapsed_;
    QTimer frames_;
    std::map<int, std::function<void()>> calls_;
};

/// Time moves only when advanced; due calls run in time order, each at its own instant, and one frame
/// is delivered at the end of every advance while frames are held.
class ManualAnimationClock final : public AnimationClock {
    Q_OBJECT
public:
    explicit ManualAnimationClock(double start = 100.0) : now_(start) {}
    double now() const override { return now_; }
    void advance(double seconds);
    std::unique_ptr<ScheduledCall> callAfter(double seconds, std::function<void()> work) override;
    int pendingCalls() const override { return int(calls_.size()); }

protected:
    void framesNeeded(bool) override {}

private:
    friend class ManualCall;
    struct Call {
        double due;
        std::function<void()> work;
    };
    double now_;
    long next_ = 0;
    std::map<long, Call> calls_;
};

}  // namespace sorvano
