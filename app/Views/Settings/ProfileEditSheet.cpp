/*
 * A window-modal dialog that adds or edits one app profile. Its fields are loaded from the given
 * profile, or from a default AppProfile when adding. When given an application listing, it fills
 * the picker from a worker thread, and choosing a row fills the id and name fields. Save checks
 * the two identifying fields, builds a full AppProfile and passes it to the profile manager,
 * showing any refusal in error_. Only a successful save, and reject from Cancel or Escape, reach
 * onDismiss_; the dialog never closes itself.
 */
#include "Views/Settings/ProfileEditSheet.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QThreadPool>
#include <QVBoxLayout>

#include "Shared/Identifiers.hpp"
#include "Views/FrostStyle.hpp"
#include "Views/Settings/SettingsEditors.hpp"
#include "Views/Settings/SettingsPageParts.hpp"

namespace sorvano {
namespace {

/// Where a picker row keeps the application's name (its text may add the id).
constexpr int kNameRole = Qt::UserRole + 1;

}  // namespace

// The heading and the Save/Add caption both depend only on whether a profile was given.
ProfileEditSheet::ProfileEditSheet(AppProfileManager& profileManager, std::optional<AppProfile> profile,
                                   std::shared_ptr<const ApplicationListing> applications,
                                   std::function<void()> onDismiss, QWidget* parent)
    : QDialog(parent),
      profileManager_(profileManager),
      profile_(std::move(profile)),
      applications_(std::move(applications)),
      onDismiss_(std::move(onDismiss)) {
    const QString heading = profile_ ? QStringLiteral("Edit Profile") : QStringLiteral("Add Profile");
    setWindowTitle(heading);
    setWindowModality(Qt::WindowModal);
    makeFrostHost(this);
    // kWidth fixes the width; the form's rows wrap inside it.
    setFixedWidth(kWidth);

    auto* column = new QVBoxLayout(this);
    column->setSpacing(16);
    title_ = styledLabel(heading, TextStyle::headline, TextTone::primary, this);
    title_->setAlignment(Qt::AlignHCenter);
    column->addWidget(title_);

    auto* form = new QFormLayout;
    applicationPicker_ = new QComboBox(this);
    applicationPicker_->setAccessibleName(QStringLiteral("Application"));
    // The prompt row carries no data, so pickApplication ignores it.
    applicationPicker_->addItem(QStringLiteral("Choose an application\u2026"));
    // Without a listing the picker is hidden and never added to the form.
    applicationPicker_->setVisible(applications_ != nullptr);
    bundleId_ = labelledLineEdit(QStringLiteral("Application ID"), this);
    appName_ = labelledLineEdit(QStringLiteral("App Name"), this);
    mode_ = formattingModePicker(this);
    tone_ = profileTonePicker(this);
    capitalization_ = profileCapitalizationPicker(this);
    punctuation_ = profilePunctuationPicker(this);
    autoInsert_ = new QCheckBox(QStringLiteral("Auto-insert text"), this);
    markdown_ = new QCheckBox(QStringLiteral("Prefer markdown formatting"), this);
    contextVocabulary_ = labelledLineEdit(QStringLiteral("Context Vocabulary (comma-separated)"), this);
    customPrompt_ = labelledLineEdit(QStringLiteral("Custom Prompt (optional)"), this);
    if (applications_) form->addRow(QStringLiteral("Application"), applicationPicker_);
    form->addRow(QStringLiteral("Application ID"), bundleId_);
    form->addRow(QStringLiteral("App Name"), appName_);
    form->addRow(QStringLiteral("Mode"), mode_);
    form->addRow(QStringLiteral("Tone"), tone_);
    form->addRow(QStringLiteral("Capitalization"), capitalization_);
    form->addRow(QStringLiteral("Punctuation"), punctuation_);
    form->addRow(QString(), autoInsert_);
    form->addRow(QString(), markdown_);
    // The vocabulary's title is the longest: the field lies below its label, as wide as the sheet's
    // fields reach, so its title shows whole and it ends where every other field does.
    auto* vocabularyLabel = new QLabel(QStringLiteral("Context Vocabulary"), this);
    vocabularyLabel->setBuddy(contextVocabulary_);
    form->addRow(vocabularyLabel);
    form->addRow(contextVocabulary_);
    form->addRow(QStringLiteral("Custom Prompt"), customPrompt_);
    // Any other field too narrow for its whole title moves below its label.
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    column->addLayout(form);

    error_ = messageLine(this);
    column->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(profile_ ? QStringLiteral("Save") : QStringLiteral("Add"), this);
    // Save is the default button, so Return in a field saves while Save is enabled.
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
    // activated fires only for a user's choice, not when rows are added.
    connect(applicationPicker_, &QComboBox::activated, this, &ProfileEditSheet::pickApplication);
    // Sets Save's state for the loaded fields: disabled when adding, since both are then empty.
    updateSaveEnabled();
    if (applications_) listApplications();
}

void ProfileEditSheet::listApplications() {
    // The QPointer tells whether the sheet was deleted before the listing finished; the copied
    // shared_ptr keeps the listing alive on the worker.
    QPointer<ProfileEditSheet> sheet(this);
    std::shared_ptr<const ApplicationListing> listing = applications_;
    // Reading every desktop entry and asking the X server takes a moment: never on the GUI thread.
    QThreadPool::globalInstance()->start([sheet, listing] {
        auto choices = listing->applications();
        // Posting to qApp runs the functor on the GUI thread, where the picker may be touched.
        QMetaObject::invokeMethod(qApp, [sheet, choices = std::move(choices)] {
            if (sheet) sheet->showApplications(choices);
        });
    });
}

// A separator goes in each time a running choice is followed by one that is not. Running A and B,
// then installed C and D, give: prompt, A, B, separator, C, D.
void ProfileEditSheet::showApplications(const std::vector<ApplicationChoice>& choices) {
    bool runningListed = false;
    for (const auto& choice : choices) {
        const QString id = QString::fromStdString(choice.id);
        const QString name = QString::fromStdString(choice.name);
        // Between the running applications and the ones that are only installed.
        if (runningListed && !choice.isRunning && applicationPicker_->count() > 1) {
            applicationPicker_->insertSeparator(applicationPicker_->count());
            runningListed = false;
        }
        runningListed = runningListed || choice.isRunning;
        const QString icon = QString::fromStdString(choice.icon);
        // An icon given as an absolute path is loaded as a file; anything else is looked up by
        // name in the icon theme.
        const QIcon image = icon.startsWith(QLatin1Char('/')) ? QIcon(icon) : QIcon::fromTheme(icon);
        // The id is shown only when it differs from the name ignoring case: "Firefox" with id
        // "firefox" shows "Firefox"; "Terminal" with id "org.gnome.Terminal" shows "Terminal
        // (org.gnome.Terminal)".
        const QString label = name.compare(id, Qt::CaseInsensitive) == 0 ? name : name + QStringLiteral(" (") + id + QLatin1Char(')');
        applicationPicker_->addItem(image, label, id);
        // The bare name is kept apart, so picking fills App Name without the id suffix.
        applicationPicker_->setItemData(applicationPicker_->count() - 1, name, kNameRole);
    }
    // Emitted after the last row, even when no choices were listed.
    emit applicationsListed();
}

void ProfileEditSheet::pickApplication(int index) {
    // The prompt and separator rows hold no id, so picking them changes nothing.
    const QString id = applicationPicker_->itemData(index).toString();
    if (id.isEmpty()) return;
    bundleId_->setText(id);
    appName_->setText(applicationPicker_->itemData(index, kNameRole).toString());
}

// "a, b,, , c" splits into "a", " b", " ", " c"; trimming drops the blank piece, giving a, b, c.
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
        if (c.isSpace()) return QStringLiteral("Application ID must not contain spaces (e.g., org.gnome.Terminal or firefox).");
    return std::nullopt;
}

