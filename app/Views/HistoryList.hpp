#pragma once
// The history browser's list: a model over the entries in force and a delegate that paints each row
// (two lines of text over its badges), so thousands of rows cost no widgets.

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <functional>
#include <vector>

#include "History/TranscriptionEntry.hpp"

namespace sorvano {

class HistoryListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    void setEntries(std::vector<TranscriptionEntry> entries);
    const std::vector<TranscriptionEntry>& entries() const { return entries_; }
    /// The row of the entry with that id, or -1.
    int rowOf(const std::string& id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<TranscriptionEntry> entries_;
};

/// The texts of a row's badges, in order: when, the application (if any), words, duration.
struct HistoryBadge {
    QString text;
    QColor tint;
};
std::vector<HistoryBadge> historyRowBadges(const TranscriptionEntry& entry, double now);
/// The detail pane's badges: words, latency, mode, the application (if any).
std::vector<HistoryBadge> historyDetailBadges(const TranscriptionEntry& entry);

class HistoryRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    /// `now` gives the moment the relative dates are counted from (seconds since 1970).
    explicit HistoryRowDelegate(std::function<double()> now, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    /// Where a row of `rect` draws its lines of text, and the capsules of those of its badges that fit.
    struct RowLayout {
        QRect text;
        std::vector<std::pair<HistoryBadge, QRect>> badges;
    };
    RowLayout layoutRow(const QRect& rect, const QFont& font, const TranscriptionEntry& entry) const;

private:
    std::function<double()> now_;
};

}  // namespace sorvano
