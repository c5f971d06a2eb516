#pragma once
// The tray item: the brand icon in the system tray; activating it opens the menu-bar panel beside
// the icon. Desktops without a tray reach the same panel through `sorvano --show-panel`.

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>

namespace sorvano {

class MenuBarExtra final : public QObject {
    Q_OBJECT
public:
    /// Builds the panel's content each time it opens; null gives nothing to show.
    using PanelBuilder = std::function<QWidget*()>;

    explicit MenuBarExtra(PanelBuilder buildPanel, QObject* parent = nullptr);
    ~MenuBarExtra() override;

    /// Shows the icon; false when the desktop has no tray (logged once).
    bool show();

    /// Opens the panel at the icon, or at the cursor when the icon's place is unknown.
    void showPanel();
    void hidePanel();
    QWidget* panel() const { return panel_; }
    QSystemTrayIcon& trayIcon() { return tray_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refreshIcon();
    void placePanel(QWidget* panel);

    PanelBuilder buildPanel_;
    QSystemTrayIcon tray_;
    QPointer<QWidget> panel_;
};

}  // namespace sorvano
