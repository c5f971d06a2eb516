#pragma once
// The "Diagnostics" settings page: the telemetry switch, and what the local event store holds (recent
// errors, timings per operation, recent breadcrumbs) with the actions refresh, export a report, report
// a problem (bundle on the clipboard, the tracker's new-issue page in the browser) and clear everything
// after a confirmation. The diagnostics view model does the reading, exporting and deleting; it is made
// the first time the page is shown, and every showing reloads it.

#include <QDateTime>
#include <QMessageBox>
#include <QPointer>
#include <memory>

#include "app/Diagnostics/DiagnosticsViewModel.hpp"
#include "Views/FrostSurfaces.hpp"

class QCheckBox;
class QLabel;

class QPushButton;
class QVBoxLayout;

namespace sorvano {

class DiagnosticsViewModelAdapter;
class FileChooser;
class SettingsManager;
class UrlOpener;

class DiagnosticsSettingsTab final : public FrostContentBackground {
    Q_OBJECT
public:
    /// `store` may be absent (it could not be opened); `options` are the view model's.
    DiagnosticsSettingsTab(std::shared_ptr<ObservabilityStoring> store, SettingsManager& settings,
                           DiagnosticsViewModel::Options options, FileChooser& fileChooser, UrlOpener& urlOpener,
                           QWidget* parent = nullptr);
    ~DiagnosticsSettingsTab() override;

    /// The 19 settings every report carries, as they stand now.
    static SettingsSnapshot settingsSnapshot(const SettingsManager& settings);
    /// "yyyyMMdd-HHmmss" in local time.
    static QString fileTimestamp(const QDateTime& time);
    /// "sorvano-diagnostics-" + fileTimestamp(time) + ".json".
    static QString suggestedReportName(const QDateTime& time);

    /// Null until the page is first shown.
    DiagnosticsViewModel* viewModel() const;

    QCheckBox* telemetryToggle() const { return telemetry_; }
    QPushButton* refreshButton() const { return refresh_; }
    QPushButton* exportButton() const { return export_; }
    QPushButton* reportButton() const { return report_; }
    QPushButton* clearButton() const { return clear_; }
    QLabel* lastRefreshedLine() const { return lastRefreshed_; }
    QLabel* statusLine() const { return status_; }
    /// The card whose title is given ("Recent Errors", "Performance", "Recent Breadcrumbs", ...).
    QWidget* card(const QString& title) const;
    /// The open "Clear Diagnostics?" question, or null.
    QMessageBox* clearConfirmation() const { return confirmation_; }

    void exportReport();
    void reportIssueOnGitHub();
    void confirmClear();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QVBoxLayout* addCard(const QString& title, int spacing, QVBoxLayout* page);
    void showModel();
    void showActions();
    void showErrors();
    void showPerformance();
    void showBreadcrumbs();
    QLabel* emptyState(const QString& text, QWidget* parent);
    /// A new, empty body for a list card, replacing the previous one.
    QWidget* replaceBody(QVBoxLayout* card, QWidget*& body, int spacing);

    std::shared_ptr<ObservabilityStoring> store_;
    SettingsManager& settings_;
    DiagnosticsViewModel::Options options_;
    FileChooser& fileChooser_;
    UrlOpener& urlOpener_;
    DiagnosticsViewModelAdapter* adapter_ = nullptr;

    QCheckBox* telemetry_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* report_ = nullptr;
    QPushButton* clear_ = nullptr;
    QLabel* lastRefreshed_ = nullptr;
    QLabel* status_ = nullptr;
    QVBoxLayout* errors_ = nullptr;
    QVBoxLayout* performance_ = nullptr;
    QVBoxLayout* breadcrumbs_ = nullptr;
    QWidget* errorsBody_ = nullptr;
    QWidget* performanceBody_ = nullptr;
    QWidget* breadcrumbsBody_ = nullptr;
    QPointer<QMessageBox> confirmation_;
};

}  // namespace sorvano
