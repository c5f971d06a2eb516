#pragma once
// The sheet in which an application profile is added or edited. It copies the profile into its fields,
// offers the running and installed applications to fill the application id and name from, checks the
// two identifying fields, builds the whole profile and stores it through the profile manager, then asks
// its presenter to close it. A profile that would take another profile's application is refused with a
// message. It never closes itself: Cancel, Escape, the close button and a successful save all call
// onDismiss.

#include <QDialog>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Desktop/ApplicationDirectory.hpp"
#include "PostProcessing/AppProfile.hpp"
#include "PostProcessing/AppProfileManager.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace sorvano {

class ProfileEditSheet final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 400;

    /// Without a profile the sheet adds one. Without `applications` it offers no applications to pick.
    ProfileEditSheet(AppProfileManager& profileManager, std::optional<AppProfile> profile,
                     std::shared_ptr<const ApplicationListing> applications, std::function<void()> onDismiss,
                     QWidget* parent = nullptr);

    /// The comma-separated terms, trimmed, empty ones dropped, in their order.
    static std::vector<std::string> parseContextVocabulary(const QString& text);
    /// Why an application id cannot be stored, or nothing.
    static std::optional<QString> bundleIdentifierProblem(const QString& trimmedBundleId);
    /// The message for a profile refused because `existing` already has its application id.
    static QString conflictMessage(const AppProfile& existing);

    std::optional<QString> validationError() const;

    QLabel* titleLabel() const { return title_; }
    /// The running and installed applications; its first row asks for a choice. Each other row carries
    /// the application's id as its data.
    QComboBox* applicationPicker() const { return applicationPicker_; }
    QLineEdit* bundleIdField() const { return bundleId_; }
    QLineEdit* appNameField() const { return appName_; }
    QComboBox* modePicker() const { return mode_; }
    QComboBox* tonePicker() const { return tone_; }
    QComboBox* capitalizationPicker() const { return capitalization_; }
    QComboBox* punctuationPicker() const { return punctuation_; }
    QCheckBox* autoInsertToggle() const { return autoInsert_; }
    QCheckBox* markdownToggle() const { return markdown_; }
    QLineEdit* contextVocabularyField() const { return contextVocabulary_; }
    QLineEdit* customPromptField() const { return customPrompt_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

    void reject() override;

signals:
    /// The application picker holds the applications that were listed.
    void applicationsListed();

private:
    void listApplications();
    void showApplications(const std::vector<ApplicationChoice>& choices);
    void pickApplication(int index);
    void load(const AppProfile& profile);
    void save();
    void updateSaveEnabled();
    void setValidationError(const std::optional<QString>& message);

    AppProfileManager& profileManager_;
    std::optional<AppProfile> profile_;
    std::shared_ptr<const ApplicationListing> applications_;
    std::function<void()> onDismiss_;
    QLabel* title_;
    QComboBox* applicationPicker_;
    QLineEdit* bundleId_;
    QLineEdit* appName_;
    QComboBox* mode_;
    QComboBox* tone_;
    QComboBox* capitalization_;
    QComboBox* punctuation_;
    QCheckBox* autoInsert_;
    QCheckBox* markdown_;
    QLineEdit* contextVocabulary_;
    QLineEdit* customPrompt_;
    QLabel* error_;
    QPushButton* cancel_;
    QPushButton* save_;
};

}  // namespace sorvano
