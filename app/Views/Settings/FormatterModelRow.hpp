#pragma once
// One formatter model on the Formatting page: name, "Active" badge, description and size, the buttons
// that fit its state, a progress line while it downloads and an error line when it failed. The row
// holds no state and calls no service: it shows the values it is built with, and each button calls
// one of its four callbacks. The page builds the row anew when any of those values change.

#include <QWidget>
#include <functional>
#include <optional>

#include "Models/ModelCatalogue.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace sorvano {

class FormatterModelRow final : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void()> onSelect;
        std::function<void()> onDownload;
        std::function<void()> onDelete;
        std::function<void()> onCancel;
    };

    FormatterModelRow(FormatterModelInfo model, bool isInstalled, bool isSelected,
                      std::optional<double> downloadProgress, std::optional<QString> downloadError,
                      Callbacks callbacks, QWidget* parent = nullptr);

    /// "Downloading... N%" with N the progress in per cent, truncated.
    static QString progressText(double progress);

    const FormatterModelInfo& model() const { return model_; }
    // Present only in the states that show them.
    QPushButton* useButton() const { return use_; }
    QToolButton* deleteButton() const { return delete_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* downloadButton() const { return download_; }
    QWidget* activeBadge() const { return badge_; }
    QProgressBar* progressBar() const { return progress_; }
    QLabel* progressLabel() const { return progressLabel_; }
    QLabel* errorLabel() const { return error_; }

private:
    FormatterModelInfo model_;
    Callbacks callbacks_;
    QPushButton* use_ = nullptr;
    QToolButton* delete_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* download_ = nullptr;
    QWidget* badge_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* progressLabel_ = nullptr;
    QLabel* error_ = nullptr;
};

}  // namespace sorvano
