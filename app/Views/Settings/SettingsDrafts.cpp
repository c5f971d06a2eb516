/*
 * Saves and restores what the user has typed or picked on a settings page, across rebuilds of that
 * page. keepAsDraft tags an input with a dynamic property. takeDrafts walks every descendant
 * widget of a page, reads each tagged input by its kind and keys the content by object name.
 * restoreDrafts walks a newly built page and writes back the content whose name matches.
 */
#include "Views/Settings/SettingsDrafts.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QWidget>
#include <optional>

namespace sorvano {
namespace {

constexpr const char* kDraft = "settingsDraft";

// A line edit gives its text, a combo box its current index, and a checkable button its checked
// state. Any other widget yields nothing and is left out of the drafts.
std::optional<QVariant> contentOf(const QWidget& input) {
    if (auto* field = qobject_cast<const QLineEdit*>(&input)) return field->text();
    if (auto* picker = qobject_cast<const QComboBox*>(&input)) return picker->currentIndex();
    if (auto* toggle = qobject_cast<const QAbstractButton*>(&input); toggle && toggle->isCheckable())
        return toggle->isChecked();
    return std::nullopt;
}

// Converts the stored variant back by the same kind order contentOf reads it in. Other widgets are
// left untouched.
void setContent(QWidget& input, const QVariant& content) {
    if (auto* field = qobject_cast<QLineEdit*>(&input)) {
        field->setText(content.toString());
    } else if (auto* picker = qobject_cast<QComboBox*>(&input)) {
        picker->setCurrentIndex(content.toInt());
    } else if (auto* toggle = qobject_cast<QAbstractButton*>(&input)) {
        toggle->setChecked(content.toBool());
    }
}

}  // namespace

void keepAsDraft(QWidget* input) {
    // The name is the only key that finds the input again on the next build.
    Q_ASSERT(!input->objectName().isEmpty());
    input->setProperty(kDraft, true);
}

SettingsDrafts takeDrafts(const QWidget& page) {
    SettingsDrafts drafts;
    for (const QWidget* input : page.findChildren<QWidget*>())
        if (input->property(kDraft).toBool())
            if (auto content = contentOf(*input)) drafts[input->objectName()] = *content;
    return drafts;
}

void restoreDrafts(QWidget& page, const SettingsDrafts& drafts) {
    for (QWidget* input : page.findChildren<QWidget*>()) {
        if (!input->property(kDraft).toBool()) continue;
        // Tagged inputs with no saved entry keep the content the page built them with.
        if (auto found = drafts.find(input->objectName()); found != drafts.end()) setContent(*input, found->second);
    }
}

}  // namespace sorvano
