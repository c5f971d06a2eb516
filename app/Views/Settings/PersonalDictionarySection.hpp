#pragma once
// The "Personal Dictionary" section of the Formatting page: the entries with a switch, an edit and a
// delete button each, the add form, JSON import and export, and the edit sheet. The store is not
// observed: the list is drawn again from allEntries() after every change this section makes.

#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>

#include "PostProcessing/CustomVocabularyStore.hpp"
#include "Views/Settings/DictionaryEntryEditSheet.hpp"
#include "Views/Settings/DictionaryEntryRow.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace sorvano {


class FileChooser;

class PersonalDictionarySection final : public QWidget {
    Q_OBJECT
public:
    PersonalDictionarySection(std::shared_ptr<CustomVocabularyStore> store, FileChooser& fileChooser,
                              QWidget* parent = nullptr);

    /// Reads the store again and rebuilds the list.
    void refreshDictionarySection();

    /// The import and export message, or nothing.
    std::optional<QString> dictionaryIOError() const;
    /// Why the last "Add Entry" stored nothing, or nothing.
    std::optional<QString> addEntryError() const;
    /// The message for an entry refused because `existing` already has its original and match type.
    static QString conflictMessage(const PersonalDictionaryEntry& existing);
    /// The open edit sheet, or null.
    DictionaryEntryEditSheet* editSheet() const { return sheet_; }
    /// One row per listed entry, in list order; each row is named by its entry's id.
    QList<DictionaryEntryRow*> entryRows() const;
    QLabel* emptyText() const { return empty_; }

    QLineEdit* newOriginalField() const { return newOriginal_; }
    QLineEdit* newReplacementField() const { return newReplacement_; }
    QComboBox* newCategoryPicker() const { return newCategory_; }
    QComboBox* newMatchPicker() const { return newMatch_; }
    QCheckBox* newEnabledToggle() const { return newEnabled_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* importButton() const { return import_; }
    QPushButton* exportButton() const { return export_; }

    void importDictionaryJSON();
    void exportDictionaryJSON();

private:
    DictionaryEntryRow* makeRow(const PersonalDictionaryEntry& entry);
    void addEntry();
    void updateAddEnabled();
    void resetAddForm();
    void editEntry(const PersonalDictionaryEntry& entry);
    void closeSheet();

    std::shared_ptr<CustomVocabularyStore> store_;
    FileChooser& fileChooser_;
    QWidget* list_;
    QVBoxLayout* rows_;
    std::map<std::string, DictionaryEntryRow*> rowsById_;
    QLabel* empty_;
    QLineEdit* newOriginal_;
    QLineEdit* newReplacement_;
    QComboBox* newCategory_;
    QComboBox* newMatch_;
    QCheckBox* newEnabled_;
    QPushButton* add_;
    QPushButton* import_;
    QPushButton* export_;
    QLabel* addError_;
    QLabel* ioError_;
    QPointer<DictionaryEntryEditSheet> sheet_;
};

}  // namespace sorvano
