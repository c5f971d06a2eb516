/*
 * Shows the personal dictionary as a list of rows read from the store, with a form below it to add
 * an entry and buttons to import or export the dictionary as JSON. Every change made here goes to
 * the store first: a switch, edit, delete, add or import. Each then calls
 * refreshDictionarySection, which reads allEntries again and reconciles the rows kept in rowsById_
 * by entry id. Editing opens at most one DictionaryEntryEditSheet, held in sheet_ and torn down
 * only through closeSheet. Refusals from the store appear in addError_, and file problems in
 * ioError_.
 */
#include "Views/Settings/PersonalDictionarySection.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <algorithm>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include "Shared/BoundedJson.hpp"
#include "Shared/Files.hpp"
#include "Shared/Identifiers.hpp"
#include "Views/FileChooser.hpp"
#include "Views/FrostIcons.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/Settings/DictionaryEntryEditSheet.hpp"
#include "Views/Settings/SettingsDrafts.hpp"
#include "Views/Settings/SettingsEditors.hpp"
#include "Views/Settings/SettingsPageParts.hpp"

namespace sorvano {
namespace {

// The list grows with its entries up to this many rows, then scrolls.
constexpr int kVisibleRows = 12;

// A scroll area as tall as its rows up to a number of them, then scrolling.
class BoundedListArea final : public QScrollArea {
public:
    // The content follows the viewport's width, so only the vertical bar is ever needed. The Fixed
    // vertical policy makes the column give the area exactly the height sizeHint reports.
    BoundedListArea(int visibleRows, QWidget* parent) : QScrollArea(parent), visibleRows_(visibleRows) {
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setFrameShape(QFrame::NoFrame);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    // Sums the hints of the first min(count, visibleRows_) layout items plus the spacing between
    // them. Three rows 30 high with spacing 6 give 30+36+36 = 102. Twenty such rows count only
    // twelve: 12*30 + 11*6 = 426, and the rest scroll. An empty layout gives height 0.
    QSize sizeHint() const override {
        QWidget* content = widget();
        if (!content || !content->layout()) return QScrollArea::sizeHint();
        auto* rows = content->layout();
        const int count = rows->count();
        int height = 0;
        for (int i = 0; i < std::min(count, visibleRows_); ++i)
            height += rows->itemAt(i)->sizeHint().height() + (i > 0 ? rows->spacing() : 0);
        return QSize(content->sizeHint().width(), height);
    }
    // Width 0 lets the area narrow, while the height stays the row sum, so the surrounding column
    // cannot squeeze the visible rows.
    QSize minimumSizeHint() const override { return QSize(0, sizeHint().height()); }

private:
    int visibleRows_;
};

const QString kJsonFilter = QStringLiteral("JSON (*.json)");

// A JSON object holding none of the dictionary's keys is some other document (a settings export, say):
// importing it would silently empty the dictionary.
std::optional<QString> notADictionary(const Bytes& bytes) {
    // A file that fails to parse, or is not an object, is passed on for importJSON to reject with
    // its own message. Only a parsed object holding none of the four keys is refused here:
    // {"entries": []} passes, {"theme": "dark"} does not.
    const auto document =
        parseBoundedJsonOrDiscard(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    for (const char* key : {"entries", "corrections", "alwaysCapitalize", "substringCorrections"})
        if (document.contains(key)) return std::nullopt;
    return QStringLiteral("no dictionary entries in file");
}

}  // namespace

// Builds the column from top to bottom: empty caption, bounded list, add form, the add message
// line, then the import/export line. The form is reset before its signals are connected. The Add
// button state is set once after they are, and the list is filled last.
PersonalDictionarySection::PersonalDictionarySection(std::shared_ptr<CustomVocabularyStore> store,
                                                     FileChooser& fileChooser, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), fileChooser_(fileChooser) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    empty_ = styledLabel(QStringLiteral("No dictionary entries yet. Add terms you want preserved exactly."),
                         TextStyle::caption, TextTone::secondary, this);
    empty_->setWordWrap(true);
    column->addWidget(empty_);
    // A long dictionary scrolls in a box of its own, so the add form stays in reach below it.
    list_ = new BoundedListArea(kVisibleRows, this);
    list_->setObjectName(QStringLiteral("dictionary-list"));
    auto* rowsHolder = new QWidget;
    rows_ = new QVBoxLayout(rowsHolder);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(6);
    // list_ is declared as a plain QWidget, hence the cast; the scroll area takes rowsHolder as
    // its content.
    static_cast<QScrollArea*>(list_)->setWidget(rowsHolder);
    column->addWidget(list_);

