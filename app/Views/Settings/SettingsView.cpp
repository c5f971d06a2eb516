/*
 * Shows the settings window as a sidebar of sections beside a host that holds one page at a time.
 * The list's current row drives navigation: its currentRowChanged handler calls select, and select
 * builds the page through showPage. showPage files the old page's drafts under that page's
 * section, deletes the page, builds the new one through the factory, restores that section's
 * drafts and emits pageChanged. The sidebar paints its own gradient wash and retints its icons
 * whenever the palette or style changes.
 */
#include "Views/Settings/SettingsView.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QListWidget>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "Views/FrostIcons.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/Settings/SettingsPageFactory.hpp"
#include "Views/QtText.hpp"

namespace sorvano {
namespace {

constexpr int kRowHeight = 30;
constexpr int kIconSize = 16;

/// The chosen row's label and symbol on the accent: the page's navy reads on it where white does not.
QColor selectedText() { return frostWindowDark(); }

/// Rows as rounded pills inset from the column's edges; the chosen one filled with the accent.
class SidebarRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The pill is inset 8 px from the sides and 1 px from the top and bottom. A selected row is
    // filled with the accent; a hovered row gets the accent at 20% in dark or 12% in light. The
    // focus ring is drawn only while the window is active.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem item(option);
        initStyleOption(&item, index);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRectF pill = QRectF(item.rect).adjusted(8, 1, -8, -1);
        const bool selected = item.state.testFlag(QStyle::State_Selected);
        const bool dark = isDarkAppearance(item.palette);
        if (selected) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(frostAccent());
            painter->drawRoundedRect(pill, 6, 6);
        } else if (item.state.testFlag(QStyle::State_MouseOver)) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(withOpacity(frostAccent(), dark ? 0.20 : 0.12));
            painter->drawRoundedRect(pill, 6, 6);
        }
        if (item.state.testFlag(QStyle::State_HasFocus) && item.state.testFlag(QStyle::State_Active)) {
            painter->setPen(QPen(withOpacity(selected ? selectedText() : frostAccent(), 0.8), 1));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(pill.adjusted(1.5, 1.5, -1.5, -1.5), 5, 5);
        }
        // The icon sits 8 px inside the pill, centred vertically. The text starts after another 8
        // px gap and ends 6 px before the pill's edge.
        const QRect iconRect(int(pill.left()) + 8, int(pill.center().y()) - kIconSize / 2, kIconSize, kIconSize);
        item.icon.paint(painter, iconRect, Qt::AlignCenter, selected ? QIcon::Selected : QIcon::Normal);
        painter->setPen(selected ? selectedText() : item.palette.color(QPalette::WindowText));
        painter->setFont(item.font);
        const QRectF textRect = pill.adjusted(8 + kIconSize + 8, 0, -6, 0);
        painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                          item.fontMetrics.elidedText(item.text, Qt::ElideRight, int(textRect.width())));
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // Keeps the base width but fixes every row at 30 px.
        return {QStyledItemDelegate::sizeHint(option, index).width(), kRowHeight};
    }
};

}  // namespace

SettingsSidebar::SettingsSidebar(QWidget* parent) : QWidget(parent), list_(new QListWidget(this)) {
    setObjectName(QStringLiteral("settings-sidebar"));
    setFixedWidth(kWidth);
    list_->setObjectName(QStringLiteral("settings-sections"));
    list_->setAccessibleName(tr("Settings sections"));
    list_->setFrameShape(QFrame::NoFrame);
    // With both backgrounds off, the sidebar's gradient shows through the list.
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Mouse tracking lets hover states reach the delegate without a button being pressed.
    list_->setMouseTracking(true);
    list_->setItemDelegate(new SidebarRowDelegate(list_));
    // Row i is section i of allSettingsSections, which applyListColours and the view's row handler
    // both rely on. UserRole carries the raw value.
    for (SettingsSection section : allSettingsSections()) {
        auto* row = new QListWidgetItem(qtext(label(section)), list_);
        row->setData(Qt::UserRole, qtext(rawValue(section)));
        row->setData(Qt::AccessibleTextRole, qtext(label(section)));
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 10, 0, 10);
    layout->addWidget(list_);
    applyListColours();
}

