#pragma once
// The history browser of the control window's History tab: a searchable list of past dictations on
// the left, the chosen one's details on the right, and Export and Clear All above. It reads the
// history only through the store's search and changes it only through the store's operations.

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "History/TranscriptionEntry.hpp"

class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QScrollArea;
class QStackedWidget;
class QTimer;
class QToolButton;

namespace sorvano {

class FileChooser;
class HistoryListModel;
class TranscriptionHistoryStore;

class TranscriptionHistoryView : public QWidget {
    Q_OBJECT
public:
    static constexpr int searchDelayMs = 200;

    /// `now` gives the moment relative dates count from (seconds since 1970); the wall clock when empty.
    TranscriptionHistoryView(TranscriptionHistoryStore& store, FileChooser& fileChooser,
                             std::function<double()> now = {}, QWidget* parent = nullptr);
    ~TranscriptionHistoryView() override;

    /// What the list shows: the store's search for the query in force.
    const std::vector<TranscriptionEntry>& filteredEntries() const;
    const QString& debouncedSearchText() const { return debouncedSearchText_; }
    const std::optional<std::string>& selectedEntryId() const { return selectedEntryId_; }
    /// Selects the entry in the list (none clears the selection).
    void selectEntry(const std::optional<std::string>& id);
    /// How many searches the view has run.
    int searchCount() const { return searchCount_; }

    /// The row's menu (Copy, Delete), opened as the right click or the Menu key opens it.
    QMenu* openEntryMenu(int row);
    void exportHistory();
    /// Asks "Clear all transcription history?"; the answer arrives later.
    void askToClearAll();

    QMessageBox* clearConfirmation() const { return clearConfirmation_; }
    QMessageBox* exportError() const { return exportError_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refreshFilteredEntries();
    void showDetail();
    void copy(const TranscriptionEntry& entry);
    void remove(const std::string& id);
    QWidget* buildListColumn();
    QWidget* buildDetailColumn();

    TranscriptionHistoryStore& store_;
    FileChooser& fileChooser_;
    std::function<double()> now_;
    HistoryListModel* model_;
    QString debouncedSearchText_;
    QString pendingSearchText_;
    std::optional<std::string> selectedEntryId_;
    int searchCount_ = 0;
    bool selecting_ = false;

    QTimer* debounceTimer_ = nullptr;
    QLineEdit* search_ = nullptr;
    QStackedWidget* listStack_ = nullptr;
    QListView* list_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyCaption_ = nullptr;
    QStackedWidget* detailStack_ = nullptr;
    QLabel* detailDate_ = nullptr;
    QLabel* detailTime_ = nullptr;
    QLabel* detailText_ = nullptr;
    QWidget* detailBadges_ = nullptr;
    QToolButton* exportButton_ = nullptr;
    QToolButton* clearButton_ = nullptr;
    QPointer<QMessageBox> clearConfirmation_;
    QPointer<QMessageBox> exportError_;
};

}  // namespace sorvano
