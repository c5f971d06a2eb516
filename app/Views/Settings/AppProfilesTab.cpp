/*
 * Builds the App Profiles page: a header with an add button above a scrolling column whose first
 * item is a card with one row per profile read from the profile manager. refreshProfiles throws
 * the whole card away and builds a new one, carrying keyboard focus across by two object names:
 * the row's, which is the profile id, and the control's. The add button and each row's edit button
 * go through present, which opens at most one ProfileEditSheet at a time. The sheet's close
 * callback runs closeSheet, which drops the sheet and rebuilds the rows.
 */
#include "Views/Settings/AppProfilesTab.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Views/FrostSurfaces.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/Settings/ProfileEditSheet.hpp"
#include "Views/Settings/SettingsPageParts.hpp"
#include "Views/QtText.hpp"

namespace sorvano {

AppProfilesTab::AppProfilesTab(std::shared_ptr<AppProfileManager> profileManager,
                               std::shared_ptr<const ApplicationListing> applications, QWidget* parent)
    : FrostContentBackground(parent), profileManager_(std::move(profileManager)), applications_(std::move(applications)) {
    setAccessibleName(QStringLiteral("App Profiles"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    auto* header = new QHBoxLayout;
    header->addWidget(styledLabel(QStringLiteral("App Profiles"), TextStyle::headline, TextTone::primary, this));
    header->addStretch();
    add_ = symbolButton("plus", QStringLiteral("Add Profile"), this);
    connect(add_, &QToolButton::clicked, this, &AppProfilesTab::showAddSheet);
    header->addWidget(add_);
    column->addLayout(header);

    auto* content = new QWidget;
    listLayout_ = new QVBoxLayout(content);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    // The stretch stays last: refreshProfiles inserts each new card at index 0, above it, so the
    // card sits at the top and the free space falls below.
    listLayout_->addStretch();
    column->addWidget(pageScrollArea(content, this), 1);
    refreshProfiles();
}

QList<QWidget*> AppProfilesTab::profileRows() const {
    QList<QWidget*> rows;
    // list_ is null only until the constructor's own refreshProfiles call has built the first
    // card.
    if (!list_) return rows;
    // Only direct children flagged profileRow are counted, so the dividers between rows, and the
    // labels and buttons inside them, are left out.
    for (QWidget* child : list_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (child->property("profileRow").toBool()) rows << child;
    return rows;
}

void AppProfilesTab::refreshProfiles() {
    QString focusedRow, focusedControl;
    // Focus is remembered only when it lies inside the old card. The focused widget's parent is
    // taken as its row because makeRow parents every label and button directly to the row widget.
    if (QWidget* focused = QApplication::focusWidget(); focused && list_ && list_->isAncestorOf(focused)) {
        focusedControl = focused->objectName();
        focusedRow = focused->parentWidget()->objectName();
    }
    if (list_) {
        // The card is hidden at once, but its deletion waits for the event loop. The delete
        // button's handler calls this method, and deleting the card at once would destroy that
        // button while its clicked signal is still running.
        list_->hide();
        list_->deleteLater();
    }
    auto* card = new FrostCard(6);
    list_ = card;
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(6, 0, 6, 0);
    rows->setSpacing(0);
    const auto profiles = profileManager_->allProfiles(true);
    for (size_t i = 0; i < profiles.size(); ++i) {
        // A divider goes only between rows, so three profiles give row, divider, row, divider,
        // row.
        if (i > 0) rows->addWidget(rowDivider(card));
        rows->addWidget(makeRow(profiles[i], card));
    }
    // Index 0 puts the new card above the stretch; the old one stays hidden in the layout until
    // its deferred deletion removes it.
    listLayout_->insertWidget(0, card);
    card->show();
    if (!focusedRow.isEmpty()) {
        // Both lookups go by object name. If the focused row's profile was just deleted, no row
        // carries that id and focus is not restored.
        if (auto* row = list_->findChild<QWidget*>(focusedRow, Qt::FindDirectChildrenOnly))
            if (auto* control = row->findChild<QWidget*>(focusedControl)) control->setFocus(Qt::OtherFocusReason);
    }
}

QWidget* AppProfilesTab::makeRow(const AppProfile& profile, QWidget* parent) {
    auto* row = new QWidget(parent);
    // The profile id as object name is the key refreshProfiles and profileRows use to find this
    // row after a rebuild.
    row->setObjectName(QString::fromStdString(profile.id));
    row->setProperty("profileRow", true);
    const QString name = QString::fromStdString(profile.appName);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);

    auto* info = new QVBoxLayout;
    info->setSpacing(2);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    auto* nameLabel = elidingLabel(name, TextStyle::body, TextTone::primary, row);
    QFont bold = nameLabel->font();
    bold.setBold(true);
    nameLabel->setFont(bold);
    nameLabel->setObjectName(QStringLiteral("name"));
    title->addWidget(nameLabel);
    if (profile.isBuiltIn) {
        auto* badge = styledLabel(QStringLiteral("Built-in"), TextStyle::caption2, TextTone::secondary, row);
        badge->setObjectName(QStringLiteral("built-in"));
        title->addWidget(badge);
    }
    title->addStretch();
    info->addLayout(title);
    auto* bundle = elidingLabel(QString::fromStdString(profile.appBundleIdentifier), TextStyle::caption,
                                TextTone::secondary, row);
    bundle->setObjectName(QStringLiteral("bundle"));
    info->addWidget(bundle);
    auto* tags = new QHBoxLayout;
    tags->setSpacing(8);
    auto* mode = styledLabel(QStringLiteral("Mode: ") + qtext(displayName(profile.formattingMode)), TextStyle::caption2,
                             TextTone::primary, row);
    mode->setObjectName(QStringLiteral("mode"));
    tags->addWidget(mode);
    auto* tone = styledLabel(qtext(displayName(profile.tone)), TextStyle::caption2, TextTone::secondary, row);
    tone->setObjectName(QStringLiteral("tone"));
    tags->addWidget(tone);
    if (profile.prefersMarkdown) {
        auto* markdown = styledLabel(QStringLiteral("Markdown"), TextStyle::caption2, TextTone::secondary, row);
        markdown->setObjectName(QStringLiteral("markdown"));
        tags->addWidget(markdown);
    }
    if (!profile.autoInsert) {
        auto* noInsert = styledLabel(QStringLiteral("No auto-insert"), TextStyle::caption2, TextTone::orange, row);
        noInsert->setObjectName(QStringLiteral("no-auto-insert"));
        tags->addWidget(noInsert);
    }
    tags->addStretch();
    info->addLayout(tags);
    line->addLayout(info, 1);

    auto* edit = symbolButton("pencil", QStringLiteral("Edit profile for ") + name, row);
    edit->setObjectName(QStringLiteral("edit"));
    // The profile is captured by value, so the edit sheet gets the profile as it was when this row
    // was built.
    connect(edit, &QToolButton::clicked, this, [this, profile] { showEditSheet(profile); });
    line->addWidget(edit);
    if (!profile.isBuiltIn) {
        auto* remove = symbolButton("trash", QStringLiteral("Delete profile for ") + name, row);
        remove->setObjectName(QStringLiteral("delete"));
        const std::string id = profile.id;
        // Only the id is captured; removal goes by id and is followed by a full rebuild, which
        // schedules this row's deletion.
        connect(remove, &QToolButton::clicked, this, [this, id] {
            profileManager_->removeProfile(id);
            refreshProfiles();
        });
        line->addWidget(remove);
    } else {
        // The delete button's room is kept, so every row's pencil stands in one column.
        auto* room = new QWidget(row);
        // The placeholder takes the edit button's size hint, and retainSizeWhenHidden makes the
        // layout keep that room even though the widget is never shown.
        room->setFixedSize(edit->sizeHint());
        QSizePolicy keep = room->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        room->setSizePolicy(keep);
        room->hide();
        line->addWidget(room);
    }
    return row;
}

void AppProfilesTab::showAddSheet() { present(std::nullopt); }

void AppProfilesTab::showEditSheet(const AppProfile& profile) { present(profile); }

void AppProfilesTab::present(std::optional<AppProfile> profile) {
    // A second add or edit request while a sheet is open is ignored. Because sheet_ is a QPointer,
    // it turns null on its own if the sheet is destroyed elsewhere, for example by
    // WA_DeleteOnClose.
    if (sheet_) return;
    // The sheet is parented to the top-level window, not to this page.
    sheet_ = new ProfileEditSheet(*profileManager_, std::move(profile), applications_, [this] { closeSheet(); }, window());
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->open();
}

void AppProfilesTab::closeSheet() {
    if (!sheet_) return;
    ProfileEditSheet* sheet = sheet_;
    // sheet_ is cleared before anything else, so a repeated call returns at the guard and present
    // may open a new sheet.
    sheet_ = nullptr;
    sheet->hide();
    sheet->deleteLater();
    // The sheet stores before it asks to be closed, so the list shows what it saved.
    refreshProfiles();
}

}  // namespace sorvano
