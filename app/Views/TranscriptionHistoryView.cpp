/*
 * Shows the transcription history as a searchable list beside a detail pane, with copy, delete,
 * export and clear-all commands. Search text passes through a single-shot timer before
 * refreshFilteredEntries asks the store for matches and loads them into the list model. The same
 * refresh runs, queued, whenever the store announces a change. The selection is kept as an entry
 * id, not a row, so it survives a refresh while that entry is still listed; selecting_ marks the
 * view's own selection changes so the selection handler leaves the id alone. showDetail rebuilds
 * the pane from that id each time. Deletes and clears go straight to the store, and the store's
 * change signal then refreshes the list.
 */
#include "Views/TranscriptionHistoryView.hpp"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "History/TranscriptionHistoryStore.hpp"
#include "Shared/Files.hpp"
#include "Shared/Logger.hpp"
#include "Views/FileChooser.hpp"
#include "Views/FrostIcons.hpp"
#include "Views/FrostStyle.hpp"
#include "Views/FrostSurfaces.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/HistoryList.hpp"

namespace sorvano {
namespace {

// The object name is built from the symbol, for example "icon-snowflake", so two icons with the
// same symbol share a name.
QLabel* iconLabel(const char* symbol, int size, FrostInk ink, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("icon-%1").arg(QLatin1String(symbol)));
    setInk(label, ink, FrostContrast::graphic);
    setInkedSymbol(label, symbol, size);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QWidget* hairline(QWidget* parent) { return new FrostHairline(Qt::Horizontal, parent); }

/// The list and the details apart by a hairline down the middle of the splitter's handle.
class HairlineSplitter final : public QSplitter {
public:
    using QSplitter::QSplitter;

protected:
    // Each handle draws a 1-px line through its middle: a vertical line for a horizontal splitter,
    // a horizontal line otherwise. The appearance is read at every paint, so a switch between dark
    // and light is followed.
    QSplitterHandle* createHandle() override {
        class Handle final : public QSplitterHandle {
        public:
            using QSplitterHandle::QSplitterHandle;

        protected:
            void paintEvent(QPaintEvent*) override {
                QPainter painter(this);
                const QColor line = FrostHairline::colour(isDarkAppearance(this));
                if (orientation() == Qt::Horizontal)
                    painter.fillRect(QRect(width() / 2, 0, 1, height()), line);
                else
                    painter.fillRect(QRect(0, height() / 2, width(), 1), line);
            }
        };
        return new Handle(orientation(), this);
    }
};

// The icon is as tall as a line of the button's font. The accessible name is the visible text.
// Auto-raise keeps the button flat until the pointer is over it.
QToolButton* commandButton(const QString& text, const char* symbol, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(text);
    button->setAccessibleName(text);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    const int size = QFontMetrics(button->font()).height();
    button->setIconSize(QSize(size, size));
    setInk(button, FrostInk::accent);
    setInkedSymbol(button, symbol, size);
    return button;
}

// Any fraction of a second is dropped; fromSecsSinceEpoch gives local time.
QDateTime localTime(double timestamp) { return QDateTime::fromSecsSinceEpoch(qint64(timestamp)); }

}  // namespace

// Without a `now` function, the current wall-clock time in whole seconds is used. The same
// function is handed to the row delegate.
TranscriptionHistoryView::TranscriptionHistoryView(TranscriptionHistoryStore& store, FileChooser& fileChooser,
                                                   std::function<double()> now, QWidget* parent)
    : QWidget(parent),
      store_(store),
      fileChooser_(fileChooser),
      now_(now ? std::move(now) : [] { return double(QDateTime::currentSecsSinceEpoch()); }),
      model_(new HistoryListModel(this)) {
    setObjectName(QStringLiteral("TranscriptionHistoryView"));
    // Each keystroke restarts the timer. Only after searchDelayMs with no typing does the pending
    // text become the searched text and the list refresh.
    debounceTimer_ = new QTimer(this);
    debounceTimer_->setObjectName(QStringLiteral("searchDebounce"));
    debounceTimer_->setSingleShot(true);
    debounceTimer_->setInterval(searchDelayMs);
    connect(debounceTimer_, &QTimer::timeout, this, [this] {
        debouncedSearchText_ = pendingSearchText_;
        refreshFilteredEntries();
    });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* page = new FrostContentBackground(this);
    column->addWidget(page);
    auto* pageColumn = new QVBoxLayout(page);
    pageColumn->setContentsMargins(0, 0, 0, 0);
    pageColumn->setSpacing(0);

    // The commands act on the whole history, whatever the search shows.
    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(8, 6, 8, 6);
    toolbar->addStretch(1);
    exportButton_ = commandButton(tr("Export"), "square.and.arrow.up", page);
    exportButton_->setObjectName(QStringLiteral("export"));
    clearButton_ = commandButton(tr("Clear All"), "trash", page);
    clearButton_->setObjectName(QStringLiteral("clearAll"));
    // Both commands take the whole history, whatever the search shows.
    connect(exportButton_, &QToolButton::clicked, this, &TranscriptionHistoryView::exportHistory);
    connect(clearButton_, &QToolButton::clicked, this, &TranscriptionHistoryView::askToClearAll);
    toolbar->addWidget(exportButton_);
    toolbar->addWidget(clearButton_);
    pageColumn->addLayout(toolbar);
    pageColumn->addWidget(hairline(page));

    // Each column has a minimum width of 250 and cannot collapse. The list has stretch factor 0,
    // so extra width goes to the details.
    auto* splitter = new HairlineSplitter(Qt::Horizontal, page);
    splitter->setObjectName(QStringLiteral("splitter"));
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(buildListColumn());
    splitter->addWidget(buildDetailColumn());
    splitter->setSizes({300, 350});
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    pageColumn->addWidget(splitter, 1);

    // The store announces inside its own update; the refresh runs once that update is over.
    connect(&store_, &TranscriptionHistoryStore::entriesChanged, this, &TranscriptionHistoryView::refreshFilteredEntries,
            Qt::QueuedConnection);
    // The first fill, so the stacks and the command buttons reflect the store before any change is
    // announced.
    refreshFilteredEntries();
}

TranscriptionHistoryView::~TranscriptionHistoryView() = default;

QWidget* TranscriptionHistoryView::buildListColumn() {
    auto* listColumn = new QWidget;
    listColumn->setObjectName(QStringLiteral("listColumn"));
    listColumn->setMinimumWidth(250);
    auto* layout = new QVBoxLayout(listColumn);
    layout->setContentsMargins(8, 8, 0, 0);
    layout->setSpacing(0);

    auto* searchRow = new FrostGlass(listColumn);
    searchRow->setObjectName(QStringLiteral("searchRow"));
    auto* row = new QHBoxLayout(searchRow);
    row->setContentsMargins(8, 8, 8, 8);
    const int iconSize = QFontMetrics(font()).height();
    row->addWidget(iconLabel("magnifyingglass", iconSize, FrostInk::accent, searchRow));
    search_ = new QLineEdit(searchRow);
    search_->setObjectName(QStringLiteral("search"));
    search_->setFrame(false);
    search_->setPlaceholderText(tr("Search transcriptions..."));
    search_->setAccessibleName(tr("Search transcriptions"));
    search_->setAttribute(Qt::WA_MacShowFocusRect, false);
    // A transparent base lets the glass row show through the field, which also has no frame.
    QPalette transparent = search_->palette();
    transparent.setColor(QPalette::Base, Qt::transparent);
    search_->setPalette(transparent);
    row->addWidget(search_, 1);
    // textChanged also fires when the text is set from code, so that goes through the same delay.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        pendingSearchText_ = text;
        debounceTimer_->start();
    });
    layout->addWidget(searchRow);
    layout->addSpacing(8);
    layout->addWidget(hairline(listColumn));

    // The order of addWidget below makes index 0 the empty state and index 1 the list;
    // refreshFilteredEntries relies on these indices.
    listStack_ = new QStackedWidget(listColumn);
    auto* empty = new QWidget(listStack_);
    empty->setObjectName(QStringLiteral("emptyState"));
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setSpacing(10);
    emptyLayout->addStretch(1);
    emptyLayout->addWidget(iconLabel("snowflake", 40, FrostInk::mid, empty));
    emptyTitle_ = new QLabel(empty);
    emptyTitle_->setObjectName(QStringLiteral("emptyTitle"));
    emptyTitle_->setFont(FrostFont::headline(font()));
    emptyTitle_->setAlignment(Qt::AlignCenter);
    setInk(emptyTitle_, FrostInk::deep);
    emptyCaption_ = new QLabel(tr("Start dictating to see your history here"), empty);
    emptyCaption_->setObjectName(QStringLiteral("emptyCaption"));
    emptyCaption_->setFont(FrostFont::caption(font()));
    emptyCaption_->setAlignment(Qt::AlignCenter);
    emptyCaption_->setWordWrap(true);
    setInk(emptyCaption_, FrostInk::mid);
    emptyLayout->addWidget(emptyTitle_);
    emptyLayout->addWidget(emptyCaption_);
    emptyLayout->addStretch(1);

    list_ = new QListView(listStack_);
    list_->setObjectName(QStringLiteral("entries"));
    list_->setAccessibleName(tr("Transcriptions"));
    list_->setModel(model_);
    list_->setItemDelegate(new HistoryRowDelegate(now_, list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setUniformItemSizes(true);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The row under the pointer for a right click, the current row for the Menu key.
    list_->installEventFilter(this);
    list_->viewport()->installEventFilter(this);
    // Single selection means at most one row is selected. Changes made by the view itself, with
    // selecting_ set, leave the stored id untouched.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (selecting_) return;
        const QModelIndexList rows = list_->selectionModel()->selectedRows();
        if (rows.isEmpty()) {
            selectedEntryId_.reset();
        } else {
            selectedEntryId_ = model_->entries()[size_t(rows.first().row())].id;
        }
        showDetail();
    });
    listStack_->addWidget(empty);
    listStack_->addWidget(list_);
    layout->addWidget(listStack_, 1);
    return listColumn;
}

