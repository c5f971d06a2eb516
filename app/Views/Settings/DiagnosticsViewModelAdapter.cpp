/*
 * Hands each change the owned view model reports on to the changed signal, and unhooks that
 * handler when the adapter goes.
 */
#include "Views/Settings/DiagnosticsViewModelAdapter.hpp"

namespace sorvano {

DiagnosticsViewModelAdapter::DiagnosticsViewModelAdapter(std::unique_ptr<DiagnosticsViewModel> model, QObject* parent)
    : QObject(parent), model_(std::move(model)) {
    model_->setChangeHandler([this](DiagnosticsViewModel::Property property) { emit changed(property); });
}

// Cleared first, so a later change cannot reach this destroyed adapter.
DiagnosticsViewModelAdapter::~DiagnosticsViewModelAdapter() { model_->setChangeHandler({}); }

}  // namespace sorvano