    auto* form = new QVBoxLayout;
    form->setSpacing(8);
    auto* terms = new QHBoxLayout;
    newOriginal_ = labelledLineEdit(QStringLiteral("Original"), this);
    newReplacement_ = labelledLineEdit(QStringLiteral("Replacement"), this);
    newEnabled_ = new QCheckBox(QStringLiteral("Enabled"), this);
    // The switch sits with the terms it applies to, so the pickers' row fits the settings window.
    terms->addWidget(newOriginal_, 1);
    terms->addWidget(newReplacement_, 1);
    terms->addWidget(newEnabled_);
    form->addLayout(terms);
    auto* kinds = new QHBoxLayout;
    newCategory_ = dictionaryCategoryPicker(this);
    newMatch_ = dictionaryMatchPicker(this);
    // Each picker gets a label as its buddy, so the label's mnemonic moves the focus to that
    // picker.
    for (auto [title, picker] : {std::pair{QStringLiteral("Category"), newCategory_},
                                 std::pair{QStringLiteral("Match"), newMatch_}}) {
        auto* label = new QLabel(title, this);
        label->setBuddy(picker);
        kinds->addWidget(label);
        kinds->addWidget(picker);
    }
    kinds->addStretch();
    form->addLayout(kinds);
    auto* actions = new QHBoxLayout;
    add_ = new QPushButton(QStringLiteral("Add Entry"), this);
    import_ = new QPushButton(QStringLiteral("Import JSON"), this);
    export_ = new QPushButton(QStringLiteral("Export JSON"), this);
    for (auto* button : {add_, import_, export_}) {
        // No button here becomes an automatic default; Return in the two term fields reaches
        // addEntry through returnPressed instead.
        button->setAutoDefault(false);
        actions->addWidget(button);
    }
    actions->addStretch();
    form->addLayout(actions);
    column->addLayout(form);

    addError_ = messageLine(this);
    column->addWidget(addError_);

    ioError_ = messageLine(this);
    column->addWidget(ioError_);

    // The row is a draft until it is added: a visit to another section leaves it as it was.
    newOriginal_->setObjectName(QStringLiteral("dictionary-new-original"));
    newReplacement_->setObjectName(QStringLiteral("dictionary-new-replacement"));
    newCategory_->setObjectName(QStringLiteral("dictionary-new-category"));
    newMatch_->setObjectName(QStringLiteral("dictionary-new-match"));
    newEnabled_->setObjectName(QStringLiteral("dictionary-new-enabled"));
    for (QWidget* input : std::initializer_list<QWidget*>{newOriginal_, newReplacement_, newCategory_, newMatch_, newEnabled_})
        keepAsDraft(input);