QWidget* TranscriptionHistoryView::buildDetailColumn() {
    auto* detailColumn = new QWidget;
    detailColumn->setObjectName(QStringLiteral("detailColumn"));
    detailColumn->setMinimumWidth(250);
    auto* layout = new QVBoxLayout(detailColumn);
    layout->setContentsMargins(0, 0, 0, 0);
    // The placeholder is index 0 and the scrolling detail is index 1, as showDetail expects.
    detailStack_ = new QStackedWidget(detailColumn);
    layout->addWidget(detailStack_);

    auto* placeholder = new QWidget(detailStack_);
    placeholder->setObjectName(QStringLiteral("placeholder"));
    auto* placeholderLayout = new QVBoxLayout(placeholder);
    placeholderLayout->setSpacing(10);
    placeholderLayout->addStretch(1);
    placeholderLayout->addWidget(iconLabel("snowflake", 32, FrostInk::mid, placeholder));
    auto* hint = new QLabel(tr("Select a transcription to view details"), placeholder);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    setInk(hint, FrostInk::deep);
    placeholderLayout->addWidget(hint);
    placeholderLayout->addStretch(1);

    auto* scroll = new QScrollArea(detailStack_);
    scroll->setObjectName(QStringLiteral("detail"));
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* pane = new QWidget(scroll);
    auto* paneLayout = new QVBoxLayout(pane);
    paneLayout->setContentsMargins(16, 16, 16, 16);
    paneLayout->setSpacing(12);
    auto* header = new QHBoxLayout;
    const QFont caption = FrostFont::caption(font());
    detailDate_ = new QLabel(pane);
    detailDate_->setObjectName(QStringLiteral("detailDate"));
    detailTime_ = new QLabel(pane);
    detailTime_->setObjectName(QStringLiteral("detailTime"));
    for (QLabel* label : {detailDate_, detailTime_}) {
        label->setFont(caption);
        setInk(label, FrostInk::secondary);
        header->addWidget(label);
    }
    header->addStretch(1);
    auto* copyButton = commandButton(tr("Copy"), "doc.on.doc", pane);
    copyButton->setObjectName(QStringLiteral("copy"));
    copyButton->setFont(caption);
    // The row is looked up by id at the moment of the click, because the model may have been
    // refreshed since the pane was filled. If the entry is no longer listed, the click does
    // nothing.
    connect(copyButton, &QToolButton::clicked, this, [this] {
        const int row = selectedEntryId_ ? model_->rowOf(*selectedEntryId_) : -1;
        if (row >= 0) copy(model_->entries()[size_t(row)]);
    });
    header->addWidget(copyButton);
    paneLayout->addLayout(header);
    detailText_ = new QLabel(pane);
    detailText_->setObjectName(QStringLiteral("detailText"));
    detailText_->setTextFormat(Qt::PlainText);
    detailText_->setWordWrap(true);
    // Strong focus together with keyboard selection lets keyboard users reach the text and select
    // it too.
    detailText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    detailText_->setFocusPolicy(Qt::StrongFocus);
    detailText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    paneLayout->addWidget(detailText_);
    paneLayout->addWidget(hairline(pane));
    detailBadges_ = new QWidget(pane);
    detailBadges_->setObjectName(QStringLiteral("detailBadges"));
    auto* badgeRow = new QHBoxLayout(detailBadges_);
    badgeRow->setContentsMargins(0, 0, 0, 0);
    badgeRow->setSpacing(6);
    paneLayout->addWidget(detailBadges_);
    paneLayout->addStretch(1);
    scroll->setWidget(pane);

    detailStack_->addWidget(placeholder);
    detailStack_->addWidget(scroll);
    return detailColumn;
}

