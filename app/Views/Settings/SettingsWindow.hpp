#pragma once
// The separate settings window: a settings view at 650 x 560, built when shown, deleted when closed,
// so every opening starts on General.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "Views/Settings/SettingsServices.hpp"

namespace sorvano {

class SettingsView;

class SettingsWindowController final : public QObject {
    Q_OBJECT
public:
    static constexpr int kWidth = 650;
    static constexpr int kHeight = 560;

    explicit SettingsWindowController(SettingsServices services, QObject* parent = nullptr);
    ~SettingsWindowController() override;

    /// Builds the window if there is none and brings it to the front.
    void showWindow();
    QWidget* window() const { return window_; }
    SettingsView* view() const;

    /// A window of the settings view, not shown; the caller owns it.
    static QWidget* makeWindow(SettingsServices services);

private:
    SettingsServices services_;
    QPointer<QWidget> window_;
};

}  // namespace sorvano
