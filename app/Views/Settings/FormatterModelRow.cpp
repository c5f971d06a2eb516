/*
 * Builds a fixed, read-only row for one formatter model from the values it is given. The top holds
 * a title with an optional badge and a wrapped description that includes the size. Beside it sits
 * one set of buttons, chosen by install and download state. Below come a progress bar and label
 * and an error line when those values are present. Buttons forward their clicks to the callbacks
 * in `callbacks_`; an empty callback makes the click do nothing.
 */
#include "Views/Settings/FormatterModelRow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Views/FrostIcons.hpp"
#include "Views/FrostStyle.hpp"
#include "Views/FrostSurfaces.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/Settings/SettingsPageParts.hpp"

namespace sorvano {
namespace {

constexpr int kProgressSteps = 1000;

QPushButton* smallButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFont(FrostFont::caption(button->font()));
    button->setAutoDefault(false);
    return button;
}

void connectCallback(QPushButton* button, const std::function<void()>& callback) {
    // The callback is copied into the lambda, and the button is the context object, so the
    // connection ends when the button is destroyed.
    QObject::connect(button, &QPushButton::clicked, button, [callback] {
        if (callback) callback();
    });
}

}  // namespace

QString FormatterModelRow::progressText(double progress) {
    // Truncates rather than rounds, so 0.999 gives 99.9, which shows as 99%; only a full 1.0
    // reaches 100%.
    const auto percent = static_cast<long long>(std::trunc(progress * 100));
    return QStringLiteral("Downloading... %1%").arg(percent);
}

FormatterModelRow::FormatterModelRow(FormatterModelInfo model, bool isInstalled, bool isSelected,
                                     std::optional<double> downloadProgress, std::optional<QString> downloadError,
                                     Callbacks callbacks, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), callbacks_(std::move(callbacks)) {
    const QString name = QString::fromStdString(model_.name);
    setAccessibleName(name);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(4);

    auto* firstLine = new QHBoxLayout;
    auto* info = new QVBoxLayout;
    info->setSpacing(2);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    title->addWidget(styledLabel(name, TextStyle::body, TextTone::primary, this));
    if (isSelected) {
        auto* badge = new FrostBadge(QStringLiteral("Active"), frostAccent(), this);
        badge_ = badge;
        title->addWidget(badge);
    }
    title->addStretch();
    info->addLayout(title);
    const QString detail = QString::fromStdString(model_.description) + " (" +
                           QString::fromStdString(model_.sizeDescription()) + ")";
    auto* description = styledLabel(detail, TextStyle::caption, TextTone::secondary, this);
    description->setWordWrap(true);
    info->addWidget(description);
    firstLine->addLayout(info, 1);

    // Exactly one branch adds buttons. Installed models get Use (unless already selected) and
    // Delete; a model with progress gets Cancel; any other model gets Download. An installed model
    // with progress still shows Delete, not Cancel.
    if (isInstalled) {
        if (!isSelected) {
            use_ = smallButton(QStringLiteral("Use"), this);
            connectCallback(use_, callbacks_.onSelect);
            firstLine->addWidget(use_);
        }
        // Delete is a symbol button, so its accessible name carries the model name.
        delete_ = symbolButton("trash", QStringLiteral("Delete model ") + name, this);
        connect(delete_, &QToolButton::clicked, this, [this] {
            if (callbacks_.onDelete) callbacks_.onDelete();
        });
        firstLine->addWidget(delete_);
    } else if (downloadProgress) {
        cancel_ = smallButton(QStringLiteral("Cancel"), this);
        cancel_->setAccessibleName(QStringLiteral("Cancel download of ") + name);
        connectCallback(cancel_, callbacks_.onCancel);
        firstLine->addWidget(cancel_);
    } else {
        download_ = smallButton(QStringLiteral("Download"), this);
        download_->setAccessibleName(QStringLiteral("Download ") + name);
        connectCallback(download_, callbacks_.onDownload);
        firstLine->addWidget(download_);
    }
    column->addLayout(firstLine);

    if (downloadProgress) {
        progress_ = new QProgressBar(this);
        progress_->setRange(0, kProgressSteps);
        // Out-of-range fractions are clamped before scaling, so 1.2 fills the bar at 1000; the
        // label below is built from the value as given.
        progress_->setValue(int(std::lround(std::clamp(*downloadProgress, 0.0, 1.0) * kProgressSteps)));
        progress_->setTextVisible(false);
        progress_->setFixedHeight(6);
        progress_->setAccessibleName(QStringLiteral("Download progress of ") + name);
        column->addWidget(progress_);
        progressLabel_ = styledLabel(progressText(*downloadProgress), TextStyle::caption2, TextTone::secondary, this);
        column->addWidget(progressLabel_);
    }

    if (downloadError) {
        auto* line = new QHBoxLayout;
        line->setSpacing(4);
        auto* icon = new QLabel(this);
        // The warning icon is sized to one line of caption text so it lines up with the first line
        // of the message.
        const int size = QFontMetrics(FrostFont::caption(font())).height();
        setInk(icon, FrostInk::orange, FrostContrast::graphic);
        setInkedSymbol(icon, "exclamationmark.triangle.fill", size);
        icon->setAlignment(Qt::AlignTop);
        line->addWidget(icon, 0, Qt::AlignTop);
        error_ = styledLabel(*downloadError, TextStyle::caption, TextTone::red, this);
        error_->setWordWrap(true);
        // At most two lines; the rest of a long message is cut off.
        error_->setMaximumHeight(QFontMetrics(error_->font()).lineSpacing() * 2);
        error_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        line->addWidget(error_, 1);
        column->addLayout(line);
    }
}

}  // namespace sorvano