// Both the list and its viewport are filtered. A position reported on the list is mapped into
// viewport coordinates. A mouse request uses the row under the pointer; a keyboard request uses
// the current row and places the menu at that row's centre. Every context-menu event on the list
// is consumed, even over an empty area, so no other menu opens. All other events pass to the base
// class.
bool TranscriptionHistoryView::eventFilter(QObject* watched, QEvent* event) {
    const bool onList = watched == list_ || watched == list_->viewport();
    if (!onList || event->type() != QEvent::ContextMenu) return QWidget::eventFilter(watched, event);
    auto* request = static_cast<QContextMenuEvent*>(event);
    const QPoint inViewport =
        watched == list_ ? list_->viewport()->mapFrom(list_, request->pos()) : request->pos();
    const bool byMouse = request->reason() == QContextMenuEvent::Mouse;
    const QModelIndex index = byMouse ? list_->indexAt(inViewport) : list_->currentIndex();
    if (QMenu* menu = index.isValid() ? openEntryMenu(index.row()) : nullptr) {
        const QPoint at = byMouse ? inViewport : list_->visualRect(index).center();
        menu->popup(list_->viewport()->mapToGlobal(at));
    }
    return true;
}

// The entries exactly as the list shows them, in the same order as its rows.
const std::vector<TranscriptionEntry>& TranscriptionHistoryView::filteredEntries() const { return model_->entries(); }

