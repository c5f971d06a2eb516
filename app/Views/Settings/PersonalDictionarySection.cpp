#include "Views/Settings/PersonalDictionarySection.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include "Shared/Files.hpp"
#include "Shared/Identifiers.hpp"
#include "Views/FileChooser.hpp"
#include "Views/FrostIcons.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/Settings/DictionaryEntryEditSheet.hpp"
#include "Views/Settings/SettingsEditors.hpp"
#include "Views/Settings/SettingsPageParts.hpp"

namespace sorvano {
namespace {

const QString kJsonFilter = QStringLiteral("JSON (*.json)");

QString text(std::string_view value) { return QString::fromUtf8(value.data(), qsizetype(value.size())); }

// A JSON object holding none of the dictionary's keys is some other document (a settings export, say):
// importing it would silently empty the dictionary.
std::optional<QString> notADictionary(const Bytes& bytes) {
    const auto document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    for (const char* key : {"entries", "corrections", "alwaysCapitalize", "substringCorrections"})
        if (document.contains(key)) return std::nullopt;
    return QStringLiteral("no dictionary entries in file");
}

}  // namespace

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
    listLayout_ = new QVBoxLayout;
    listLayout_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(listLayout_);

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
        button->setAutoDefault(false);
        actions->addWidget(button);
    }
    actions->addStretch();
    form->addLayout(actions);
    column->addLayout(form);

    ioError_ = styledLabel(QString(), TextStyle::caption, TextTone::red, this);
    ioError_->setWordWrap(true);
    ioError_->hide();
    column->addWidget(ioError_);

    resetAddForm();
    connect(newOriginal_, &QLineEdit::textChanged, this, &PersonalDictionarySection::updateAddEnabled);
    connect(newReplacement_, &QLineEdit::textChanged, this, &PersonalDictionarySection::updateAddEnabled);
    // Return in either field adds, as the button would.
    connect(newOriginal_, &QLineEdit::returnPressed, this, &PersonalDictionarySection::addEntry);
    connect(newReplacement_, &QLineEdit::returnPressed, this, &PersonalDictionarySection::addEntry);
    connect(add_, &QPushButton::clicked, this, &PersonalDictionarySection::addEntry);
    connect(import_, &QPushButton::clicked, this, &PersonalDictionarySection::importDictionaryJSON);
    connect(export_, &QPushButton::clicked, this, &PersonalDictionarySection::exportDictionaryJSON);
    updateAddEnabled();
    refreshDictionarySection();
}

void PersonalDictionarySection::refreshDictionarySection() {
    const auto entries = store_->allEntries();
    // The control that had the keyboard focus gets it back in its entry's new row.
    QString focusedRow, focusedControl;
    if (QWidget* focused = QApplication::focusWidget(); focused && list_ && list_->isAncestorOf(focused)) {
        focusedControl = focused->objectName();
        focusedRow = focused->parentWidget()->objectName();
    }
    // A new list replaces the old one whole, so no row outlives the entry it showed.
    if (list_) {
        list_->hide();
        list_->deleteLater();
        list_ = nullptr;
    }
    empty_->setVisible(entries.empty());
    if (entries.empty()) return;
    list_ = new QWidget(this);
    list_->setObjectName(QStringLiteral("dictionary-list"));
    auto* rows = new QVBoxLayout(list_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    for (const auto& entry : entries) rows->addWidget(makeRow(entry));
    listLayout_->addWidget(list_);
    list_->show();
    if (!focusedRow.isEmpty()) {
        if (auto* row = list_->findChild<QWidget*>(focusedRow, Qt::FindDirectChildrenOnly))
            if (auto* control = row->findChild<QWidget*>(focusedControl)) control->setFocus(Qt::OtherFocusReason);
    }
}

QList<QWidget*> PersonalDictionarySection::entryRows() const {
    if (!list_) return {};
    return list_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
}

QWidget* PersonalDictionarySection::makeRow(const PersonalDictionaryEntry& entry) {
    auto* row = new QWidget(list_);
    row->setObjectName(QString::fromStdString(entry.id));
    const QString original = QString::fromStdString(entry.original);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);

    auto* toggle = new QCheckBox(row);
    toggle->setChecked(entry.isEnabled);
    toggle->setToolTip(QStringLiteral("Enable or disable without deleting"));
    toggle->setAccessibleName(QStringLiteral("Enable dictionary entry for ") + original);
    toggle->setObjectName(QStringLiteral("enabled"));
    const std::string id = entry.id;
    connect(toggle, &QCheckBox::toggled, this, [this, id](bool on) {
        store_->setEntryEnabled(id, on);
        refreshDictionarySection();
    });
    line->addWidget(toggle);

    const QFont mono = FrostFont::monospaced(FrostFont::caption(font()));
    auto* from = new ElidingLabel(original, row);
    from->setFont(mono);
    line->addWidget(from);
    auto* arrow = new QLabel(row);
    const int arrowSize = QFontMetrics(FrostFont::caption2(font())).height();
    arrow->setPixmap(tintedIcon("arrow.right", arrowSize, SystemColor::secondaryText(palette()), devicePixelRatioF()));
    line->addWidget(arrow);
    auto* to = new ElidingLabel(QString::fromStdString(entry.replacement), row);
    to->setFont(mono);
    line->addWidget(to);
    line->addStretch(1);
    line->addWidget(styledLabel(text(displayName(entry.category)), TextStyle::caption2, TextTone::secondary, row));
    line->addWidget(styledLabel(text(displayName(entry.matchType)), TextStyle::caption2, TextTone::secondary, row));

    auto* edit = symbolButton("pencil", QStringLiteral("Edit dictionary entry for ") + original, row);
    edit->setObjectName(QStringLiteral("edit"));
    connect(edit, &QToolButton::clicked, this, [this, entry] { editEntry(entry); });
    line->addWidget(edit);
    auto* remove = symbolButton("trash", QStringLiteral("Delete dictionary entry for ") + original, row);
    remove->setObjectName(QStringLiteral("delete"));
    connect(remove, &QToolButton::clicked, this, [this, id] {
        store_->removeEntry(id);
        refreshDictionarySection();
    });
    line->addWidget(remove);
    return row;
}

