#pragma once
// The tray item: the brand icon in the system tray; a click opens the menu-bar panel beside the icon
// and a second click closes it. Trays that only show menus get the panel's History, Settings and Quit
// as the icon's menu. Desktops without a tray reach the panel through `sorvano --show-panel`.

#include <QMenu>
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

    /// The icon menu's entries.
    struct MenuActions {
        std::function<void()> showHistory;
        std::function<void()> showSettings;
        std::function<void()> quit;
    };

    explicit MenuBarExtra(PanelBuilder buildPanel, MenuActions menuActions = {}, QObject* parent = nullptr);
    ~MenuBarExtra() override;

    /// Shows the icon; false when the desktop has no tray (logged once).
    bool show();

    enum class PanelPlace { atIcon, atCursor };
    /// Opens the panel at the icon (at the cursor when the icon's place is unknown), or at the cursor.
    void showPanel(PanelPlace place = PanelPlace::atIcon);
    void hidePanel();
    QWidget* panel() const { return panel_; }
    QSystemTrayIcon& trayIcon() { return tray_; }
    QMenu& menu() { return menu_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refreshIcon();
    void placePanel(QWidget* panel, PanelPlace place);

    PanelBuilder buildPanel_;
    QMenu menu_;
    QSystemTrayIcon tray_;
    QPointer<QWidget> panel_;
};

}  // namespace sorvano