// searchCount_ counts each refresh. The selection is restored with selecting_ set, so moving the
// current index does not rewrite the stored id.
void TranscriptionHistoryView::refreshFilteredEntries() {
    ++searchCount_;
    model_->setEntries(store_.search(debouncedSearchText_.toStdString()));
    // A selection that is no longer listed is dropped for good, never restored by a later search.
    if (selectedEntryId_ && model_->rowOf(*selectedEntryId_) < 0) selectedEntryId_.reset();
    selecting_ = true;
    if (selectedEntryId_) list_->setCurrentIndex(model_->index(model_->rowOf(*selectedEntryId_)));
    selecting_ = false;

    const bool empty = model_->entries().empty();
    listStack_->setCurrentIndex(empty ? 0 : 1);
    // While a search is active, the caption about starting to dictate is hidden, because the
    // history itself may not be empty.
    const bool searching = !debouncedSearchText_.isEmpty();
    emptyTitle_->setText(searching ? tr("No matches found") : tr("No transcriptions yet"));
    emptyCaption_->setVisible(!searching);
    // The buttons follow the store's full history, not the filtered list, so a search with no
    // matches still allows export and clearing.
    const bool hasHistory = !store_.entries().empty();
    exportButton_->setEnabled(hasHistory);
    clearButton_->setEnabled(hasHistory);
    showDetail();
}

// Only the current index is moved here; the stored id follows through the selection handler. An
// unknown or absent id clears both the selection and the current index.
void TranscriptionHistoryView::selectEntry(const std::optional<std::string>& id) {
    const int row = id ? model_->rowOf(*id) : -1;
    if (row < 0) {
        list_->selectionModel()->clearSelection();
        list_->setCurrentIndex({});
    } else {
        list_->setCurrentIndex(model_->index(row));
    }
}

