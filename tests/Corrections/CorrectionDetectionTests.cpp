/*
 * Tests CorrectionDetectionService: after an insertion it schedules a delayed read of the field
 * through a context reader, compares what it reads with what was inserted, and stores a
 * CorrectionRecord holding the word pairs that changed. A pending detection is replaced by each
 * later insertion; identical insertions in a row multiply the stored record, and enough repeats
 * add a dictionary entry. ManualScheduler keeps each scheduled item with its delay until the test
 * runs it, and ScriptedContextReader returns a scripted field and counts its reads.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "CorrectionFakes.hpp"
#include "PostProcessing/GraphemeText.hpp"

namespace sorvano {
namespace {

using test::gedit;
using test::kate;
using test::ManualScheduler;
using test::ScriptedContextReader;
using Service = CorrectionDetectionService;

// Members initialise in declaration order, so defaults, dictionary and scheduler exist before the
// service that takes them is built.
struct Detection : ::testing::Test {
    InMemoryUserDefaults defaults;
    std::shared_ptr<CustomVocabularyStore> dictionary =
        std::make_shared<CustomVocabularyStore>(defaults, CustomVocabularyStore::defaultKey);
    ManualScheduler scheduler;
    std::shared_ptr<ScriptedContextReader> reader = std::make_shared<ScriptedContextReader>();
    std::shared_ptr<Service> service =
        std::make_shared<Service>(dictionary, defaults, 5, [] { return 3; }, scheduler.function());

    void schedule(const std::string& text, std::optional<FrontmostAppInfo> app = kate()) {
        // Passes the clipboard "clip", which the reader must receive when the delayed read runs.
        service->scheduleDetection(text, app, reader, std::string("clip"));
    }
    std::vector<CorrectionRecord> records() { return service->recordStore().records(); }
};

// The stored insertion is trimmed of the surrounding spaces and newline, and only the changed word
// becomes a pair; the capital and the exclamation mark are not pairs.
TEST_F(Detection, AnEditedFieldIsRecordedAfterTheDelay) {
    schedule("  see you at the cafe tomorrow \n");
    ASSERT_EQ(scheduler.items.size(), 1u);
    EXPECT_EQ(scheduler.items[0].delay, 5);
    reader->showField(kate(), "See you at the caf\u00e9 tomorrow!");
    scheduler.runAll();
    EXPECT_EQ(reader->reads, 1);
    EXPECT_EQ(reader->lastClipboard, "clip");
    EXPECT_EQ(reader->lastApp, kate());
    auto all = records();
    ASSERT_EQ(all.size(), 1u);
    const auto& r = all[0];
    EXPECT_EQ(r.injectedText, "see you at the cafe tomorrow");
    EXPECT_EQ(r.observedText, "See you at the caf\u00e9 tomorrow!");
    EXPECT_EQ(r.appBundleIdentifier, "org.kde.kate");
    EXPECT_EQ(r.appName, "Kate");
    EXPECT_EQ(r.pairs, (std::vector<CorrectionPair>{{"cafe", "caf\u00e9", 1}}));
}

TEST_F(Detection, FieldsThatAreNoCorrection) {
    struct Case {
        const char* field;
        const char* why;
    };
    const Case cases[] = {
        {"SEE you, at the cafe   tomorrow...", "case, punctuation and spacing only"},
        {"See you at the cafe tomorrow! Bring the slides.", "a sentence added"},
        {"completely different words entirely here", "too little in common"},
        {"   ", "an empty field and no selection"},
        {"see you at the cafe tomorrowland", "the insertion still inside it"},
    };
    for (const auto& c : cases) {
        // Each case schedules and runs afresh; none may leave a record behind for the next.
        schedule("see you at the cafe tomorrow");
        reader->showField(kate(), std::string(c.field));
        scheduler.runAll();
        EXPECT_TRUE(records().empty()) << c.why;
    }
}

TEST_F(Detection, AQuarterOfSharedWordsIsEnough) {
    // "alpha beta gamma delta" against "alpha bravo charlie": 1 shared word of 4 distinct in the larger set.
    EXPECT_TRUE(Service::buildCorrectionRecord("alpha beta gamma delta", "alpha bravo charlie", std::nullopt, std::nullopt));
    EXPECT_DOUBLE_EQ(Service::wordSetSimilarity("alpha beta gamma delta", "alpha bravo charlie"), 0.25);
    // 1 of 5 is below a quarter.
    EXPECT_FALSE(Service::buildCorrectionRecord("alpha beta gamma delta echo", "alpha bravo charlie", std::nullopt,
                                                std::nullopt));
    // An empty text shares nothing and gives 0 rather than dividing by zero.
    EXPECT_DOUBLE_EQ(Service::wordSetSimilarity("", "a"), 0.0);
}

TEST_F(Detection, TheSelectionStandsInForAnEmptyField) {
    schedule("I will meat you");
    // A field of one space counts as empty, so the selection is compared instead.
    reader->showField(kate(), std::string(" "), std::string("I will meet you"));
    scheduler.runAll();
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].observedText, "I will meet you");
}

TEST_F(Detection, RepeatsMultiplyAndOtherInsertionsSupersede) {
    reader->showField(kate(), "I will meet you");
    schedule("I will meat you");
    schedule("  i will MEAT you ");
    schedule("I will meat you");
    ASSERT_EQ(scheduler.items.size(), 3u);
    // Three items were queued but only the last does any work: one read, and three records sharing
    // one id.
    scheduler.runAll();  // the two cancelled items do nothing; the last stores three copies
    EXPECT_EQ(reader->reads, 1);
    ASSERT_EQ(records().size(), 3u);
    EXPECT_EQ(records()[0].id, records()[2].id);

    // Afterwards the same text starts again at one copy.
    schedule("I will meat you");
    scheduler.runAll();
    EXPECT_EQ(records().size(), 4u);

    // Another application, or other text, in between: the multiplier starts again and the earlier detection never runs.
    schedule("I will meat you");
    // The gedit insertion supersedes the first and is itself superseded, so only the last one
    // reads and the count starts again at one copy.
    schedule("I will meat you", gedit());
    schedule("I will meat you");
    reader->reads = 0;
    scheduler.runAll();
    EXPECT_EQ(reader->reads, 1);
    EXPECT_EQ(records().size(), 5u);

    // Blank text schedules nothing and leaves the pending detection as it was.
    schedule("I will meat you");
    // Blank text is ignored: the queue keeps its single item and the earlier detection still
    // stores its record.
    schedule(" \n\t ");
    EXPECT_EQ(scheduler.items.size(), 1u);
    scheduler.runAll();
    EXPECT_EQ(records().size(), 6u);
}

TEST_F(Detection, StaleWorkAndAGoneServiceChangeNothing) {
    reader->showField(kate(), "I will meet you");
    schedule("I will meat you");
    auto stale = std::move(scheduler.items[0].work);
    scheduler.items.clear();
    schedule("I will meat you");
    // Work pulled out before the second schedule is stale: running it reads nothing and leaves the
    // repeat count intact.
    stale();  // superseded work that runs anyway does nothing
    EXPECT_EQ(reader->reads, 0);
    scheduler.runAll();
    EXPECT_EQ(records().size(), 2u);  // the pending state survived the stale run: two copies

    schedule("I will meat you");
    service.reset();
    scheduler.runAll();
    // The service is gone before its work runs, so the read count stays at the 1 from the earlier
    // run.
    EXPECT_EQ(reader->reads, 1);
}

TEST_F(Detection, ApplicationChecks) {
    schedule("I will meat you");
    reader->showField(gedit(), "I will meet you");
    // The detection was scheduled for Kate but Gedit is frontmost, so nothing is recorded.
    scheduler.runAll();
    EXPECT_TRUE(records().empty());

    reader->next.reset();  // no frontmost application
    schedule("I will meat you");
    scheduler.runAll();
    EXPECT_TRUE(records().empty());

    reader->showField(gedit(), "I will meet you");
    // With no application given any frontmost one is accepted, and the record takes its id and
    // name from the read.
    schedule("I will meat you", std::nullopt);
    scheduler.runAll();
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].appBundleIdentifier, "org.gnome.gedit");
    EXPECT_EQ(records()[0].appName, "Text Editor");
}

TEST_F(Detection, LongTextsArePairedWholeAndStoredCut) {
    std::string head;
    // 900 repetitions of "word " give 4500 characters plus the 4-letter last word, 4504 in all.
    for (int i = 0; i < 900; ++i) head += "word ";
    std::string inserted = head + "meat";
    std::string observed = head + "meet";
    reader->showField(kate(), observed);
    schedule(inserted);
    scheduler.runAll();
    ASSERT_EQ(records().size(), 1u);
    // The pair is found at the very end, so comparison used the whole texts, while both stored
    // texts are cut to their first 4000 graphemes.
    EXPECT_EQ(records()[0].pairs, (std::vector<CorrectionPair>{{"meat", "meet", 1}}));
    EXPECT_EQ(records()[0].injectedText, prefixGraphemes(inserted, 4000));
    EXPECT_EQ(graphemeCount(records()[0].observedText), 4000u);
}

TEST_F(Detection, ThreeRepeatsLearnAnEntryAndWithoutADictionaryOnlyRecords) {
    reader->showField(kate(), "I will meet you");
    for (int i = 0; i < 3; ++i) schedule("I will meat you");
    scheduler.runAll();
    ASSERT_EQ(dictionary->snapshot().entries.size(), 1u);
    EXPECT_EQ(dictionary->snapshot().entries[0].replacement, "meet");

    InMemoryUserDefaults other;
    ManualScheduler otherScheduler;
    // No dictionary is given, so repeats can only be recorded, never learned.
    auto withoutDictionary = std::make_shared<Service>(nullptr, other, 5, [] { return 2; }, otherScheduler.function());
    withoutDictionary->scheduleDetection("I will meat you", kate(), reader, std::nullopt);
    otherScheduler.runAll();
    EXPECT_EQ(withoutDictionary->recordStore().records().size(), 1u);
}

TEST(DetectionDefaults, NegativeDelayRunsAtTheNextTurnOfTheGuiLoop) {
    InMemoryUserDefaults defaults;
    auto reader = std::make_shared<ScriptedContextReader>();
    reader->showField(kate(), "I will meet you");
    // No scheduler is passed, so the Qt event loop runs the work; the negative delay is stored as
    // 0, as a NaN delay is.
    auto service = std::make_shared<Service>(nullptr, defaults, -3, [] { return 3; });
    EXPECT_EQ(service->captureDelaySeconds(), 0);
    EXPECT_EQ(std::make_shared<Service>(nullptr, defaults, std::nan(""), [] { return 3; })->captureDelaySeconds(), 0);
    service->scheduleDetection("I will meat you", kate(), reader, std::nullopt);
    // Even at zero delay the read is deferred, not run inside scheduleDetection.
    EXPECT_EQ(reader->reads, 0);
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    // One turn of the loop, which the test expects to have run the pending detection by the time
    // the quit timer fires.
    loop.exec();
    EXPECT_EQ(reader->reads, 1);
    EXPECT_EQ(service->recordStore().records().size(), 1u);
}

}  // namespace
}  // namespace sorvano
