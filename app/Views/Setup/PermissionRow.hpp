#pragma once
// One permission in the setup window: its name and why it is needed, then a green check mark once it
// is granted, else a small button that asks for it.

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace sorvano {

class PermissionRow : public QWidget {
    Q_OBJECT
public:
    PermissionRow(const QString& title, const QString& description, bool isGranted, const QString& actionTitle,
                  std::function<void()> action, QWidget* parent = nullptr);

    void setGranted(bool isGranted);
    void setActionTitle(const QString& actionTitle);
    bool isGranted() const { return isGranted_; }

    QLabel* titleLabel() const { return title_; }
    QLabel* descriptionLabel() const { return description_; }
    QPushButton* button() const { return button_; }
    QLabel* checkMark() const { return checkMark_; }

private:
    void refresh();

    QString titleText_;
    bool isGranted_;
    QLabel* title_;
    QLabel* description_;
    QLabel* checkMark_;
    QPushButton* button_;
};

}  // namespace sorvano
