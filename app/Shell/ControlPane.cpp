/*
 * Builds and shows the two-tab control window. ControlPaneSelection holds the chosen tab and
 * announces every assignment. The controller moves the tab widget to match, and the tab widget's
 * own changes write back to the selection; each side acts only on a difference, so neither echoes
 * the other. showWindow sets the tab first, builds a window only when none exists, then raises it.
 * The window deletes itself on close, which nulls the guarded pointers, so the next show builds a
 * new one.
 */
#include "app/Shell/ControlPane.hpp"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

#include "Views/FrostTheme.hpp"
#include "Views/WindowPlacement.hpp"
#include "Views/WindowFront.hpp"

namespace sorvano {
namespace {

// Any tab other than history maps to 1, matching the order of the two addTab calls in buildWindow.
int indexOf(ControlPaneTab tab) { return tab == ControlPaneTab::history ? 0 : 1; }

QWidget* placeholderPage(const QString& text) {
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    label->setEnabled(false);
    return label;
}

// An empty builder, or one that returns null, gets a disabled, centred label showing the
// placeholder text instead.
QWidget* buildPage(const std::function<QWidget*()>& builder, const QString& placeholder) {
    QWidget* page = builder ? builder() : nullptr;
    return page ? page : placeholderPage(placeholder);
}

}  // namespace

void ControlPaneSelection::setTab(ControlPaneTab tab) {
    tab_ = tab;
    emit tabChanged(tab);
}

ControlPaneWindowController::ControlPaneWindowController(ControlPanePages pages, QObject* parent)
    : QObject(parent), pages_(std::move(pages)) {
    connect(&selection_, &ControlPaneSelection::tabChanged, this, [this](ControlPaneTab tab) {
        // With no window tabs_ is null and nothing moves; the selection still keeps the tab, and
        // the next build opens on it.
        if (tabs_ && tabs_->currentIndex() != indexOf(tab)) tabs_->setCurrentIndex(indexOf(tab));
    });
}

// The window has no parent, so the controller deletes it; if the user already closed it, the
// QPointer is null and the delete does nothing.
ControlPaneWindowController::~ControlPaneWindowController() { delete window_.data(); }

QColor ControlPaneWindowController::backgroundFor(const QPalette& palette) {
    // Lightness runs from 0 to 255: a Window colour of lightness 60 picks the dark background, and
    // 200 picks the light one.
    const bool dark = palette.color(QPalette::Window).lightness() < 128;
    return dark ? QColor::fromRgbF(0.08f, 0.12f, 0.18f) : QColor::fromRgbF(0.94f, 0.97f, 0.99f);
}

void ControlPaneWindowController::showWindow(ControlPaneTab tab) {
    // The tab is set before building: a new window reads it when it is built, and an open window
    // switches pages through the tabChanged connection.
    selection_.setTab(tab);
    if (!window_) buildWindow();
    bringToFront(*window_);
}

void ControlPaneWindowController::buildWindow() {
    auto* window = new QWidget(nullptr, Qt::Window);
    // Closing deletes the window; destroyed then fires windowClosed and nulls window_ and tabs_.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Sorvano"));
    window->setObjectName(QStringLiteral("ControlPaneWindow"));

    // Chosen once: a later change of the desktop's colours leaves this window as it was built.
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, backgroundFor(QApplication::palette()));
    window->setPalette(palette);
    window->setAutoFillBackground(true);

    auto* tabs = new QTabWidget(window);
    tabs->setDocumentMode(true);
    QPalette tint = tabs->palette();
    tint.setColor(QPalette::Highlight, frostAccent());
    tabs->setPalette(tint);
    tabs->addTab(buildPage(pages_.history, tr("History")),
                 QIcon::fromTheme(QStringLiteral("document-open-recent"), QIcon(QStringLiteral(":/sorvano/history.svg"))),
                 tr("History"));
    tabs->addTab(buildPage(pages_.settings, tr("Settings")),
                 QIcon::fromTheme(QStringLiteral("preferences-system"), QIcon(QStringLiteral(":/sorvano/settings.svg"))),
                 tr("Settings"));
    tabs->setCurrentIndex(indexOf(selection_.tab()));
    connect(tabs, &QTabWidget::currentChanged, this, [this](int index) {
        // Index 0 is History and any other index is Settings. The guard keeps the selection from
        // announcing a tab it already holds.
        ControlPaneTab tab = index == 0 ? ControlPaneTab::history : ControlPaneTab::settings;
        if (tab != selection_.tab()) selection_.setTab(tab);
    });
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabs);

    window->setMinimumSize(kMinimumWidth, kMinimumHeight);
    placeInWorkArea(window, QSize(kWidth, kHeight));
    connect(window, &QObject::destroyed, this, &ControlPaneWindowController::windowClosed);

    window_ = window;
    tabs_ = tabs;
    // Close and reopen once, and the count goes from 1 to 2.
    ++windowsBuilt_;
}

}  // namespace sorvano
