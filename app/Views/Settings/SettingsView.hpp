#pragma once
// The settings window's content: a sidebar of the seven sections beside the page of the chosen one.
// Both hosts (the settings window and the control window's Settings tab) build a new view each time,
// so a view always opens on General; the view itself keeps no setting, only the drafts of its pages
// (SettingsDrafts) while it lives.

#include <QPointer>
#include <QWidget>
#include <map>

#include "Views/Settings/SettingsDrafts.hpp"
#include "Views/Settings/SettingsSection.hpp"
#include "Views/Settings/SettingsServices.hpp"

class QListWidget;

namespace sorvano {

/// The sidebar column: the section list on a top-to-bottom gradient.
class SettingsSidebar final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 180;
    explicit SettingsSidebar(QWidget* parent = nullptr);
    QListWidget* list() const { return list_; }
    /// The gradient's two ends for an appearance (the light ones are translucent washes).
    static std::pair<QColor, QColor> gradientStops(bool dark);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyListColours();
    QListWidget* list_;
};

class SettingsView final : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(SettingsServices services, QWidget* parent = nullptr);
    ~SettingsView() override;

    SettingsSection selected() const { return selected_; }
    /// Shows the section's page, built afresh with the drafts its last build left; the previous page is
    /// destroyed first.
    void select(SettingsSection section);

    SettingsSidebar* sidebar() const { return sidebar_; }
    QWidget* currentPage() const { return page_; }
    const SettingsServices& services() const { return services_; }

signals:
    /// After a section's page was built and shown.
    void pageChanged(sorvano::SettingsSection section, QWidget* page);

private:
    void showPage(SettingsSection section);

    SettingsServices services_;
    SettingsSection selected_ = SettingsSection::general;
    SettingsSidebar* sidebar_;
    QWidget* host_;
    QPointer<QWidget> page_;
    SettingsSection pageSection_ = SettingsSection::general;
    std::map<SettingsSection, SettingsDrafts> drafts_;
};

}  // namespace sorvano
