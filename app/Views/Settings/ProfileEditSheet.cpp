#include "Views/Settings/ProfileEditSheet.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "Shared/Identifiers.hpp"
#include "Views/Settings/SettingsEditors.hpp"
#include "Views/Settings/SettingsPageParts.hpp"

namespace sorvano {

ProfileEditSheet::ProfileEditSheet(AppProfileManager& profileManager, std::optional<AppProfile> profile,
                                   std::function<void()> onDismiss, QWidget* parent)
    : QDialog(parent), profileManager_(profileManager), profile_(std::move(profile)), onDismiss_(std::move(onDismiss)) {
    const QString heading = profile_ ? QStringLiteral("Edit Profile") : QStringLiteral("Add Profile");
    setWindowTitle(heading);
    setWindowModality(Qt::WindowModal);
    setFixedWidth(kWidth);

    auto* column = new QVBoxLayout(this);
    column->setSpacing(16);
    title_ = styledLabel(heading, TextStyle::headline, TextTone::primary, this);
    title_->setAlignment(Qt::AlignHCenter);
    column->addWidget(title_);

    auto* form = new QFormLayout;
    bundleId_ = labelledLineEdit(QStringLiteral("Bundle Identifier"), this);
    appName_ = labelledLineEdit(QStringLiteral("App Name"), this);
    mode_ = formattingModePicker(this);
    tone_ = profileTonePicker(this);
    capitalization_ = profileCapitalizationPicker(this);
    punctuation_ = profilePunctuationPicker(this);
    autoInsert_ = new QCheckBox(QStringLiteral("Auto-insert text"), this);
    markdown_ = new QCheckBox(QStringLiteral("Prefer markdown formatting"), this);
    contextVocabulary_ = labelledLineEdit(QStringLiteral("Context Vocabulary (comma-separated)"), this);
    customPrompt_ = labelledLineEdit(QStringLiteral("Custom Prompt (optional)"), this);
    form->addRow(QStringLiteral("Bundle Identifier"), bundleId_);
    form->addRow(QStringLiteral("App Name"), appName_);
    form->addRow(QStringLiteral("Mode"), mode_);
    form->addRow(QStringLiteral("Tone"), tone_);
    form->addRow(QStringLiteral("Capitalization"), capitalization_);
    form->addRow(QStringLiteral("Punctuation"), punctuation_);
    form->addRow(QString(), autoInsert_);
    form->addRow(QString(), markdown_);
    form->addRow(QStringLiteral("Context Vocabulary"), contextVocabulary_);
    form->addRow(QStringLiteral("Custom Prompt"), customPrompt_);
    column->addLayout(form);

    error_ = messageLine(this);
    column->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(profile_ ? QStringLiteral("Save") : QStringLiteral("Add"), this);
    save_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addStretch();
    buttons->addWidget(save_);
    column->addLayout(buttons);

    // A new profile starts from the defaults of AppProfile.
    load(profile_.value_or(AppProfile{}));
    connect(cancel_, &QPushButton::clicked, this, &ProfileEditSheet::reject);
    connect(save_, &QPushButton::clicked, this, &ProfileEditSheet::save);
    connect(bundleId_, &QLineEdit::textChanged, this, &ProfileEditSheet::updateSaveEnabled);
    connect(appName_, &QLineEdit::textChanged, this, &ProfileEditSheet::updateSaveEnabled);
    updateSaveEnabled();
}

std::vector<std::string> ProfileEditSheet::parseContextVocabulary(const QString& text) {
    std::vector<std::string> terms;
    for (const QString& piece : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString term = piece.trimmed();
        if (!term.isEmpty()) terms.push_back(term.toStdString());
    }
    return terms;
}

std::optional<QString> ProfileEditSheet::bundleIdentifierProblem(const QString& trimmedBundleId) {
    // Application ids on this desktop often have no dot ("firefox", "code"); a blank inside one
    // never matches an application.
    for (const QChar c : trimmedBundleId)
        if (c.isSpace()) return QStringLiteral("Bundle identifier must not contain spaces (e.g., org.gnome.Terminal or firefox).");
    return std::nullopt;
}

void ProfileEditSheet::load(const AppProfile& profile) {
    bundleId_->setText(QString::fromStdString(profile.appBundleIdentifier));
    appName_->setText(QString::fromStdString(profile.appName));
    selectData(mode_, int(profile.formattingMode));
    selectData(tone_, int(profile.tone));
    selectData(capitalization_, int(profile.capitalizationStyle));
    selectData(punctuation_, int(profile.punctuationStyle));
    autoInsert_->setChecked(profile.autoInsert);
    markdown_->setChecked(profile.prefersMarkdown);
    QStringList terms;
    for (const auto& term : profile.contextVocabulary) terms << QString::fromStdString(term);
    contextVocabulary_->setText(terms.join(QStringLiteral(", ")));
    customPrompt_->setText(QString::fromStdString(profile.customPrompt.value_or(std::string())));
}

std::optional<QString> ProfileEditSheet::validationError() const {
    return shownMessage(error_);
}

void ProfileEditSheet::setValidationError(const std::optional<QString>& message) {
    showMessage(error_, message);
}

void ProfileEditSheet::updateSaveEnabled() {
    save_->setEnabled(!bundleId_->text().trimmed().isEmpty() && !appName_->text().trimmed().isEmpty());
}

void ProfileEditSheet::reject() {
    if (onDismiss_) onDismiss_();
}

void ProfileEditSheet::save() {
    const QString bundleId = bundleId_->text().trimmed();
    const QString appName = appName_->text().trimmed();
    if (bundleId.isEmpty() || appName.isEmpty()) return;
    if (auto problem = bundleIdentifierProblem(bundleId)) {
        setValidationError(problem);
        return;
    }
    const std::string bundle = bundleId.toStdString();
    if (profile_) {
        // Storing an edit under the bundle id of another profile would leave two stored profiles
        // sharing an id or a bundle id, and one delete would remove both.
        for (const auto& other : profileManager_.allProfiles(false)) {
            if (other.id != profile_->id && other.appBundleIdentifier == bundle) {
                setValidationError(QStringLiteral("A profile for this bundle identifier already exists."));
                return;
            }
        }
    }
    setValidationError(std::nullopt);

    AppProfile saved;
    saved.id = profile_ ? profile_->id : makeUUID();
    saved.appBundleIdentifier = bundle;
    saved.appName = appName.toStdString();
    saved.formattingMode = TextFormattingMode(mode_->currentData().toInt());
    saved.autoInsert = autoInsert_->isChecked();
    const QString prompt = customPrompt_->text();
    if (!prompt.isEmpty()) saved.customPrompt = prompt.toStdString();
    // The sheet has no editor for a profile's own dictionary entries: they stay as they were.
    if (profile_) saved.vocabularyOverrides = profile_->vocabularyOverrides;
    saved.tone = AppProfileTone(tone_->currentData().toInt());
    saved.capitalizationStyle = AppProfileCapitalizationStyle(capitalization_->currentData().toInt());
    saved.punctuationStyle = AppProfilePunctuationStyle(punctuation_->currentData().toInt());
    saved.prefersMarkdown = markdown_->isChecked();
    saved.contextVocabulary = parseContextVocabulary(contextVocabulary_->text());
    saved.isBuiltIn = false;
    profileManager_.upsert(saved);
    if (onDismiss_) onDismiss_();
}

}  // namespace sorvano
