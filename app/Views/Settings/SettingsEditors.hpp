#pragma once
// Editors the settings sheets and pages share: text fields named for assistive technology, and pickers
// over the post-processing enumerations (each item carries its case as int data, in declaration order).

#include <QComboBox>
#include <QLineEdit>
#include <QString>

namespace sorvano {

/// A text field whose accessible name and placeholder are its title.
QLineEdit* labelledLineEdit(const QString& title, QWidget* parent);

QComboBox* dictionaryCategoryPicker(QWidget* parent);
QComboBox* dictionaryMatchPicker(QWidget* parent);
QComboBox* formattingModePicker(QWidget* parent);
QComboBox* profileTonePicker(QWidget* parent);
QComboBox* profileCapitalizationPicker(QWidget* parent);
QComboBox* profilePunctuationPicker(QWidget* parent);

/// Makes the item carrying `value` current.
void selectData(QComboBox* picker, int value);

}  // namespace sorvano
