/*
 * Builds the Diagnostics page. It has a privacy card whose telemetry checkbox and the settings
 * manager keep each other in step, an actions card, and three cards for recent errors, performance
 * summaries and breadcrumbs. The DiagnosticsViewModel is made on the first non-spontaneous show,
 * behind an adapter whose changed signal names the property that changed. Each property redraws
 * only its own card by swapping that card's body widget for a new one. Later shows ask the model
 * to refresh. Export, issue report and clear all go through the model, and the two reports carry a
 * snapshot of the current settings.
 */
#include "Views/Settings/DiagnosticsSettingsTab.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "Views/FileChooser.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/Settings/DiagnosticsViewModelAdapter.hpp"
#include "Views/Settings/FlowLayout.hpp"
#include "Views/Settings/SettingsPageParts.hpp"
#include "Views/UrlOpener.hpp"
#include "app/Diagnostics/DiagnosticsSettingsSnapshot.hpp"
#include "app/Settings/SettingsManager.hpp"

namespace sorvano {
namespace {

using Property = DiagnosticsViewModel::Property;

QString text(const std::string& value) { return QString::fromStdString(value); }

// The locale's medium date ("13 Dec 2026", "Dec 13, 2026") and its time with seconds.
QString refreshedText(double secondsSince1970) {
    const QLocale locale;
    // Seconds become milliseconds, and any fraction of a millisecond is truncated by the qint64
    // cast.
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(qint64(secondsSince1970 * 1000));
    // The weekday token, with an optional comma and spaces, is removed and the full month name
    // shortened, so a format "dddd, MMMM d, yyyy" becomes "MMM d, yyyy".
    QString dateFormat = locale.dateFormat(QLocale::LongFormat);
    dateFormat.remove(QRegularExpression(QStringLiteral("dddd,?\\s*")));
    dateFormat.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    // Trailing time-zone tokens are stripped, so "h:mm:ss AP t" becomes "h:mm:ss AP". trimmed()
    // below removes spaces the removals leave at either end.
    timeFormat.remove(QRegularExpression(QStringLiteral("\\s*t+$")));
    return QStringLiteral("Last refreshed: ") + locale.toString(time.date(), dateFormat.trimmed()) +
           QStringLiteral(" ") + locale.toString(time.time(), timeFormat.trimmed());
}

QLabel* wideLabel(const QString& content, TextStyle style, TextTone tone, QWidget* parent) {
    auto* label = styledLabel(content, style, tone, parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// A selectable label keeps a text document of its own, and laying hundreds of those out was most of
// the time the page took to appear. A list line becomes selectable when the pointer first reaches it,
// which is before any selection can start, and looks the same either way.
class ListLine final : public QLabel {
public:
    using QLabel::QLabel;

protected:
    bool event(QEvent* event) override {
        // The flag is set only on the first Enter; later entries find it already set and pass
        // straight through.
        if (event->type() == QEvent::Enter && !(textInteractionFlags() & Qt::TextSelectableByMouse))
            setTextInteractionFlags(Qt::TextSelectableByMouse);
        return QLabel::event(event);
    }
};

QLabel* listLine(const QString& content, TextStyle style, TextTone tone, QWidget* parent) {
    auto* label = new ListLine(content, parent);
    // Plain text format shows any markup in stored messages literally instead of rendering it.
    label->setTextFormat(Qt::PlainText);
    applyTextStyle(label, style, tone);
    label->setWordWrap(true);
    return label;
}

}  // namespace

DiagnosticsSettingsTab::DiagnosticsSettingsTab(std::shared_ptr<ObservabilityStoring> store, SettingsManager& settings,
                                               DiagnosticsViewModel::Options options, FileChooser& fileChooser,
                                               UrlOpener& urlOpener, QWidget* parent)
    : FrostContentBackground(parent), store_(std::move(store)), settings_(settings), options_(std::move(options)),
      fileChooser_(fileChooser), urlOpener_(urlOpener) {
    setAccessibleName(QStringLiteral("Diagnostics"));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    auto* privacy = addCard(QStringLiteral("Privacy"), 10, column);
    // addCard returns the card's inner layout; its parent widget is the FrostCard itself, which is
    // used as the parent for the card's widgets.
    QWidget* privacyCard = privacy->parentWidget();
    telemetry_ = new QCheckBox(QStringLiteral("Send anonymous usage data"), privacyCard);
    telemetry_->setChecked(settings_.telemetryEnabled());
    privacy->addWidget(telemetry_);
    auto* privacyNote = wideLabel(QStringLiteral("Crash reports and performance metrics help improve Sorvano. No "
                                                 "transcription content is ever uploaded."),
                                  TextStyle::caption, TextTone::secondary, privacyCard);
    // The note is indented by the checkbox indicator's width plus 6 px, so it lines up under the
    // checkbox's text rather than its box.
    privacyNote->setContentsMargins(telemetry_->style()->pixelMetric(QStyle::PM_IndicatorWidth) + 6, 0, 0, 0);
    telemetry_->setAccessibleDescription(privacyNote->text());
    privacy->addWidget(privacyNote);
    connect(telemetry_, &QCheckBox::toggled, this, [this](bool on) { settings_.setTelemetryEnabled(on); });
    connect(&settings_, &SettingsManager::telemetryEnabledChanged, this, [this](bool on) {
        // Blocking signals keeps setChecked from emitting toggled, which would write the same
        // value straight back to the settings.
        const QSignalBlocker blocker(telemetry_);
        telemetry_->setChecked(on);
    });

    auto* actions = addCard(QStringLiteral("Actions"), 10, column);
    QWidget* actionsCard = actions->parentWidget();
    // One row when the page is wide enough, wrapped when it is not (the separate settings window).
    auto* buttons = new FlowLayout(6, 6);
    refresh_ = new QPushButton(QStringLiteral("Refresh"), actionsCard);
    export_ = new QPushButton(QStringLiteral("Export Report..."), actionsCard);
    // Without a tracker the report is saved in the data folder and that folder shown: the button says so.
    report_ = new QPushButton(isIssueTrackerConfigured(options_.issueTrackerURL) ? QStringLiteral("Report Issue on GitHub")
                                                                                 : QStringLiteral("Save Issue Report"),
                              actionsCard);
    clear_ = new QPushButton(QStringLiteral("Clear All Data"), actionsCard);
    for (auto* button : {refresh_, export_, report_, clear_}) {
        // With autoDefault off, none of these buttons becomes the one Enter presses when the page
        // sits inside a dialog.
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    actions->addLayout(buttons);
    lastRefreshed_ = wideLabel(QString(), TextStyle::caption, TextTone::secondary, actionsCard);
    // Both labels stay hidden until showActions has a refresh time or a status message to put in
    // them.
    lastRefreshed_->hide();
    actions->addWidget(lastRefreshed_);
    status_ = wideLabel(QString(), TextStyle::caption, TextTone::secondary, actionsCard);
    status_->hide();
    actions->addWidget(status_);
    connect(refresh_, &QPushButton::clicked, this, [this] {
        // Before the first show there is no model, and the click does nothing.
        if (auto* model = viewModel()) model->refresh();
    });
    connect(export_, &QPushButton::clicked, this, &DiagnosticsSettingsTab::exportReport);
    connect(report_, &QPushButton::clicked, this, &DiagnosticsSettingsTab::reportIssueOnGitHub);
    connect(clear_, &QPushButton::clicked, this, &DiagnosticsSettingsTab::confirmClear);

    // These three keep their card layouts; replaceBody adds each card's content below its
    // headline.
    errors_ = addCard(QStringLiteral("Recent Errors"), 8, column);
    performance_ = addCard(QStringLiteral("Performance"), 6, column);
    breadcrumbs_ = addCard(QStringLiteral("Recent Breadcrumbs"), 6, column);
    column->addStretch();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = pageScrollArea(content, this);
    // An always-on scroll bar keeps the content width fixed whether or not the cards overflow.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    outer->addWidget(scroll);
}

DiagnosticsSettingsTab::~DiagnosticsSettingsTab() = default;

QVBoxLayout* DiagnosticsSettingsTab::addCard(const QString& title, int spacing, QVBoxLayout* page) {
    // The title doubles as object name, which card() looks the card up by.
    auto* card = new FrostCard(10, page->parentWidget());
    card->setObjectName(title);
    card->setAccessibleName(title);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    column->addWidget(styledLabel(title, TextStyle::headline, TextTone::primary, card));
    page->addWidget(card);
    return column;
}

QWidget* DiagnosticsSettingsTab::card(const QString& title) const {
    // The lookup needs the exact title given to addCard and returns null for any other string.
    return findChild<FrostCard*>(title);
}

DiagnosticsViewModel* DiagnosticsSettingsTab::viewModel() const { return adapter_ ? &adapter_->model() : nullptr; }

void DiagnosticsSettingsTab::showEvent(QShowEvent* event) {
    FrostContentBackground::showEvent(event);
    // Shows the window system reports, for example on restoring the window, neither build nor
    // reload the model.
    if (event->spontaneous()) return;
    if (!adapter_) {
        // The store is first read when the page is first shown; the adapter is parented to this
        // page and goes with it.
        adapter_ = new DiagnosticsViewModelAdapter(std::make_unique<DiagnosticsViewModel>(store_, options_), this);
        connect(adapter_, &DiagnosticsViewModelAdapter::changed, this, [this](Property property) {
            switch (property) {
                case Property::errors: showErrors(); break;
                case Property::performance: showPerformance(); break;
                case Property::breadcrumbs: showBreadcrumbs(); break;
                case Property::lastRefreshedAt:
                // Both properties are drawn in the actions card, so either one redraws it.
                case Property::statusMessage: showActions(); break;
            }
        });
        // The model read the store as it was made: drawing that reading is this showing's reload.
        showModel();
        return;
    }
    // Every part that changes is drawn again as it is published.
    adapter_->model().refresh();
}

void DiagnosticsSettingsTab::showModel() {
    showActions();
    showErrors();
    showPerformance();
    showBreadcrumbs();
}

void DiagnosticsSettingsTab::showActions() {
    const auto* model = viewModel();
    if (!model) return;
    const auto refreshed = model->lastRefreshedAt();
    // Before any refresh there is no time, and the label is emptied and hidden.
    lastRefreshed_->setText(refreshed ? refreshedText(*refreshed) : QString());
    lastRefreshed_->setVisible(refreshed.has_value());
    status_->setText(text(model->statusMessage()));
    status_->setVisible(!model->statusMessage().empty());
}

QLabel* DiagnosticsSettingsTab::emptyState(const QString& content, QWidget* parent) {
    auto* label = wideLabel(content, TextStyle::caption, TextTone::secondary, parent);
    label->setObjectName(QStringLiteral("empty-state"));
    label->setContentsMargins(0, 6, 0, 6);
    return label;
}

QWidget* DiagnosticsSettingsTab::replaceBody(QVBoxLayout* card, QWidget*& body, int spacing) {
    if (body) {
        body->hide();
        // The old body is hidden now and deleted later, and the new one is appended after the
        // headline. Each show function passes its own member by reference, so the card's pointer
        // is updated here.
        body->deleteLater();
    }
    body = new QWidget(card->parentWidget());
    body->setObjectName(QStringLiteral("body"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    card->addWidget(body);
    return body;
}

void DiagnosticsSettingsTab::showErrors() {
    const auto* model = viewModel();
    if (!model) return;
    QWidget* body = replaceBody(errors_, errorsBody_, 8);
    // replaceBody always installs a QVBoxLayout, so the cast holds.
    auto* column = static_cast<QVBoxLayout*>(body->layout());
    if (model->errors().empty()) {
        column->addWidget(emptyState(QStringLiteral("No captured errors yet"), body));
        // The body is shown only after its content is in place, on the empty-state path as on the
        // full one.
        body->show();
        return;
    }
    for (const auto& error : model->errors()) {
        auto* entry = new QWidget(body);
        entry->setObjectName(QStringLiteral("error"));
        auto* lines = new QVBoxLayout(entry);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(2);
        auto* top = new QHBoxLayout;
        top->addWidget(styledLabel(text(error.timestamp), TextStyle::caption2, TextTone::secondary, entry));
        if (error.isFatal) {
            auto* badge = new FrostBadge(QStringLiteral("fatal"), frostRecording(), entry);
            badge->setObjectName(QStringLiteral("fatal"));
            top->addWidget(badge);
        }
        top->addStretch();
        lines->addLayout(top);
        // The error's domain and code are joined with a dot and set in bold; the message below
        // uses the lighter tone.
        auto* code = listLine(text(error.domain + "." + error.code), TextStyle::caption, TextTone::primary, entry);
        QFont bold = code->font();
        bold.setBold(true);
        code->setFont(bold);
        lines->addWidget(code);
        lines->addWidget(listLine(text(error.message), TextStyle::caption, TextTone::secondary, entry));
        lines->addWidget(styledLabel(QStringLiteral("breadcrumbs: %1").arg(error.breadcrumbCount), TextStyle::caption2,
                                     TextTone::secondary, entry));
        column->addWidget(entry);
        // Every entry is followed by a divider, including the last one.
        column->addWidget(rowDivider(body));
    }
    body->show();
}

void DiagnosticsSettingsTab::showPerformance() {
    const auto* model = viewModel();
    if (!model) return;
    QWidget* body = replaceBody(performance_, performanceBody_, 6);
    auto* column = static_cast<QVBoxLayout*>(body->layout());
    if (model->performance().empty()) {
        column->addWidget(emptyState(QStringLiteral("No span metrics yet"), body));
        body->show();
        return;
    }
    for (const auto& summary : model->performance()) {
        auto* row = new QHBoxLayout;
        row->addWidget(styledLabel(text(summary.operationName), TextStyle::caption, TextTone::primary, body), 1);
        row->addWidget(styledLabel(QStringLiteral("n=%1").arg(summary.count), TextStyle::caption2, TextTone::secondary, body));
        // One decimal place is kept, so an average of 12.34 is shown as "avg 12.3 ms".
        row->addWidget(styledLabel(QStringLiteral("avg %1 ms").arg(summary.averageMs, 0, 'f', 1), TextStyle::caption2,
                                   TextTone::secondary, body));
        row->addWidget(styledLabel(QStringLiteral("p95 %1 ms").arg(summary.p95Ms, 0, 'f', 1), TextStyle::caption2,
                                   TextTone::secondary, body));
        column->addLayout(row);
    }
    body->show();
}

void DiagnosticsSettingsTab::showBreadcrumbs() {
    const auto* model = viewModel();
    if (!model) return;
    QWidget* body = replaceBody(breadcrumbs_, breadcrumbsBody_, 6);
    auto* column = static_cast<QVBoxLayout*>(body->layout());
    if (model->breadcrumbs().empty()) {
        column->addWidget(emptyState(QStringLiteral("No breadcrumb history available"), body));
        body->show();
        return;
    }
    for (const auto& crumb : model->breadcrumbs()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* time = styledLabel(text(crumb.timestamp), TextStyle::caption2, TextTone::secondary, body);
        // A fixed 170 px time column makes every breadcrumb message start at the same position.
        time->setFixedWidth(170);
        row->addWidget(time, 0, Qt::AlignTop);
        // A category "audio" with level "info" is shown as "[audio/info]".
        row->addWidget(styledLabel(text("[" + crumb.category + "/" + crumb.level + "]"), TextStyle::caption2,
                                   TextTone::secondary, body),
                       0, Qt::AlignTop);
        row->addWidget(listLine(text(crumb.message), TextStyle::caption, TextTone::primary, body), 1, Qt::AlignTop);
        column->addLayout(row);
    }
    body->show();
}

SettingsSnapshot DiagnosticsSettingsTab::settingsSnapshot(const SettingsManager& settings) {
    using Snapshot = DiagnosticsSettingsSnapshot;
    Snapshot snapshot;
    snapshot.launchAtLogin = settings.launchAtLogin();
    snapshot.soundEffectsEnabled = settings.soundEffectsEnabled();
    // Any dictation mode other than toggle and autoVAD is recorded as pushToTalk.
    snapshot.dictationMode = settings.dictationMode() == DictationMode::toggle    ? Snapshot::DictationMode::toggle
                             : settings.dictationMode() == DictationMode::autoVAD ? Snapshot::DictationMode::autoVAD
                                                                                  : Snapshot::DictationMode::pushToTalk;
    snapshot.selectedModelId = settings.selectedModelId();
    snapshot.selectedLanguage = settings.selectedLanguage();
    snapshot.hotkeyMode =
        settings.hotkeyMode() == HotkeyMode::toggle ? Snapshot::HotkeyMode::toggle : Snapshot::HotkeyMode::pushToTalk;
    snapshot.postProcessingEnabled = settings.postProcessingEnabled();
    snapshot.aiFormattingEnabled = settings.aiFormattingEnabled();
    snapshot.voiceCommandsEnabled = settings.voiceCommandsEnabled();
    snapshot.streamingEnabled = settings.streamingEnabled();
    snapshot.vadSensitivity = settings.vadSensitivity();
    snapshot.streamingChunkSize = settings.streamingChunkSize();
    snapshot.streamingChunkDurationMs = settings.streamingChunkDurationMs();
    snapshot.streamingLeftContextMs = settings.streamingLeftContextMs();
    snapshot.streamingRightLookaheadMs = settings.streamingRightLookaheadMs();
    snapshot.streamingMaxUpdateHz = settings.streamingMaxUpdateHz();
    snapshot.debugLoggingEnabled = settings.debugLoggingEnabled();
    snapshot.telemetryEnabled = settings.telemetryEnabled();
    // No selected device is recorded as an empty string.
    snapshot.selectedAudioDeviceUID = settings.selectedAudioDeviceUID().value_or(std::string());
    return snapshot.entries();
}

QString DiagnosticsSettingsTab::fileTimestamp(const QDateTime& time) {
    // Local time is formatted as eight date digits, a hyphen and six time digits, so file names
    // sort by time as plain text.
    return time.toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

QString DiagnosticsSettingsTab::suggestedReportName(const QDateTime& time) {
    return QStringLiteral("sorvano-diagnostics-") + fileTimestamp(time) + QStringLiteral(".json");
}

void DiagnosticsSettingsTab::exportReport() {
    auto* model = viewModel();
    if (!model) return;
    const auto path = fileChooser_.chooseSaveFile(
        this, FileChoice{QStringLiteral("Export Report"), suggestedReportName(QDateTime::currentDateTime()),
                         QStringLiteral("JSON (*.json)")});
    // A cancelled file chooser returns no path, and nothing is exported.
    if (!path) return;
    model->exportReport(path->toStdString(), settingsSnapshot(settings_));
}

void DiagnosticsSettingsTab::reportIssueOnGitHub() {
    auto* model = viewModel();
    if (!model) return;
    const auto draft = model->prepareIssueDraft(settingsSnapshot(settings_));
    // A model that returns no draft leaves the clipboard and browser untouched.
    if (!draft) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    // The bundle JSON is put on the clipboard first, so the user can paste it into the issue or
    // the report.
    clipboard->clear();
    clipboard->setText(QString::fromStdString(draft->bundleJSON));
    // An empty issue URL is the no-tracker case: the folder holding the saved report is opened
    // instead of a web page.
    if (draft->issueURL.empty()) {
        urlOpener_.open(QUrl::fromLocalFile(QString::fromStdString(draft->reportPath.parent_path().string())));
        return;
    }
    urlOpener_.open(QUrl(QString::fromStdString(draft->issueURL)));
}

void DiagnosticsSettingsTab::confirmClear() {
    // While a confirmation is still open, a second click returns here, and nothing happens before
    // the model exists.
    if (confirmation_ || !viewModel()) return;
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Clear Diagnostics?"),
                                QStringLiteral("Clear Diagnostics?"), QMessageBox::NoButton, this);
    box->setInformativeText(QStringLiteral("This deletes all locally stored observability events."));
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    QPushButton* clear = box->addButton(QStringLiteral("Clear"), QMessageBox::DestructiveRole);
    // The first of the box's buttons serves as both default and escape button.
    box->setDefaultButton(qobject_cast<QPushButton*>(box->buttons().first()));
    box->setEscapeButton(box->buttons().first());
    // open() returns at once; the choice arrives later through buttonClicked, and the box deletes
    // itself when closed.
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this, [this, clear](QAbstractButton* button) {
        // Only the Clear button clears data; Cancel and escape close the box and change nothing.
        if (button == clear)
            if (auto* model = viewModel()) model->clearAllData();
    });
    confirmation_ = box;
    box->open();
}

}  // namespace sorvano
