/*
 * Shows how far the default formatter model has been prepared, drawing only from a State its owner
 * passes to setState; the section starts and decides nothing itself. The shared download-section
 * widgets are built once, and an extra engine label is slotted into the header's text column. Each
 * setState rewrites the caption, check mark, engine line, progress, error line and Retry from that
 * single state.
 */
#include "Views/Setup/FormatterAutoDownloadSection.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "Views/FrostTheme.hpp"

namespace sorvano {

FormatterAutoDownloadSection::FormatterAutoDownloadSection(std::function<void()> onRetry, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("formatterSection"));
    parts_ = setup::buildDownloadSection(
        this, {"formatter", QStringLiteral("AI Formatting Model"), QStringLiteral("AI formatting ready"),
               QStringLiteral("AI formatting setup progress"), QStringLiteral("Retry AI formatting setup")});
    // Under the title, before the status: when nothing can run the model, that is what the user must
    // read first.
    engine_ = setup::makeLabel(QString(), setup::TextStyle::caption, setup::Tone::secondary, this, "formatterEngine");
    engine_->setWordWrap(true);
    // This cast requires the header's first item to be the vertical text layout that holds the
    // caption. The engine label is inserted just before the caption in that layout.
    auto* texts = static_cast<QVBoxLayout*>(parts_.header->itemAt(0)->layout());
    texts->insertWidget(texts->indexOf(parts_.caption), engine_);
    // Retry only calls back; the owner is expected to start the download and pass in a new state.
    connect(parts_.retryButton, &QPushButton::clicked, this, [onRetry = std::move(onRetry)] { onRetry(); });
    // Applies the default State, so the widgets start out consistent: not ready, nothing
    // downloading and no error.
    setState(state_);
}

bool FormatterAutoDownloadSection::engineMissing() const {
    // A missing engine only counts once the model is ready; a reason reported earlier is neither
    // shown nor affects the caption.
    return state_.isReady && state_.engineUnavailableReason.has_value();
}

QString FormatterAutoDownloadSection::statusText() const {
    // The model in place is not formatting ready while nothing can run it.
    if (engineMissing()) return QStringLiteral("AI formatting model downloaded");
    if (state_.isReady) return QStringLiteral("AI formatting is ready");
    if (state_.isDownloading) return QStringLiteral("Setting up AI formatting...");
    return QStringLiteral("Preparing AI formatter...");
}

QString FormatterAutoDownloadSection::engineUnavailableText(const QString& reason) {
    return QStringLiteral("AI formatter unavailable: %1. Basic rule-based formatting is used.").arg(reason);
}

void FormatterAutoDownloadSection::setState(const State& state) {
    state_ = state;
    parts_.caption->setText(statusText());
    // Example: with isReady and a reason set, the caption reads "model downloaded", the check mark
    // is hidden and the engine line shows the reason.
    parts_.checkMark->setVisible(state_.isReady && !engineMissing());
    engine_->setVisible(engineMissing());
    if (engineMissing()) engine_->setText(engineUnavailableText(*state_.engineUnavailableReason));
    parts_.progressBar->setVisible(state_.isDownloading);
    parts_.progressLabel->setVisible(state_.isDownloading);
    // Progress is only written while downloading, so a hidden bar keeps its last value.
    if (state_.isDownloading) setup::showProgress(parts_, state_.downloadProgress);
    parts_.errorLine->setVisible(state_.downloadError.has_value());
    parts_.retryButton->setVisible(state_.downloadError.has_value());
    // The error text is only written when present; with no error, the line is just hidden.
    if (state_.downloadError) parts_.errorLine->setText(*state_.downloadError);
}

}  // namespace sorvano
