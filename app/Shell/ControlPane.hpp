#pragma once
// The control window: the history browser and the settings view as the two tabs of one window, so
// that History and Settings open the same window on the page asked for. The window is built when
// first shown, deleted when the user closes it, and built anew on the next show.

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QWidget>
#include <functional>

#include <QTabWidget>

namespace sorvano {

enum class ControlPaneTab { history, settings };

class ControlPaneSelection final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ControlPaneTab tab() const { return tab_; }
    /// Announced on every assignment; an open window follows at once.
    void setTab(ControlPaneTab tab);

signals:
    void tabChanged(sorvano::ControlPaneTab tab);

private:
    ControlPaneTab tab_ = ControlPaneTab::settings;
};

/// Builders of the two pages, called each time a window is built. An empty builder gives a plain
/// placeholder page.
struct ControlPanePages {
    std::function<QWidget*()> history;
    std::function<QWidget*()> settings;
};

class ControlPaneWindowController final : public QObject {
    Q_OBJECT
public:
    static constexpr int kWidth = 980;
    static constexpr int kHeight = 700;
    static constexpr int kMinimumWidth = 700;
    static constexpr int kMinimumHeight = 500;

    explicit ControlPaneWindowController(ControlPanePages pages, QObject* parent = nullptr);
    ~ControlPaneWindowController() override;

    /// Switches to `tab`, building the window if there is none, and brings it to the front.
    void showWindow(ControlPaneTab tab);

    ControlPaneSelection& selection() { return selection_; }
    /// The window while it exists.
    QWidget* window() const { return window_; }
    QTabWidget* tabs() const { return tabs_; }
    /// How many windows have been built so far.
    int windowsBuilt() const { return windowsBuilt_; }

    /// The background a window built under `palette` gets: dark when the palette is.
    static QColor backgroundFor(const QPalette& palette);

signals:
    void windowClosed();

private:
    void buildWindow();

    ControlPanePages pages_;
    ControlPaneSelection selection_;
    QPointer<QWidget> window_;
    QPointer<QTabWidget> tabs_;
    int windowsBuilt_ = 0;
};

}  // namespace sorvano
