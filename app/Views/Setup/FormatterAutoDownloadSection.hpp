#pragma once
// The setup window's AI-formatting section: what the window knows about preparing the default
// formatter model (ready, being prepared with its progress, or failed with Retry) and, once ready,
// whether the local model engine can run it at all.

#include <QWidget>

#include <functional>
#include <optional>

#include "Views/Setup/SetupWidgets.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace sorvano {

class FormatterAutoDownloadSection : public QWidget {
    Q_OBJECT
public:
    struct State {
        bool isReady = false;
        std::optional<QString> downloadError;
        bool isDownloading = false;
        double downloadProgress = 0;
        /// Set when the engine answered that it cannot run the model: its reason.
        std::optional<QString> engineUnavailableReason;
    };

    FormatterAutoDownloadSection(std::function<void()> onRetry, QWidget* parent = nullptr);
    void setState(const State& state);
    const State& state() const { return state_; }

    /// "AI formatting is ready" with the check mark only while the engine can run the model; with the
    /// model in place and no engine, "AI formatting model downloaded".
    QString statusText() const;
    /// "AI formatter unavailable: <reason>. Basic rule-based formatting is used."
    static QString engineUnavailableText(const QString& reason);

    QLabel* statusLabel() const { return parts_.caption; }
    QLabel* engineLabel() const { return engine_; }
    QLabel* checkMark() const { return parts_.checkMark; }
    QProgressBar* progressBar() const { return parts_.progressBar; }
    QLabel* progressLabel() const { return parts_.progressLabel; }
    setup::ErrorLine* errorLine() const { return parts_.errorLine; }
    QPushButton* retryButton() const { return parts_.retryButton; }

private:
    bool engineMissing() const;

    State state_;
    setup::DownloadSectionParts parts_;
    QLabel* engine_;
};

}  // namespace sorvano
