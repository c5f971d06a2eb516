#pragma once
// SIGTERM and SIGINT (logout, systemd, Ctrl-C) become an ordinary event on the GUI thread, so the
// application ends through its orderly shutdown instead of dying mid-write.

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace sorvano {

class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    /// Installs the handlers; one instance per process.
    explicit TerminationSignals(QObject* parent = nullptr);
    /// Restores the default dispositions.
    ~TerminationSignals() override;

signals:
    void terminationRequested(int signalNumber);

private:
    void readSignal();

    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace sorvano