std::pair<QColor, QColor> SettingsSidebar::gradientStops(bool dark) {
    // Dark uses fixed navy stops. Light uses theme colours at 8% and 4% opacity.
    if (dark) return {QColor::fromRgbF(0.08f, 0.13f, 0.22f), QColor::fromRgbF(0.06f, 0.09f, 0.14f)};
    return {withOpacity(frostPaleCyan(), 0.08), withOpacity(frostMid(), 0.04)};
}

void SettingsSidebar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const auto [top, bottom] = gradientStops(isDarkAppearance(this));
    QLinearGradient wash(0, 0, 0, height());
    wash.setColorAt(0, top);
    wash.setColorAt(1, bottom);
    painter.fillRect(rect(), wash);
}

void SettingsSidebar::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) applyListColours();
    QWidget::changeEvent(event);
}

void SettingsSidebar::applyListColours() {
    // Symbolic icons take the text colour; the chosen row's icon is the chosen label's.
    const QColor text = palette().color(QPalette::WindowText);
    for (int i = 0; i < list_->count(); ++i) {
        const auto section = allSettingsSections()[size_t(i)];
        QIcon iconSet;
        // Both icon states are made at pixel ratios 1 and 2, so high-density screens get sharp
        // pixmaps. Selected rows use the navy label colour.
        for (qreal ratio : {1.0, 2.0}) {
            iconSet.addPixmap(tintedIcon(icon(section), kIconSize, text, ratio), QIcon::Normal);
            iconSet.addPixmap(tintedIcon(icon(section), kIconSize, selectedText(), ratio), QIcon::Selected);
        }
        list_->item(i)->setIcon(iconSet);
    }
}

SettingsView::SettingsView(SettingsServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), sidebar_(new SettingsSidebar(this)), host_(new QWidget(this)) {
    setObjectName(QStringLiteral("settings-view"));
    auto* hostLayout = new QVBoxLayout(host_);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    hostLayout->setSpacing(0);
    host_->setObjectName(QStringLiteral("settings-host"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(sidebar_);
    layout->addWidget(host_, 1);

    QListWidget* list = sidebar_->list();
    // The first row is set and the General page built before the signal is connected, so that
    // first build happens exactly once.
    list->setCurrentRow(0);
    showPage(SettingsSection::general);
    connect(list, &QListWidget::currentRowChanged, this, [this](int row) {
        // currentRowChanged gives -1 when the list has no current row, and that is ignored.
        if (row < 0 || row >= int(allSettingsSections().size())) return;
        select(allSettingsSections()[size_t(row)]);
    });
    // Giving focus to the view focuses the section list.
    setFocusProxy(list);
}

SettingsView::~SettingsView() {
    // The page goes before the services' view of it: its destructor may still talk to them.
    delete page_.data();
}

void SettingsView::select(SettingsSection section) {
    selected_ = section;
    // The section's position in allSettingsSections is its list row, because the sidebar was built
    // from the same array.
    const int row = int(std::find(allSettingsSections().begin(), allSettingsSections().end(), section) -
                        allSettingsSections().begin());
    if (sidebar_->list()->currentRow() != row) {
        // The row change comes back through currentRowChanged, which builds the page.
        sidebar_->list()->setCurrentRow(row);
        return;
    }
    showPage(section);
}

void SettingsView::showPage(SettingsSection section) {
    // Drafts are taken before deletion and filed under the outgoing page's section, so they only
    // go back into a later build of that same section.
    if (page_) drafts_[pageSection_] = takeDrafts(*page_);
    // page_ tracks the page and is null when there is none, so this is a no-op on the first build.
    // Deleting the page also removes it from the host layout.
    delete page_.data();
    QWidget* page = makeSettingsPage(section, services_);
    // Drafts are restored before the page is parented and shown.
    if (auto found = drafts_.find(section); found != drafts_.end()) restoreDrafts(*page, found->second);
    page->setParent(host_);
    host_->layout()->addWidget(page);
    page_ = page;
    pageSection_ = section;
    // Emitted only after page_ and pageSection_ hold the new page, so receivers see the new state.
    emit pageChanged(section, page);
}

}  // namespace sorvano
