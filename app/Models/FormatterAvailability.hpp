#pragma once
// Whether the local model engine can run a formatter model. Finding out may load the engine, so the
// answer is probed once off the GUI thread and cached; windows show the cached answer and follow the
// change signal.

#include <QObject>
#include <QString>

#include <optional>
#include <string>

namespace sorvano {

struct FormatterAvailability {
    bool isAvailable = false;
    /// Why the engine cannot run the model ("" when available).
    std::string reason;
};

class FormatterAvailabilityProviding : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~FormatterAvailabilityProviding() override = default;

    /// The cached answer for `modelId`; nullopt while no answer exists yet, in which case a probe
    /// starts and `formatterAvailabilityChanged(modelId)` follows on the GUI thread.
    virtual std::optional<FormatterAvailability> formatterAvailability(const std::string& modelId) = 0;

signals:
    void formatterAvailabilityChanged(const QString& modelId);
};

}  // namespace sorvano