    // Starts the draft as custom category, whole-word match, enabled, with both terms empty.
    resetAddForm();
    connect(newOriginal_, &QLineEdit::textChanged, this, &PersonalDictionarySection::updateAddEnabled);
    connect(newReplacement_, &QLineEdit::textChanged, this, &PersonalDictionarySection::updateAddEnabled);
    // Return in either field adds, as the button would.
    connect(newOriginal_, &QLineEdit::returnPressed, this, &PersonalDictionarySection::addEntry);
    connect(newReplacement_, &QLineEdit::returnPressed, this, &PersonalDictionarySection::addEntry);
    connect(add_, &QPushButton::clicked, this, &PersonalDictionarySection::addEntry);
    connect(import_, &QPushButton::clicked, this, &PersonalDictionarySection::importDictionaryJSON);
    connect(export_, &QPushButton::clicked, this, &PersonalDictionarySection::exportDictionaryJSON);
    // Both fields are empty at this point, so Add starts disabled.
    updateAddEnabled();
    refreshDictionarySection();
}

// Takes the store's order as the list's order on every call.
void PersonalDictionarySection::refreshDictionarySection() {
    const auto entries = store_->allEntries();
    // Rows are kept per entry id, so a change redraws one row and moves rows into the new order
    // instead of building the whole list again; a kept row keeps the keyboard focus.
    std::map<std::string, DictionaryEntryRow*> kept;
    // Matched rows are taken out of rowsById_ as they are reused, so after this loop rowsById_
    // holds only rows whose entries are gone.
    for (const auto& entry : entries) {
        auto found = rowsById_.find(entry.id);
        DictionaryEntryRow* row = nullptr;
        if (found != rowsById_.end()) {
            row = found->second;
            row->setEntry(entry);
            rowsById_.erase(found);
        } else {
            row = makeRow(entry);
        }
        kept[entry.id] = row;
    }
    // Removed rows are deleted later, not at once: the delete or switch callback that led here
    // runs inside one of those rows.
    for (const auto& [id, gone] : rowsById_) {
        gone->hide();
        gone->deleteLater();
    }
    // takeAt empties the layout without touching the widgets; deleting the item frees only its
    // layout wrapper.
    rowsById_ = std::move(kept);
    while (QLayoutItem* item = rows_->takeAt(0)) delete item;
    // Rows are added back in the store's order, so a reordered entry moves without being rebuilt.
    for (const auto& entry : entries) {
        DictionaryEntryRow* row = rowsById_.at(entry.id);
        rows_->addWidget(row);
        row->show();
    }
    // The caption and the list swap places when the dictionary empties or gains its first entry.
    // updateGeometry makes the area's height follow the new row count.
    empty_->setVisible(entries.empty());
    list_->setVisible(!entries.empty());
    list_->updateGeometry();
}

// Walks the layout rather than rowsById_, so the result follows display order; qobject_cast skips
// any item that is not a row.
QList<DictionaryEntryRow*> PersonalDictionarySection::entryRows() const {
    QList<DictionaryEntryRow*> rows;
    for (int i = 0; i < rows_->count(); ++i)
        if (auto* row = qobject_cast<DictionaryEntryRow*>(rows_->itemAt(i)->widget())) rows << row;
    return rows;
}

// Each action goes to the store by entry id and then redraws the whole list. The row is parented
// to the scroll area's content widget.
DictionaryEntryRow* PersonalDictionarySection::makeRow(const PersonalDictionaryEntry& entry) {
    DictionaryEntryRow::Actions actions{
        [this](const std::string& id, bool on) {
            // Refused, the row turns back as the refresh redraws it; the line below the list says why.
            if (auto noRoom = store_->setEntryEnabled(id, on)) showMessage(addError_, QString::fromStdString(*noRoom));
            // The refresh runs even when the switch was refused, so the row shows the stored state
            // again.
            refreshDictionarySection();
        },
        [this](const PersonalDictionaryEntry& edited) { editEntry(edited); },
        [this](const std::string& id) {
            store_->removeEntry(id);
            refreshDictionarySection();
        },
    };
    return new DictionaryEntryRow(entry, std::move(actions), rows_->parentWidget());
}

void PersonalDictionarySection::updateAddEnabled() {
    // Trimmed text is tested, so a field holding only spaces keeps Add disabled.
    add_->setEnabled(!newOriginal_->text().trimmed().isEmpty() && !newReplacement_->text().trimmed().isEmpty());
}

void PersonalDictionarySection::resetAddForm() {
    newOriginal_->clear();
    newReplacement_->clear();
    selectData(newCategory_, int(PersonalDictionaryCategory::custom));
    selectData(newMatch_, int(PersonalDictionaryMatchType::wholeWord));
    newEnabled_->setChecked(true);
}

void PersonalDictionarySection::addEntry() {
    const QString original = newOriginal_->text().trimmed();
    const QString replacement = newReplacement_->text().trimmed();
    // Return in a field calls this even while Add is disabled, so blank terms are checked again
    // here.
    if (original.isEmpty() || replacement.isEmpty()) return;
    PersonalDictionaryEntry entry;
    // A fresh id makes this a new entry; a clash with an existing one is found by the store from
    // its term and match type.
    entry.id = makeUUID();
    entry.original = original.toStdString();
    entry.replacement = replacement.toStdString();
    // The pickers carry enum values as int item data.
    entry.category = PersonalDictionaryCategory(newCategory_->currentData().toInt());
    entry.isEnabled = newEnabled_->isChecked();
    entry.matchType = PersonalDictionaryMatchType(newMatch_->currentData().toInt());
    // An entry for the same term would silently take the place of the one already there: the form
    // keeps what was typed and says which entry is in the way.
    const auto result = store_->saveEntry(entry);
    if (result.conflicting || result.noRoom) {
        showMessage(addError_, result.conflicting ? conflictMessage(*result.conflicting) : QString::fromStdString(*result.noRoom));
        return;
    }
    // Only on success are the message cleared, the form reset and the list redrawn; a refusal
    // keeps the typed draft.
    showMessage(addError_, std::nullopt);
    resetAddForm();
    refreshDictionarySection();
}

// Reads, for example, The dictionary already has an entry for "teh" (…), with the parentheses
// holding displayName of the existing entry's match type.
QString PersonalDictionarySection::conflictMessage(const PersonalDictionaryEntry& existing) {
    const auto match = displayName(existing.matchType);
    return QStringLiteral("The dictionary already has an entry for \"%1\" (%2).")
        .arg(QString::fromStdString(existing.original), QString::fromUtf8(match.data(), qsizetype(match.size())));
}

void PersonalDictionarySection::editEntry(const PersonalDictionaryEntry& entry) {
    // A second edit request while a sheet is open is ignored.
    if (sheet_) return;
    // The sheet's save callback returns a message to show inside the sheet, or nothing once the
    // store accepted the entry and the sheet was closed.
    sheet_ = new DictionaryEntryEditSheet(
        entry,
        [this](const PersonalDictionaryEntry& edited) -> std::optional<QString> {
            // Renaming onto another entry's term would leave two entries that the next launch merges.
            const auto result = store_->saveEntry(edited);
            if (result.conflicting) return conflictMessage(*result.conflicting);
            if (result.noRoom) return QString::fromStdString(*result.noRoom);
            refreshDictionarySection();
            closeSheet();
            return std::nullopt;
        },
        [this] { closeSheet(); }, window());
    // open() returns at once and the outcome arrives through the callbacks; the sheet frees itself
    // once closed.
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->open();
}

// sheet_ is cleared before hiding, so a second call does nothing. Deletion is deferred because
// this runs from inside the sheet's own callbacks.
void PersonalDictionarySection::closeSheet() {
    if (!sheet_) return;
    DictionaryEntryEditSheet* sheet = sheet_;
    sheet_ = nullptr;
    sheet->hide();
    sheet->deleteLater();
}

std::optional<QString> PersonalDictionarySection::dictionaryIOError() const {
    return shownMessage(ioError_);
}

std::optional<QString> PersonalDictionarySection::addEntryError() const {
    return shownMessage(addError_);
}

void PersonalDictionarySection::importDictionaryJSON() {
    const auto path = fileChooser_.chooseOpenFile(
        this, FileChoice{QStringLiteral("Import Personal Dictionary"), QString(), kJsonFilter});
    // A cancelled chooser changes nothing, not even an earlier message.
    if (!path) return;
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly)) {
        showMessage(ioError_, QStringLiteral("Import failed: ") + file.errorString());
        return;
    }
    const QByteArray contents = file.readAll();
    const Bytes bytes(contents.begin(), contents.end());
    // Checked before importJSON, so a file of the wrong kind leaves the dictionary untouched.
    if (const auto problem = notADictionary(bytes)) {
        showMessage(ioError_, QStringLiteral("Import failed: ") + *problem);
        return;
    }
    // importJSON reports failure by throwing; its text follows "Import failed: ".
    try {
        store_->importJSON(bytes);
    } catch (const std::exception& error) {
        showMessage(ioError_, QStringLiteral("Import failed: ") + QString::fromUtf8(error.what()));
        return;
    }
    // On success the old message goes and the imported entries are drawn.
    showMessage(ioError_, std::nullopt);
    refreshDictionarySection();
}

void PersonalDictionarySection::exportDictionaryJSON() {
    const auto path = fileChooser_.chooseSaveFile(
        this, FileChoice{QStringLiteral("Export Personal Dictionary"), QStringLiteral("sorvano-personal-dictionary.json"),
                         kJsonFilter});
    if (!path) return;
    try {
        // A throw from either the export or the write is shown in ioError_; a cancelled chooser
        // writes nothing.
        const Bytes bytes = store_->exportJSON();
        writeFileAtomically(path->toStdString(),
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::exception& error) {
        showMessage(ioError_, QStringLiteral("Export failed: ") + QString::fromUtf8(error.what()));
        return;
    }
    // A successful export clears any earlier import or export message.
    showMessage(ioError_, std::nullopt);
}

}  // namespace sorvano
