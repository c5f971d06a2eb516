/*
 * Places items left to right and starts a new row when the next item would pass the right edge.
 * `arrange` does both the placing and the measuring, so `setGeometry` and `heightForWidth` share
 * one wrapping rule. The layout owns its items: the destructor deletes each one it still holds.
 */
#include "Views/Settings/FlowLayout.hpp"

#include <QWidget>
#include <algorithm>

namespace sorvano {

FlowLayout::FlowLayout(int horizontalSpacing, int verticalSpacing, QWidget* parent)
    : QLayout(parent), horizontal_(horizontalSpacing), vertical_(verticalSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    return items_.takeAt(index);
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

QSize FlowLayout::sizeHint() const {
    // Everything on one row.
    int width = 0, height = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        // Spacing is added only between items, never before the first one.
        width += item->sizeHint().width() + (width > 0 ? horizontal_ : 0);
        height = std::max(height, item->sizeHint().height());
    }
    return QSize(width, height);
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : items_)
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    return size;
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
    int x = rect.x(), y = rect.y(), rowHeight = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize size = item->sizeHint();
        // An item wraps only when it is not first on its row, so an item wider than the rect still
        // gets a row of its own. Example: with rect x 0, width 100 and spacing 8, an item of width
        // 50 after one of 60 would start at 68; 68 + 50 > 100, so it moves down.
        if (x > rect.x() && x + size.width() > rect.right() + 1) {
            x = rect.x();
            y += rowHeight + vertical_;
            rowHeight = 0;
        }
        if (apply) item->setGeometry(QRect(QPoint(x, y), size));
        x += size.width() + horizontal_;
        rowHeight = std::max(rowHeight, size.height());
    }
    // Returns the height used, from the rect's top to the bottom of the last row's tallest item;
    // with no visible items this is 0.
    return y + rowHeight - rect.y();
}

}  // namespace sorvano
