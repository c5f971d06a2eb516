// The history browser in the control window: empty, a list of dictations, one chosen, and a search
// that finds nothing. The history lives in a private folder and every date is fixed.

#include <QCoreApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include "ControlWindow.hpp"
#include "Gallery.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Shared/Clock.hpp"
#include "Views/FileChooser.hpp"
#include "Views/TranscriptionHistoryView.hpp"

namespace sorvano::gallery {
namespace {

// 14 March 2026, 15:20 UTC: the moment the scenes are looked at.
constexpr double kNow = 1773501600;

struct HistoryServices {
    QTemporaryDir folder;
    ManualClock clock{kNow};
    std::unique_ptr<TranscriptionHistoryStore> store;
    ScriptedFileChooser chooser;
    HistoryServices() {
        TranscriptionHistoryOptions options;
        options.clock = &clock;
        options.scheduleSave = [](SerialQueue&, std::function<void()>) {};  // the scenes never write
        store = std::make_unique<TranscriptionHistoryStore>(std::filesystem::path(folder.path().toStdString()), 5000,
                                                            std::move(options));
    }
    void add(double secondsAgo, const std::string& text, double duration, std::optional<std::string> app,
             TextFormattingMode mode) {
        clock.setNow(kNow - secondsAgo);
        store->add(text, duration, app ? std::optional<std::string>("org.example.app") : std::nullopt, app, mode);
        clock.setNow(kNow);
    }
};

void fill(HistoryServices& s) {
    s.add(3 * 86400, "Remind me to renew the parking permit before the end of the month.", 0.41, std::nullopt,
          TextFormattingMode::raw);
    s.add(86400 + 3600, "Dear Anna, thank you for the quick reply. Tuesday at ten works for me, and I will bring the "
          "printed plans so we can mark them up together.", 0.92, "Mail", TextFormattingMode::email);
    s.add(5 * 3600, "// Retry the upload once more before giving up, the proxy drops the first connection.", 0.38,
          "Code", TextFormattingMode::code);
    s.add(25 * 60, "Groceries: oat milk, two lemons, basil, the good bread.", 0.27, "Notes", TextFormattingMode::bullets);
    s.add(2 * 60, "Let's move the design review to Thursday afternoon so the new mock-ups are ready.", 0.55, "Chat",
          TextFormattingMode::clean);
}

/// The control window as the shell builds it, on its History tab.
std::unique_ptr<QWidget> historyWindow(SceneContext& context, void (*setup)(HistoryServices&)) {
    auto services = std::make_shared<HistoryServices>();
    context.keepAlive.push_back(services);
    if (setup) setup(*services);
    return gallery::controlWindow(new TranscriptionHistoryView(*services->store, services->chooser, [] { return kNow; }),
                                  new QWidget, 0);
}

TranscriptionHistoryView& historyOf(QWidget& window) { return *window.findChild<TranscriptionHistoryView*>(); }

void selectSecond(QWidget& window, SceneContext&) {
    auto& view = historyOf(window);
    view.selectEntry(view.filteredEntries().at(1).id);
    // The detail pane lays itself out as a shown window would before it paints.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents();
}

void searchForNothing(QWidget& window, SceneContext&) {
    auto& view = historyOf(window);
    // The search runs when its wait is over; the scene does not wait for it.
    view.findChild<QTimer*>(QStringLiteral("searchDebounce"))->setInterval(0);
    view.findChild<QLineEdit*>(QStringLiteral("search"))->setText(QStringLiteral("zebra"));
    QCoreApplication::processEvents();
}

}  // namespace

GALLERY_SCENE("history-empty", [](SceneContext& c) { return historyWindow(c, nullptr); });
GALLERY_SCENE("history-list", [](SceneContext& c) { return historyWindow(c, fill); });
GALLERY_SCENE("history-selected", [](SceneContext& c) { return historyWindow(c, fill); }, selectSecond);
GALLERY_SCENE("history-nomatch", [](SceneContext& c) { return historyWindow(c, fill); }, searchForNothing);

}  // namespace sorvano::gallery
