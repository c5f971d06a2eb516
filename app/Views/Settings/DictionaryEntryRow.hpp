#pragma once
// One entry of the personal dictionary list: its switch, then original -> replacement, category and
// match type, then its edit and delete buttons. The texts are painted by the row itself, so a
// dictionary of hundreds of entries stays a few widgets per entry; assistive technology reads them
// from the row's accessible name.

#include <QWidget>
#include <functional>

#include "PostProcessing/PersonalDictionary.hpp"

class QCheckBox;
class QToolButton;

namespace sorvano {

class DictionaryEntryRow final : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(const std::string& id, bool isEnabled)> setEnabled;
        std::function<void(const PersonalDictionaryEntry& entry)> edit;
        std::function<void(const std::string& id)> remove;
    };

    DictionaryEntryRow(const PersonalDictionaryEntry& entry, Actions actions, QWidget* parent);

    /// Shows another state of the same entry (the row is kept when the list is drawn again).
    void setEntry(const PersonalDictionaryEntry& entry);
    const PersonalDictionaryEntry& entry() const { return entry_; }

    QCheckBox* enabledToggle() const { return toggle_; }
    QToolButton* editButton() const { return edit_; }
    QToolButton* deleteButton() const { return delete_; }
    /// The painted texts in order: original, replacement, category, match type.
    QStringList texts() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void updateFonts();

    PersonalDictionaryEntry entry_;
    Actions actions_;
    QCheckBox* toggle_;
    QToolButton* edit_;
    QToolButton* delete_;
    QFont mono_;
    QFont small_;
};

}  // namespace sorvano
