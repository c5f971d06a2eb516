#pragma once
// The diagnostics view model announces its changes through one handler; this adapter owns the model
// and turns the handler into a Qt signal, so the page can follow it like any other published state.

#include <QObject>
#include <memory>

#include "app/Diagnostics/DiagnosticsViewModel.hpp"

namespace sorvano {

class DiagnosticsViewModelAdapter final : public QObject {
    Q_OBJECT
public:
    /// Takes the model over and announces every change it makes from now on.
    explicit DiagnosticsViewModelAdapter(std::unique_ptr<DiagnosticsViewModel> model, QObject* parent = nullptr);
    ~DiagnosticsViewModelAdapter() override;

    DiagnosticsViewModel& model() { return *model_; }
    const DiagnosticsViewModel& model() const { return *model_; }

signals:
    void changed(sorvano::DiagnosticsViewModel::Property property);

private:
    std::unique_ptr<DiagnosticsViewModel> model_;
};

}  // namespace sorvano
