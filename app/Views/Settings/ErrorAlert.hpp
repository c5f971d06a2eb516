#pragma once
// The pages' "Error" alert: one at a time, window-modal, never blocking the event loop; a second
// failure while it is open replaces its text.

#include <QMessageBox>
#include <QPointer>

namespace sorvano {

inline void showErrorAlert(QPointer<QMessageBox>& alert, QWidget* parent, const QString& message) {
    if (alert) {
        alert->setText(message);
        return;
    }
    alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Error"), message, QMessageBox::Ok, parent);
    // A cause worth reporting can be copied out of the alert.
    alert->setTextInteractionFlags(Qt::TextSelectableByMouse);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
}

}  // namespace sorvano
