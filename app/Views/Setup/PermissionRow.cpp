/*
 * Lays out one permission as a title and description on the left and, on the right, a check mark
 * and a button, of which refresh keeps exactly one visible according to isGranted_. After
 * construction, only setGranted and setActionTitle change the row, and the button's click calls
 * the action given to the constructor.
 */
#include "Views/Setup/PermissionRow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/FrostTheme.hpp"
#include "Views/Setup/SetupWidgets.hpp"

namespace sorvano {

using setup::Tone;
using setup::TextStyle;

PermissionRow::PermissionRow(const QString& title, const QString& description, bool isGranted,
                             const QString& actionTitle, std::function<void()> action, QWidget* parent)
    : QWidget(parent), titleText_(title), isGranted_(isGranted) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = setup::makeLabel(title, TextStyle::headline, Tone::primary, this, "permissionTitle");
    description_ = setup::makeLabel(description, TextStyle::caption, Tone::secondary, this, "permissionDescription");
    texts->addWidget(title_);
    texts->addWidget(description_);
    row->addLayout(texts);
    row->addStretch();
    checkMark_ = setup::makeSymbol("checkmark.circle.fill", FrostInk::green, TextStyle::title2,
                                   title + QStringLiteral(" granted"), this, "permissionCheck");
    button_ = setup::makeSmallButton(actionTitle, QString(), this, "permissionButton");
    button_->setAccessibleDescription(description);
    row->addWidget(checkMark_, 0, Qt::AlignVCenter);
    row->addWidget(button_, 0, Qt::AlignVCenter);
    connect(button_, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
    // Called here, not just setText, so the first title also gets the accessible name that carries
    // the permission's title.
    setActionTitle(actionTitle);
    refresh();
}

void PermissionRow::setGranted(bool isGranted) {
    isGranted_ = isGranted;
    refresh();
}

void PermissionRow::setActionTitle(const QString& actionTitle) {
    button_->setText(actionTitle);
    // Two rows may both read "Grant"; the name says which permission the button is for.
    button_->setAccessibleName(actionTitle + QStringLiteral(" (") + titleText_ + QStringLiteral(")"));
}

void PermissionRow::refresh() {
    // Focus is read before the button is hidden, because a hidden button no longer holds it; when
    // the permission turns granted, focus passes on to the next widget.
    const bool buttonHadFocus = button_->hasFocus();
    checkMark_->setVisible(isGranted_);
    button_->setVisible(!isGranted_);
    if (buttonHadFocus && isGranted_) focusNextChild();
}

}  // namespace sorvano