QString ProfileEditSheet::conflictMessage(const AppProfile& existing) {
    return QStringLiteral("The profile \"%1\" already uses the application ID \"%2\".")
        .arg(QString::fromStdString(existing.appName), QString::fromStdString(existing.appBundleIdentifier));
}

// Copies every field of the profile; an absent custom prompt shows as an empty field.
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
    // Joined with ", ", which parseContextVocabulary splits back into the same terms.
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
    // Both identifying fields must hold more than spaces.
    save_->setEnabled(!bundleId_->text().trimmed().isEmpty() && !appName_->text().trimmed().isEmpty());
}

// Does not call QDialog::reject, so Escape or Cancel leave the dialog open unless onDismiss_
// closes it; with no onDismiss_ nothing happens.
void ProfileEditSheet::reject() {
    if (onDismiss_) onDismiss_();
}

void ProfileEditSheet::save() {
    const QString bundleId = bundleId_->text().trimmed();
    const QString appName = appName_->text().trimmed();
    // Return reaches save through the default button, so blank fields are checked here too.
    if (bundleId.isEmpty() || appName.isEmpty()) return;
    if (auto problem = bundleIdentifierProblem(bundleId)) {
        setValidationError(problem);
        return;
    }
    AppProfile saved;
    // An edited profile keeps its id; a new one gets a fresh one.
    saved.id = profile_ ? profile_->id : makeUUID();
    saved.appBundleIdentifier = bundleId.toStdString();
    saved.appName = appName.toStdString();
    saved.formattingMode = TextFormattingMode(mode_->currentData().toInt());
    saved.autoInsert = autoInsert_->isChecked();
    const QString prompt = customPrompt_->text();
    // The prompt is not trimmed; only an empty field leaves it unset.
    if (!prompt.isEmpty()) saved.customPrompt = prompt.toStdString();
    // The sheet has no editor for a profile's own dictionary entries: they stay as they were.
    if (profile_) saved.vocabularyOverrides = profile_->vocabularyOverrides;
    saved.tone = AppProfileTone(tone_->currentData().toInt());
    saved.capitalizationStyle = AppProfileCapitalizationStyle(capitalization_->currentData().toInt());
    saved.punctuationStyle = AppProfilePunctuationStyle(punctuation_->currentData().toInt());
    saved.prefersMarkdown = markdown_->isChecked();
    saved.contextVocabulary = parseContextVocabulary(contextVocabulary_->text());
    // Every profile saved from this sheet is a user profile, even one that began as built-in.
    saved.isBuiltIn = false;
    // An edited user profile is replaced in place; an edited built-in profile becomes a user profile
    // beside every other one. Taking another profile's application would overwrite that profile.
    const std::optional<std::string> editedId =
        profile_ && !profile_->isBuiltIn ? std::optional<std::string>(profile_->id) : std::nullopt;
    // editedId is empty for a new profile and for an edited built-in one, so the manager saves
    // those as additions.
    const auto result = profileManager_.save(saved, editedId);
    if (result.conflicting || result.noRoom) {
        setValidationError(result.conflicting ? conflictMessage(*result.conflicting) : QString::fromStdString(*result.noRoom));
        return;
    }
    // On success the error line is cleared before the presenter is asked to dismiss the sheet.
    setValidationError(std::nullopt);
    if (onDismiss_) onDismiss_();
}

}  // namespace sorvano