void PersonalDictionarySection::updateAddEnabled() {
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
    if (original.isEmpty() || replacement.isEmpty()) return;
    PersonalDictionaryEntry entry;
    entry.id = makeUUID();
    entry.original = original.toStdString();
    entry.replacement = replacement.toStdString();
    entry.category = PersonalDictionaryCategory(newCategory_->currentData().toInt());
    entry.isEnabled = newEnabled_->isChecked();
    entry.matchType = PersonalDictionaryMatchType(newMatch_->currentData().toInt());
    store_->upsertEntry(entry);
    resetAddForm();
    refreshDictionarySection();
}

void PersonalDictionarySection::editEntry(const PersonalDictionaryEntry& entry) {
    if (sheet_) return;
    sheet_ = new DictionaryEntryEditSheet(
        entry,
        [this](const PersonalDictionaryEntry& edited) {
            store_->upsertEntry(edited);
            refreshDictionarySection();
            closeSheet();
        },
        [this] { closeSheet(); }, window());
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->open();
}

void PersonalDictionarySection::closeSheet() {
    if (!sheet_) return;
    DictionaryEntryEditSheet* sheet = sheet_;
    sheet_ = nullptr;
    sheet->hide();
    sheet->deleteLater();
}

std::optional<QString> PersonalDictionarySection::dictionaryIOError() const {
    if (ioError_->isHidden()) return std::nullopt;
    return ioError_->text();
}

void PersonalDictionarySection::setIOError(const std::optional<QString>& message) {
    ioError_->setText(message.value_or(QString()));
    ioError_->setVisible(message.has_value());
}

void PersonalDictionarySection::importDictionaryJSON() {
    const auto path = fileChooser_.chooseOpenFile(
        this, FileChoice{QStringLiteral("Import Personal Dictionary"), QString(), kJsonFilter});
    if (!path) return;
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly)) {
        setIOError(QStringLiteral("Import failed: ") + file.errorString());
        return;
    }
    const QByteArray contents = file.readAll();
    const Bytes bytes(contents.begin(), contents.end());
    if (const auto problem = notADictionary(bytes)) {
        setIOError(QStringLiteral("Import failed: ") + *problem);
        return;
    }
    try {
        store_->importJSON(bytes);
    } catch (const std::exception& error) {
        setIOError(QStringLiteral("Import failed: ") + QString::fromUtf8(error.what()));
        return;
    }
    setIOError(std::nullopt);
    refreshDictionarySection();
}

void PersonalDictionarySection::exportDictionaryJSON() {
    const auto path = fileChooser_.chooseSaveFile(
        this, FileChoice{QStringLiteral("Export Personal Dictionary"), QStringLiteral("sorvano-personal-dictionary.json"),
                         kJsonFilter});
    if (!path) return;
    try {
        const Bytes bytes = store_->exportJSON();
        writeFileAtomically(path->toStdString(),
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::exception& error) {
        setIOError(QStringLiteral("Export failed: ") + QString::fromUtf8(error.what()));
        return;
    }
    setIOError(std::nullopt);
}

}  // namespace sorvano
