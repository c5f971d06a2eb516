#include "Views/Settings/SettingsEditors.hpp"

#include "PostProcessing/AppProfile.hpp"
#include "PostProcessing/PersonalDictionary.hpp"
#include "PostProcessing/TextFormattingMode.hpp"

namespace sorvano {
namespace {

template <typename Cases>
QComboBox* picker(const QString& title, const Cases& cases, QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setAccessibleName(title);
    for (const auto value : cases) {
        const auto name = displayName(value);
        box->addItem(QString::fromUtf8(name.data(), qsizetype(name.size())), int(value));
    }
    return box;
}

}  // namespace

QLineEdit* labelledLineEdit(const QString& title, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setAccessibleName(title);
    field->setPlaceholderText(title);
    return field;
}

QComboBox* dictionaryCategoryPicker(QWidget* parent) {
    return picker(QStringLiteral("Category"), allPersonalDictionaryCategories(), parent);
}
QComboBox* dictionaryMatchPicker(QWidget* parent) {
    return picker(QStringLiteral("Match"), allPersonalDictionaryMatchTypes(), parent);
}
QComboBox* formattingModePicker(QWidget* parent) {
    return picker(QStringLiteral("Mode"), allTextFormattingModes(), parent);
}
QComboBox* profileTonePicker(QWidget* parent) { return picker(QStringLiteral("Tone"), allAppProfileTones(), parent); }
QComboBox* profileCapitalizationPicker(QWidget* parent) {
    return picker(QStringLiteral("Capitalization"), allAppProfileCapitalizationStyles(), parent);
}
QComboBox* profilePunctuationPicker(QWidget* parent) {
    return picker(QStringLiteral("Punctuation"), allAppProfilePunctuationStyles(), parent);
}

void selectData(QComboBox* picker, int value) {
    const int index = picker->findData(value);
    if (index >= 0) picker->setCurrentIndex(index);
}

}  // namespace sorvano