// The date uses the locale's long format and the time its short format.
void TranscriptionHistoryView::showDetail() {
    const int row = selectedEntryId_ ? model_->rowOf(*selectedEntryId_) : -1;
    if (row < 0) {
        detailStack_->setCurrentIndex(0);
        return;
    }
    const TranscriptionEntry& entry = model_->entries()[size_t(row)];
    const QDateTime when = localTime(entry.timestamp);
    const QLocale locale;
    detailDate_->setText(locale.toString(when.date(), QLocale::LongFormat));
    detailTime_->setText(locale.toString(when.time(), QLocale::ShortFormat));
    detailText_->setText(QString::fromStdString(entry.text));
    // Old badges are deleted, then every remaining layout item, including the previous call's
    // stretch, is removed, so each call starts with an empty row. The new stretch comes after the
    // badges to keep them at the leading edge.
    for (auto* old : detailBadges_->findChildren<FrostBadge*>()) delete old;
    auto* badgeRow = static_cast<QHBoxLayout*>(detailBadges_->layout());
    while (QLayoutItem* item = badgeRow->takeAt(0)) delete item;
    for (const HistoryBadge& badge : historyDetailBadges(entry)) {
        auto* shown = new FrostBadge(badge.text, badge.tint, detailBadges_);
        badgeRow->addWidget(shown);
        // A widget added to a parent that is already visible stays hidden until it is shown.
        shown->show();
    }
    badgeRow->addStretch(1);
    detailStack_->setCurrentIndex(1);
}

// A row out of range returns null, and the caller then shows no menu. The entry is copied, so Copy
// and Delete still act on it if the list is refreshed while the menu is open. Icons take the
// window text colour at the moment the menu is created.
QMenu* TranscriptionHistoryView::openEntryMenu(int row) {
    if (row < 0 || row >= int(model_->entries().size())) return nullptr;
    const TranscriptionEntry entry = model_->entries()[size_t(row)];
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("entryMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QColor text = palette().color(QPalette::WindowText);
    connect(menu->addAction(QIcon(tintedIcon("doc.on.doc", 16, text)), tr("Copy")), &QAction::triggered, this,
            [this, entry] { copy(entry); });
    menu->addSeparator();
    connect(menu->addAction(QIcon(tintedIcon("trash", 16, text)), tr("Delete")), &QAction::triggered, this,
            [this, id = entry.id] { remove(id); });
    return menu;
}

void TranscriptionHistoryView::copy(const TranscriptionEntry& entry) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(entry.text));
}

// The selection is cleared and the placeholder shown before the store deletes the entry. The
// store's queued change signal then refreshes the list.
void TranscriptionHistoryView::remove(const std::string& id) {
    if (selectedEntryId_ == id) {
        selectedEntryId_.reset();
        selecting_ = true;
        list_->selectionModel()->clearSelection();
        selecting_ = false;
        showDetail();
    }
    store_.deleteEntry(id);
}

// While clearConfirmation_ still refers to an earlier box, a second click does nothing. Cancel is
// both the default and the escape button, so neither Enter nor Escape clears anything. Only the
// destructive button calls clearAll. open() shows the box without blocking.
void TranscriptionHistoryView::askToClearAll() {
    if (clearConfirmation_) return;
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Sorvano"), tr("Clear all transcription history?"),
                                QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("clearConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* clear = box->addButton(tr("Clear All"), QMessageBox::DestructiveRole);
    clear->setObjectName(QStringLiteral("confirmClearAll"));
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    cancel->setText(tr("Cancel"));
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    connect(box, &QMessageBox::buttonClicked, this, [this, clear](QAbstractButton* button) {
        if (button != clear) return;
        store_.clearAll();
        selectedEntryId_.reset();
        showDetail();
    });
    clearConfirmation_ = box;
    box->open();
}

// A cancelled or empty choice does nothing. Any std::exception thrown while exporting or writing
// is logged and shown in a non-blocking alert; a successful export shows nothing.
void TranscriptionHistoryView::exportHistory() {
    const std::optional<QString> path = fileChooser_.chooseSaveFile(
        this, {tr("Export History"), QStringLiteral("transcription-history.json"), tr("JSON (*.json)")});
    if (!path || path->isEmpty()) return;
    QString failure;
    try {
        // Written beside the target and renamed over it: a failure leaves an earlier export whole. The
        // dictations stay the user's alone, as in the history file.
        writeFileAtomically(path->toStdString(), store_.exportJSON(), std::filesystem::perms(0600));
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (failure.isEmpty()) return;
    Log::error("History", "Export failed: " + failure.toStdString());
    auto* alert = new QMessageBox(QMessageBox::Critical, tr("Error"), tr("Export failed: %1").arg(failure),
                                  QMessageBox::Ok, this);
    alert->setObjectName(QStringLiteral("exportError"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    exportError_ = alert;
    alert->open();
}

}  // namespace sorvano
