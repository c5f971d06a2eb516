/*
 * Keeps the history entries in a flat list model and paints each row through a delegate: a rounded
 * selection or hover fill, up to two lines of the entry's text with newlines flattened, then a row
 * of tinted badges. layoutRow places the text block and the badges, which historyRowBadges builds,
 * from left to right and stops at the first badge that would overflow. The row height in sizeHint
 * is computed from the same constants and fonts as layoutRow, so a change to one needs the
 * matching change in the other. The injected clock is read at every layout, so relative dates are
 * current each time a row is painted.
 */
#include "Views/HistoryList.hpp"

#include <QPainter>
#include <algorithm>

#include "Views/ClampedLabel.hpp"
#include "Views/FrostPaint.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/RelativeDate.hpp"

namespace sorvano {
namespace {

// Row padding is above and below the content (plus one extra pixel at the top in layoutRow); side
// padding is left and right; the line gap separates the text from the badges and the badge gap
// separates the badges.
constexpr int kRowPadding = 4;
constexpr int kSidePadding = 8;
constexpr int kLineGap = 6;
constexpr int kBadgeGap = 4;
constexpr int kTextLines = 2;

// The same colour is used to paint the row and to judge its badge text, so the two agree.
QColor selectionFill(bool selected) { return withOpacity(frostAccent(), selected ? 0.28 : 0.10); }

// The row's and the detail pane's badge alike.
HistoryBadge wordsBadge(const TranscriptionEntry& entry) {
    // Shared, so the row and the detail pane show the same word count in the same tint.
    return {QString::fromStdString(wordCountText(entry.wordCount)), frostMid()};
}

}  // namespace

// A full reset, so attached views drop their rows and selection and re-query everything.
void HistoryListModel::setEntries(std::vector<TranscriptionEntry> entries) {
    beginResetModel();
    entries_ = std::move(entries);
    endResetModel();
}

// Linear search for the first entry with the id; returns -1 when none has it.
int HistoryListModel::rowOf(const std::string& id) const {
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.id == id; });
    return found == entries_.end() ? -1 : int(found - entries_.begin());
}

// Flat list: a valid parent has no children.
int HistoryListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(entries_.size()); }

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(entries_.size())) return {};
    const TranscriptionEntry& entry = entries_[size_t(index.row())];
    switch (role) {
        // The display, accessibility and tooltip roles all give the full text; UserRole gives the
        // id.
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
        case Qt::ToolTipRole: return QString::fromStdString(entry.text);
        case Qt::UserRole: return QString::fromStdString(entry.id);
        default: return {};
    }
}

std::vector<HistoryBadge> historyRowBadges(const TranscriptionEntry& entry, double now) {
    std::vector<HistoryBadge> badges{{relativeDateText(entry.timestamp, now), frostAccent()}};
    if (entry.appName) badges.push_back({QString::fromStdString(*entry.appName), frostProcessing()});
    badges.push_back(wordsBadge(entry));
    badges.push_back({QString::asprintf("%.0fms", entry.durationSeconds * 1000), frostDeep()});
    return badges;
}

// A different order from the row: no date, the formatting mode is added, and the app name comes
// last.
std::vector<HistoryBadge> historyDetailBadges(const TranscriptionEntry& entry) {
    std::vector<HistoryBadge> badges{
        wordsBadge(entry),
        {QString::asprintf("%.0fms latency", entry.durationSeconds * 1000), frostDeep()},
        {QString::fromUtf8(displayName(entry.formattingMode).data(), qsizetype(displayName(entry.formattingMode).size())),
         frostAccent()},
    };
    if (entry.appName) badges.push_back({QString::fromStdString(*entry.appName), frostProcessing()});
    return badges;
}

// The clock is stored and called at each layout, not once.
HistoryRowDelegate::HistoryRowDelegate(std::function<double()> now, QObject* parent)
    : QStyledItemDelegate(parent), now_(std::move(now)) {}

// Mirrors layoutRow: e.g. line spacing 17 and a capsule font 12 high give 8 + 2 + 34 + 6 + 12 + 4
// = 66 px, whatever the text's actual line count.
QSize HistoryRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    const QFontMetrics text(option.font);
    const QFontMetrics badge(FrostFont::capsule(option.font));
    return {option.rect.width(), 2 * kRowPadding + 2 + kTextLines * text.lineSpacing() + kLineGap + badge.height() + 4};
}

void HistoryRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // Paints nothing for another model or a row past the end of the entries.
    const auto* model = qobject_cast<const HistoryListModel*>(index.model());
    if (!model || index.row() >= int(model->entries().size())) return;
    const TranscriptionEntry& entry = model->entries()[size_t(index.row())];

    // Scoped, so the antialiasing, pen and brush of the selection do not carry over into the text
    // drawing.
    painter->save();
    // The selection in the accent tint, so the row's text and badges stay readable on it.
    const bool selected = option.state & QStyle::State_Selected;
    const bool hovered = option.state & QStyle::State_MouseOver;
    if (selected || hovered) {
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(selectionFill(selected));
        painter->drawRoundedRect(QRectF(option.rect).adjusted(2, 1, -2, -1), 6, 6);
    }
    // The half-pixel inset centres the 1 px pen on whole pixels; the ring is drawn only when the
    // row is both selected and focused.
    if (option.state & QStyle::State_HasFocus && selected) {
        painter->setPen(QPen(withOpacity(frostAccent(), 0.8), 1));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(QRectF(option.rect).adjusted(2.5, 1.5, -2.5, -1.5), 6, 6);
    }
    painter->restore();

    painter->save();
    const bool dark = isDarkAppearance(option.palette);
    const RowLayout layout = layoutRow(option.rect, option.font, entry);
    painter->setFont(option.font);
    painter->setPen(option.palette.color(QPalette::Text));
    const int lineSpacing = QFontMetrics(option.font).lineSpacing();
    int y = layout.text.top();
    // Newlines become spaces, so line breaks come only from the width.
    const QString flat = QString::fromStdString(entry.text).replace(QLatin1Char('\n'), QLatin1Char(' '));
    // Each clamped line gets its own band one line spacing high, with the text vertically centred
    // in it.
    for (const QString& line : clampedLines(flat, option.font, layout.text.width(), kTextLines).lines) {
        painter->drawText(QRect(layout.text.left(), y, layout.text.width(), lineSpacing), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += lineSpacing;
    }

    painter->setFont(FrostFont::capsule(option.font));
    painter->setRenderHint(QPainter::Antialiasing);
    // The badges read on the row as it is drawn, the selection included.
    QPalette row = option.palette;
    // The window colour is replaced by the selection blended over it, so each badge's text is made
    // legible against what is actually drawn under it.
    if (selected || hovered)
        row.setColor(QPalette::Window, FrostContrast::over(selectionFill(selected), option.palette.color(QPalette::Window)));
    for (const auto& [badge, capsule] : layout.badges) {
        FrostPaint::badgeBackground(*painter, capsule, badge.tint, dark);
        painter->setPen(FrostBadgeStyle::text(badge.tint, row));
        painter->drawText(capsule, Qt::AlignCenter, badge.text);
    }
    painter->restore();
}

// The text block is always kTextLines tall, so the badges sit at the same height in every row.
HistoryRowDelegate::RowLayout HistoryRowDelegate::layoutRow(const QRect& rect, const QFont& font,
                                                            const TranscriptionEntry& entry) const {
    RowLayout layout;
    const QRect area = rect.adjusted(kSidePadding, kRowPadding + 1, -kSidePadding, -kRowPadding);
    const int lineSpacing = QFontMetrics(font).lineSpacing();
    layout.text = QRect(area.left(), area.top(), area.width(), kTextLines * lineSpacing);
    const QFontMetrics metrics(FrostFont::capsule(font));
    const int y = area.top() + kTextLines * lineSpacing + kLineGap;
    int x = area.left();
    // A badge that would pass the right edge stops the loop, so the badges after it are dropped
    // even if a narrower one would still fit; e.g. area right 300, x 250, width 60 gives right 309
    // and stops.
    for (HistoryBadge& badge : historyRowBadges(entry, now_())) {
        // The text advance plus 12 and the height plus 4: 6 and 2 px per side, as in FrostBadge.
        const QRect capsule(x, y, metrics.horizontalAdvance(badge.text) + 12, metrics.height() + 4);
        if (capsule.right() > area.right()) break;
        layout.badges.emplace_back(std::move(badge), capsule);
        // QRect::right() is left + width - 1, so the +1 moves to the first pixel past the capsule
        // before adding the gap.
        x = capsule.right() + 1 + kBadgeGap;
    }
    return layout;
}

}  // namespace sorvano
