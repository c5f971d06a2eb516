#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <nlohmann/json.hpp>

#include "HistoryFixture.hpp"
#include "Shared/Identifiers.hpp"
#include "Shared/TimeFormat.hpp"
#include "app/History/HistoryFile.hpp"

namespace sorvano {
namespace {

using json = nlohmann::json;
using test::HistoryFixture;

std::vector<std::string> entryTexts(const std::vector<TranscriptionEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.text);
    return out;
}

TEST(TranscriptionHistoryStore, AddKeepsTheTextAsGivenAndCountsWords) {
    struct Case {
        std::string text;
        int64_t words;
    };
    const Case cases[] = {
        {"  padded text  ", 2},
        {"one\ttwo\nthree", 3},
        {"two     words", 2},
        {"a\xE3\x80\x80" "b\xC2\xA0" "c", 3},  // ideographic and no-break spaces separate words
        {"caf\xC3\xA9 \xF0\x9F\x8E\x89", 2},
    };
    HistoryFixture f;
    auto store = f.open();
    for (const auto& c : cases) {
        store->add(c.text, 1.5, "org.gnome.TextEditor", "Text Editor", TextFormattingMode::clean);
        const auto newest = store->entries().front();
        EXPECT_EQ(newest.text, c.text);
        EXPECT_EQ(newest.wordCount, c.words) << c.text;
        EXPECT_EQ(newest.timestamp, 1'765'500'000.0);
        EXPECT_TRUE(isUUID(newest.id));
    }
}

TEST(TranscriptionHistoryStore, BlankTextAddsNothingAndSchedulesNoSave) {
    HistoryFixture f;
    auto store = f.open();
    int announced = 0;
    QObject::connect(store.get(), &TranscriptionHistoryStore::entriesChanged, [&](const auto&) { ++announced; });
    for (const char* blank : {"", "   ", " \n\t\r\n ", "\xE3\x80\x80"}) store->add(blank, 1, {}, {}, TextFormattingMode::raw);
    EXPECT_TRUE(store->entries().empty());
    EXPECT_TRUE(f.scheduled.empty());
    EXPECT_EQ(announced, 0);
}

TEST(TranscriptionHistoryStore, ChangesWithinOneDebounceShareOneWriteAndLaterOnesGetTheirOwn) {
    HistoryFixture f;
    auto store = f.open();
    store->add("first", 1, {}, {}, TextFormattingMode::raw);
    store->add("second", 1, {}, {}, TextFormattingMode::raw);
    EXPECT_EQ(f.scheduled.size(), 1u);
    f.runScheduled();
    ASSERT_EQ(f.writeCount(), 1u);
    EXPECT_EQ(entryTexts(decodeHistoryFile(f.writes[0]).entries), (std::vector<std::string>{"second", "first"}));

    store->add("third", 1, {}, {}, TextFormattingMode::raw);
    EXPECT_EQ(f.scheduled.size(), 1u);
    f.runScheduled();
    EXPECT_EQ(f.writeCount(), 2u);
    EXPECT_EQ(entryTexts(decodeHistoryFile(*readWholeFile(f.file())).entries),
              (std::vector<std::string>{"third", "second", "first"}));
    EXPECT_EQ(test::fileMode(f.file()), 0600u);
}

TEST(TranscriptionHistoryStore, TheRealDebounceWritesOnItsQueue) {
    HistoryFixture f;
    std::mutex mutex;
    std::condition_variable written;
    int writes = 0;
    auto options = f.options();
    options.scheduleSave = nullptr;  // the store's own one-second delay
    options.writeFile = [&](const std::filesystem::path& path, std::string_view bytes) {
        writeFileAtomically(path, bytes);
        std::lock_guard lock(mutex);
        ++writes;
        written.notify_all();
    };
    TranscriptionHistoryStore store(f.dir.path(), 5000, options);
    store.add("hello", 1, {}, {}, TextFormattingMode::raw);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(written.wait_for(lock, std::chrono::seconds(60), [&] { return writes == 1; }));
    EXPECT_EQ(entryTexts(decodeHistoryFile(*readWholeFile(f.file())).entries), std::vector<std::string>{"hello"});
}

TEST(TranscriptionHistoryStore, FlushWritesOnlyWhatIsPending) {
    HistoryFixture f;
    auto store = f.open();
    store->flushPendingSave();
    EXPECT_EQ(f.writeCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(f.file()));

    store->add("kept", 1, {}, {}, TextFormattingMode::raw);
    store->clearAll();
    store->flushPendingSave();
    ASSERT_EQ(f.writeCount(), 1u);
    EXPECT_EQ(*readWholeFile(f.file()), "[]");
    store->flushPendingSave();
    EXPECT_EQ(f.writeCount(), 1u);
    f.runScheduled();  // the delayed save still runs once its second has passed
    EXPECT_EQ(f.writeCount(), 2u);
}

TEST(TranscriptionHistoryStore, AStoreReleasedBeforeItsSaveWritesNothing) {
    HistoryFixture f;
    auto store = f.open();
    store->add("lost on purpose", 1, {}, {}, TextFormattingMode::raw);
    store.reset();
    f.runScheduled();
    EXPECT_EQ(f.writeCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(f.file()));
}

TEST(TranscriptionHistoryStore, TheNewestEntriesAreKeptUpToTheLimit) {
    HistoryFixture f;
    auto store = f.open(3);
    for (const char* text : {"a", "b", "c", "d"}) store->add(text, 1, {}, {}, TextFormattingMode::raw);
    EXPECT_EQ(entryTexts(store->entries()), (std::vector<std::string>{"d", "c", "b"}));
}

TEST(TranscriptionHistoryStore, ALargerFileLoadsWholeAndIsCutAtTheNextAdd) {
    HistoryFixture f;
    std::vector<TranscriptionEntry> entries;
    for (int i = 0; i < 6000; ++i)
        entries.push_back(TranscriptionEntry::make(makeUUID(), 1'700'000'000.0 - i, "entry " + std::to_string(i), 1,
                                                   std::nullopt, std::nullopt, TextFormattingMode::raw));
    writeFileAtomically(f.file(), encodeHistoryFile(entries));
    auto store = f.open();
    EXPECT_EQ(store->entries().size(), 6000u);
    EXPECT_EQ(store->skippedEntriesAtLoad(), 0u);
    store->add("newest", 1, {}, {}, TextFormattingMode::raw);
    const auto after = store->entries();
    ASSERT_EQ(after.size(), 5000u);
    EXPECT_EQ(after.front().text, "newest");
    EXPECT_EQ(after.back().text, "entry 4998");
    store->flushPendingSave();
    EXPECT_EQ(f.writeCount(), 1u);
    EXPECT_EQ(store->corruptCopyPath(), std::nullopt) << "a clean file is not kept aside";
}

// Saves that cannot reach the disk say so: the flush returns why, and the store announces it once.
TEST(TranscriptionHistoryStore, SavesThatFailAreReportedNotSwallowed) {
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only" : "full");
        test::ScratchFilesystem disk;
        if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
        int argc = 0;
        QCoreApplication app(argc, nullptr);
        HistoryFixture f;
        auto store = std::make_unique<TranscriptionHistoryStore>(disk.path(), 5000, f.options());
        store->add("first", 1, {}, {}, TextFormattingMode::raw);
        ASSERT_EQ(store->flushPendingSave(), std::nullopt);
        const auto before = readWholeFile(disk / "history.json");
        std::vector<std::optional<std::string>> announced;
        QObject::connect(store.get(), &TranscriptionHistoryStore::saveFailureChanged,
                         [&](const std::optional<std::string>& failure) { announced.push_back(failure); });
        if (readOnly)
            disk.makeReadOnly();
        else
            disk.fill();

        store->add("second", 1, {}, {}, TextFormattingMode::raw);
        const auto failure = store->flushPendingSave();
        ASSERT_TRUE(failure);
        EXPECT_NE(failure->find(readOnly ? "Read-only file system" : "No space left on device"), std::string::npos)
            << *failure;
        EXPECT_EQ(store->flushPendingSave(), failure) << "still not on disk";
        store->add("third", 1, {}, {}, TextFormattingMode::raw);
        EXPECT_TRUE(store->flushPendingSave());
        QCoreApplication::processEvents();
        EXPECT_EQ(announced, std::vector<std::optional<std::string>>{failure}) << "announced once, not at every save";
        EXPECT_EQ(readWholeFile(disk / "history.json"), before);
        EXPECT_EQ(entryTexts(store->entries()), (std::vector<std::string>{"third", "second", "first"}));
    }
}

std::vector<std::string> storedTexts(const std::filesystem::path& file) {
    const auto bytes = readWholeFile(file);
    return bytes ? entryTexts(decodeHistoryFile(*bytes).entries) : std::vector<std::string>{};
}

// Lets the store's thread take its announcements until `done` holds, for a minute at most.
bool eventually(const std::function<bool()>& done) {
    const QDeadlineTimer deadline(std::chrono::minutes(1));
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// What the full disk refused is written once it has room again: by the flush (as at quit) or, without
// one, by the save that is tried again a little later; and the failure shown is taken back.
TEST(TranscriptionHistoryStore, ChangesTheFullDiskRefusedAreWrittenOnceItHasRoom) {
    struct Case {
        const char* name;
        std::function<void(TranscriptionHistoryStore&)> change;
        std::vector<std::string> stored;
    };
    const Case cases[] = {
        {"an add", [](auto& store) { store.add("newest", 1, {}, {}, TextFormattingMode::raw); },
         {"newest", "newer", "older"}},
        {"a delete", [](auto& store) { store.deleteEntry(store.entries().back().id); }, {"newer"}},
        {"a clear", [](auto& store) { store.clearAll(); }, {}},
    };
    for (const auto& c : cases) {
        for (const bool flushed : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (flushed ? ", flushed" : ", tried again"));
            test::ScratchFilesystem disk(512 * 1024);
            if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
            int argc = 0;
            QCoreApplication app(argc, nullptr);
            HistoryFixture f;
            auto options = f.options();
            // Flushed, the save is not tried again before the flush; else soon.
            options.retryDelay = flushed ? std::chrono::milliseconds(std::chrono::hours(1))
                                         : std::chrono::milliseconds(20);
            TranscriptionHistoryStore store(disk.path(), 5000, options);
            store.add("older", 1, {}, {}, TextFormattingMode::raw);
            store.add("newer", 1, {}, {}, TextFormattingMode::raw);
            ASSERT_EQ(store.flushPendingSave(), std::nullopt);
            std::vector<std::optional<std::string>> announced;
            QObject::connect(&store, &TranscriptionHistoryStore::saveFailureChanged,
                             [&](const std::optional<std::string>& failure) { announced.push_back(failure); });

            disk.fill();
            c.change(store);
            f.runScheduled();
            ASSERT_TRUE(eventually([&] { return !announced.empty(); }));
            ASSERT_TRUE(announced[0]);
            EXPECT_NE(announced[0]->find("No space left on device"), std::string::npos) << *announced[0];

            std::filesystem::remove(disk / ".filler");
            if (flushed) {
                EXPECT_EQ(store.flushPendingSave(), std::nullopt);
            }
            EXPECT_TRUE(eventually([&] { return storedTexts(disk / "history.json") == c.stored; }))
                << testing::PrintToString(storedTexts(disk / "history.json"));
            EXPECT_TRUE(eventually([&] { return announced.size() == 2; }));
            EXPECT_EQ(announced.back(), std::nullopt) << "the failure is over";
            EXPECT_EQ(entryTexts(store.entries()), c.stored);
            EXPECT_EQ(store.flushPendingSave(), std::nullopt);
        }
    }
}

// The first word of each stored entry: the entries below pad their texts to make their saves large.
std::vector<std::string> storedLabels(const std::filesystem::path& file) {
    std::vector<std::string> labels;
    for (const auto& text : storedTexts(file)) labels.push_back(text.substr(0, text.find(' ')));
    return labels;
}

// The application and sorvano-dictate dictate onto a nearly full disk: the tool's small save fits, the
// application's, with its long dictations, waits for room, and holds entries both older and newer than
// the tool's. Written at last, by the flush or by the save tried again, every entry stands where its
// time puts it, in the file as in the store, and past the limit the oldest by time go.
TEST(TranscriptionHistoryStore, ASaveThatWaitedForRoomKeepsTheHistoryNewestFirst) {
    struct Case {
        const char* name;
        double toolAfter;  // seconds after the application's first waiting entry
        size_t maxEntries;
        std::vector<std::string> stored;
    };
    const Case cases[] = {
        {"between the waiting entries", 60, 5000, {"app-10:02", "tool", "app-10:00", "app-09:59"}},
        {"in the same second as one", 0, 5000, {"app-10:02", "app-10:00", "tool", "app-09:59"}},
        {"past the limit", 60, 2, {"app-10:02", "tool"}},
    };
    int argc = 0;
    QCoreApplication qt(argc, nullptr);
    const std::string padding(24 * 1024, 'w');
    for (const auto& c : cases) {
        for (const bool flushed : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (flushed ? ", flushed" : ", tried again"));
            test::ScratchFilesystem disk(512 * 1024);
            if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
            HistoryFixture app, tool;
            const double start = app.clock.now();
            auto appOptions = app.options();
            if (flushed) {
                appOptions.retryDelay = std::chrono::hours(1);
            } else {
                // The application's own saves: each change's a second after it, on the save queue, and
                // the failed ones' soon after the failure. Which of them takes which entry depends on
                // the machine's pace; the last entry is written by one of them all the same.
                appOptions.scheduleSave = nullptr;
                appOptions.retryDelay = std::chrono::milliseconds(20);
            }
            TranscriptionHistoryStore appStore(disk.path(), c.maxEntries, appOptions);
            bool refused = false;
            QObject::connect(&appStore, &TranscriptionHistoryStore::saveFailureChanged,
                             [&](const std::optional<std::string>& failure) { refused = refused || failure; });
            TranscriptionHistoryStore toolStore(disk.path(), c.maxEntries, tool.options());
            app.clock.setNow(start - 60);
            appStore.add("app-09:59", 1, {}, {}, TextFormattingMode::raw);
            ASSERT_EQ(appStore.flushPendingSave(), std::nullopt);

            disk.fill();
            // Room for a small save, not for one with a long dictation.
            const auto filler = disk / ".filler";
            std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - 16 * 1024);
            app.clock.setNow(start);
            appStore.add("app-10:00 " + padding, 1, {}, {}, TextFormattingMode::raw);
            if (flushed) {
                EXPECT_TRUE(appStore.flushPendingSave());
            } else {
                ASSERT_TRUE(eventually([&] { return refused; }));
            }
            tool.clock.setNow(start + c.toolAfter);
            toolStore.add("tool", 1, {}, {}, TextFormattingMode::raw);
            ASSERT_EQ(toolStore.flushPendingSave(), std::nullopt);
            app.clock.setNow(start + 120);
            appStore.add("app-10:02 " + padding, 1, {}, {}, TextFormattingMode::raw);

            std::filesystem::remove(filler);
            if (flushed) {
                EXPECT_EQ(appStore.flushPendingSave(), std::nullopt);
            }
            const auto file = disk / "history.json";
            EXPECT_TRUE(eventually([&] { return storedLabels(file) == c.stored; }))
                << testing::PrintToString(storedLabels(file));
            EXPECT_TRUE(eventually([&] {
                const auto stored = readWholeFile(file);
                return stored && appStore.entries() == decodeHistoryFile(*stored).entries;
            })) << "the store shows what it wrote";
        }
    }
}

// The history keeps the order its entries were added in, newest first, which their times need not tell
// (a clock set back, a save an earlier version made after waiting for room): the file's order is shown
// and kept, an entry added stands first whatever its time and past the limit the last ones go; another
// process that saves an entry of its own meanwhile puts it by time among those it had not seen, ahead
// of what it had.
TEST(TranscriptionHistoryStore, AnAddedEntryStandsFirstWhateverItsTime) {
    HistoryFixture f, other;
    const double t = f.clock.now();
    auto entry = [](const char* text, double at) {
        return TranscriptionEntry::make(makeUUID(), at, text, 1, {}, {}, TextFormattingMode::raw);
    };
    writeFileAtomically(f.file(), encodeHistoryFile({entry("waited", t - 30), entry("newer", t), entry("earlier", t - 60),
                                                     entry("oldest", t - 90)}));
    auto store = f.open(5);
    TranscriptionHistoryStore otherStore(f.dir.path(), 5, other.options());
    EXPECT_EQ(entryTexts(store->entries()), (std::vector<std::string>{"waited", "newer", "earlier", "oldest"}));

    f.clock.setNow(t - 30 * 86400);  // set back a month
    store->add("said just now", 1, {}, {}, TextFormattingMode::raw);
    std::vector<std::string> kept{"said just now", "waited", "newer", "earlier", "oldest"};
    EXPECT_EQ(entryTexts(store->entries()), kept);
    ASSERT_EQ(store->flushPendingSave(), std::nullopt);
    EXPECT_EQ(storedTexts(f.file()), kept);
    EXPECT_EQ(entryTexts(f.open(5)->entries()), kept) << "as the next process shows it";
    store->add("said after", 1, {}, {}, TextFormattingMode::raw);
    kept = {"said after", "said just now", "waited", "newer", "earlier"};
    EXPECT_EQ(entryTexts(store->entries()), kept);
    ASSERT_EQ(store->flushPendingSave(), std::nullopt);
    EXPECT_EQ(storedTexts(f.file()), kept);

    other.clock.setNow(t + 60);
    otherStore.add("other's", 1, {}, {}, TextFormattingMode::raw);
    ASSERT_EQ(otherStore.flushPendingSave(), std::nullopt);
    kept = {"other's", "said after", "said just now", "waited", "newer"};
    EXPECT_EQ(storedTexts(f.file()), kept);
    EXPECT_EQ(entryTexts(otherStore.entries()), kept);
}

// What the file does not hold yet is told by number and time, never by its words: what the end of the
// application and of sorvano-dictate name as lost when the disk will not take it.
TEST(TranscriptionHistoryStore, UnsavedChangesAreToldByNumberAndTime) {
    HistoryFixture f;
    auto store = f.open();
    const double start = f.clock.now();
    EXPECT_EQ(store->unsavedChanges(), std::nullopt);
    store->add("first secret", 1, {}, {}, TextFormattingMode::raw);
    EXPECT_EQ(store->unsavedChanges(), "1 new entry at " + iso8601(start));
    f.clock.advance(90);
    store->add("second secret", 1, {}, {}, TextFormattingMode::raw);
    store->deleteEntry(makeUUID());
    EXPECT_EQ(store->unsavedChanges(),
              "2 new entries from " + iso8601(start) + " to " + iso8601(start + 90) + " and 1 deletion");
    ASSERT_EQ(store->flushPendingSave(), std::nullopt);
    EXPECT_EQ(store->unsavedChanges(), std::nullopt);
    store->clearAll();
    EXPECT_EQ(store->unsavedChanges(), "2 deletions");
}

// The save a process makes at its end has the last word: when the disk refuses it, no save that was
// due behind it (the debounced one, whose second passed while it waited for another program's lock, or a
// retry) writes once the disk has room again, before the process is gone. What it answers and what
// unsavedChanges() names as lost stay true.
TEST(TranscriptionHistoryStore, TheLastSaveHasTheLastWord) {
    test::ScratchFilesystem disk;
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    HistoryFixture f;
    auto options = f.options();
    options.retryDelay = std::chrono::milliseconds(0);
    auto store = std::make_unique<TranscriptionHistoryStore>(disk.path(), 5000, options);
    store->add("kept", 1, {}, {}, TextFormattingMode::raw);
    ASSERT_EQ(store->flushPendingSave(), std::nullopt);
    disk.fill();
    store->add("lost", 1, {}, {}, TextFormattingMode::raw);
    const auto failure = store->finishSaving();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("No space left on device"), std::string::npos) << *failure;

    std::filesystem::remove(disk / ".filler");
    f.runScheduled();
    EXPECT_EQ(store->unsavedChanges(), "1 new entry at " + iso8601(f.clock.now()));
    store.reset();
    EXPECT_EQ(storedTexts(disk / "history.json"), std::vector<std::string>{"kept"});
}

// A data folder that could not be made when the store opened (the disk full or read-only then) is made
// by a later save once the disk allows it, with what was stored meanwhile.
TEST(TranscriptionHistoryStore, AFolderThatCouldNotBeMadeIsMadeByALaterSave) {
    test::ScratchFilesystem disk;
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    disk.makeReadOnly();
    HistoryFixture f;
    TranscriptionHistoryStore store(disk / "Sorvano", 5000, f.options());
    store.add("words", 1, {}, {}, TextFormattingMode::raw);
    const auto failure = store.flushPendingSave();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("Read-only file system"), std::string::npos) << *failure;

    disk.makeWritable();
    EXPECT_EQ(store.flushPendingSave(), std::nullopt);
    EXPECT_EQ(storedTexts(disk / "Sorvano" / "history.json"), std::vector<std::string>{"words"});
    EXPECT_EQ(test::fileMode(disk / "Sorvano"), 0700u);
}

// A history.json that is no regular file, or too large to be a history, is not read: the store starts
// empty at once, says why, and leaves a special file as it is.
TEST(TranscriptionHistoryStore, FilesThatAreNoHistoryAreNotReadOrReplaced) {
    HistoryFixture f;
    ASSERT_EQ(::mkfifo(f.file().c_str(), 0600), 0);
    auto store = f.open();
    ASSERT_TRUE(store->loadFailure());
    EXPECT_NE(store->loadFailure()->find("named pipe"), std::string::npos) << *store->loadFailure();
    EXPECT_TRUE(store->entries().empty());
    store->add("words", 1, {}, {}, TextFormattingMode::raw);
    const auto failure = store->flushPendingSave();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("not a regular file"), std::string::npos) << *failure;
    EXPECT_TRUE(std::filesystem::is_fifo(f.file()));
    EXPECT_EQ(store->corruptCopyPath(), std::nullopt);
}

// A history.json that cannot be read when a save comes, because it was so at the start or because
// another process left it so since, is left exactly as it is: the save fails and says why, and the
// change waits until the file can be read again.
TEST(TranscriptionHistoryStore, AHistoryThatCannotBeReadIsNeverReplaced) {
    const auto oversize = [](const std::filesystem::path& file) {
        writeFileAtomically(file, "[");
        std::filesystem::resize_file(file, TranscriptionHistoryStore::maxFileBytes + 1);
    };
    for (const bool atLoad : {true, false}) {
        SCOPED_TRACE(atLoad ? "unreadable at load" : "made unreadable after the load");
        HistoryFixture f;
        writeFileAtomically(f.file(), encodeHistoryFile({TranscriptionEntry::make(
                                          makeUUID(), 1'700'000'000.0, "kept", 1, {}, {}, TextFormattingMode::raw)}));
        if (atLoad) oversize(f.file());
        auto store = f.open();
        EXPECT_EQ(store->loadFailure().has_value(), atLoad);
        if (!atLoad) oversize(f.file());

        store->add("words", 1, {}, {}, TextFormattingMode::raw);
        const auto failure = store->flushPendingSave();
        ASSERT_TRUE(failure);
        EXPECT_NE(failure->find("larger than 64 MiB"), std::string::npos) << *failure;
        f.runScheduled();  // nor does the delayed save replace it
        EXPECT_EQ(f.writeCount(), 0u);
        EXPECT_EQ(std::filesystem::file_size(f.file()), TranscriptionHistoryStore::maxFileBytes + 1);
        const auto files = std::distance(std::filesystem::directory_iterator(f.dir.path()), {});
        EXPECT_EQ(files, 1) << "nothing moved or copied aside";
        EXPECT_EQ(store->entries().front().text, "words");

        // Once the user has moved the file out of the way, the next save writes what waited.
        std::filesystem::rename(f.file(), f.dir / "history-old.json");
        store->add("more words", 1, {}, {}, TextFormattingMode::raw);
        EXPECT_EQ(store->flushPendingSave(), std::nullopt);
        EXPECT_EQ(entryTexts(decodeHistoryFile(*readWholeFile(f.file())).entries),
                  (std::vector<std::string>{"more words", "words"}));
    }
}

// A save that would make the file larger than the reader takes leaves out the oldest entries instead,
// as the count limit does; neither the flush nor the delayed save after it empties the history.
TEST(TranscriptionHistoryStore, SavesStayWithinWhatTheReaderTakes) {
    HistoryFixture f;
    const auto stored = test::historyNearTheReadLimit(583, 57'000);
    writeFileAtomically(f.file(), encodeHistoryFile(stored));
    auto store = f.open();
    ASSERT_EQ(store->loadFailure(), std::nullopt);
    ASSERT_EQ(store->entries().size(), 583u);

    store->add(std::string(120'000, 'y'), 1, {}, {}, TextFormattingMode::raw);
    ASSERT_EQ(store->flushPendingSave(), std::nullopt);
    f.runScheduled();  // the delayed save of the same change, a second later
    EXPECT_LE(std::filesystem::file_size(f.file()), TranscriptionHistoryStore::maxFileBytes);
    const auto kept = decodeHistoryFile(*readWholeFile(f.file(), TranscriptionHistoryStore::maxFileBytes)).entries;
    ASSERT_EQ(kept.size(), 583u);
    EXPECT_EQ(kept.front().text.size(), 120'000u);
    EXPECT_EQ(kept.back().id, stored[581].id) << "only the oldest entry is left out";
    EXPECT_EQ(store->entries(), kept);
    EXPECT_EQ(store->corruptCopyPath(), std::nullopt);
}

// What the history could not keep or read back is refused when it is added, with the member named,
// and nothing is saved for it.
TEST(TranscriptionHistoryStore, AddRefusesWhatTheFileCouldNotKeep) {
    struct Case {
        const char* name;
        std::string text;
        double duration;
        const char* says;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"huge duration", "words", 1e308, "durationSeconds must be between 0 and 86400"},
        {"negative duration", "words", -1, "durationSeconds must be between 0 and 86400"},
        {"endless duration", "words", inf, "durationSeconds must be between 0 and 86400"},
        {"no duration", "words", std::nan(""), "durationSeconds must be between 0 and 86400"},
        {"longer than the file may be", std::string(TranscriptionHistoryStore::maxFileBytes, 'x'), 1,
         "larger than the history file may be (64 MiB)"},
        {"longer than the file once escaped", std::string(12 * 1024 * 1024, '\x01'), 1,
         "larger than the history file may be (64 MiB)"},
        {"blank", " \n ", 1, "the text is blank"},
    };
    HistoryFixture f;
    auto store = f.open();
    store->add("kept", 1, {}, {}, TextFormattingMode::raw);
    store->flushPendingSave();
    f.runScheduled();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = store->add(c.text, c.duration, {}, {}, TextFormattingMode::raw);
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->find(c.says), std::string::npos) << *refused;
        EXPECT_EQ(entryTexts(store->entries()), std::vector<std::string>{"kept"});
        EXPECT_TRUE(f.scheduled.empty());
    }
    EXPECT_EQ(store->add("fine", 86400, {}, {}, TextFormattingMode::raw), std::nullopt);
}

// Two stores over one file stand for two processes: each save applies its own additions and deletions to
// the file as the other left it, so neither drops what the other did.
TEST(TranscriptionHistoryStore, SavesKeepWhatAnotherStoreWroteMeanwhile) {
    HistoryFixture f;
    auto app = f.open();
    auto tool = f.open();
    app->add("from the app", 1, {}, {}, TextFormattingMode::raw);
    ASSERT_EQ(app->flushPendingSave(), std::nullopt);
    tool->add("from the tool", 1, {}, {}, TextFormattingMode::raw);
    ASSERT_EQ(tool->flushPendingSave(), std::nullopt);
    app->add("app again", 1, {}, {}, TextFormattingMode::raw);
    ASSERT_EQ(app->flushPendingSave(), std::nullopt);
    const std::vector<std::string> all{"app again", "from the tool", "from the app"};
    EXPECT_EQ(entryTexts(decodeHistoryFile(*readWholeFile(f.file())).entries), all);
    EXPECT_EQ(entryTexts(app->entries()), all) << "a save takes in what the file held";

    // A deletion is not undone by a store that still holds the entry, and a clear removes only what
    // the clearing store has seen.
    const auto toolEntry = app->entries()[1].id;
    tool->deleteEntry(toolEntry);
    ASSERT_EQ(tool->flushPendingSave(), std::nullopt);
    app->add("last", 1, {}, {}, TextFormattingMode::raw);
    ASSERT_EQ(app->flushPendingSave(), std::nullopt);
    EXPECT_EQ(entryTexts(decodeHistoryFile(*readWholeFile(f.file())).entries),
              (std::vector<std::string>{"last", "app again", "from the app"}));
    tool->add("unseen by the app", 1, {}, {}, TextFormattingMode::raw);
    ASSERT_EQ(tool->flushPendingSave(), std::nullopt);
    app->clearAll();
    ASSERT_EQ(app->flushPendingSave(), std::nullopt);
    EXPECT_EQ(entryTexts(decodeHistoryFile(*readWholeFile(f.file())).entries), std::vector<std::string>{"unseen by the app"});
}

// The application follows the file: what another process saves shows without a restart.
TEST(TranscriptionHistoryStore, AFollowingStoreShowsWhatAnotherProcessSaved) {
    if (!test::toolBuilt("sorvano-history")) GTEST_SKIP() << "sorvano-history is not built";
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    HistoryFixture f;
    for (const bool fileExists : {false, true}) {
        SCOPED_TRACE(fileExists ? "history.json exists" : "no history.json yet");
        auto store = f.open();
        store->followFileChanges();
        std::vector<std::string> shown;
        QObject::connect(store.get(), &TranscriptionHistoryStore::entriesChanged,
                         [&](const std::vector<TranscriptionEntry>& entries) { shown = entryTexts(entries); });
        const std::string text = fileExists ? "second words" : "first words";
        ASSERT_EQ(test::runTool("sorvano-history", "--dir '" + f.dir.path().string() + "' add '" + text + "'").status, 0);
        QDeadlineTimer deadline(std::chrono::seconds(60));
        while ((shown.empty() || shown.front() != text) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front(), text);
        EXPECT_EQ(entryTexts(store->entries()), shown);
    }
}

TEST(TranscriptionHistoryStore, SearchMatchesTextThenApplicationNameIgnoringCase) {
    HistoryFixture f;
    auto store = f.open();
    store->add("Meeting notes for Monday", 1, "org.mozilla.firefox", "Firefox", TextFormattingMode::raw);
    store->add("Ünïcode STRASSE", 1, "org.gnome.TextEditor", "Text Editor", TextFormattingMode::raw);
    store->add("no app", 1, std::nullopt, std::nullopt, TextFormattingMode::raw);
    struct Case {
        std::string query;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"", {"no app", "Ünïcode STRASSE", "Meeting notes for Monday"}},
        {"MONDAY", {"Meeting notes for Monday"}},
        {"FIREFOX", {"Meeting notes for Monday"}},
        {"text editor", {"Ünïcode STRASSE"}},
        {"ünï", {"Ünïcode STRASSE"}},
        {"org.mozilla", {}},  // bundle identifiers are not searched
        {" app", {"no app"}},  // the query is not trimmed
        {"raw", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(entryTexts(store->search(c.query)), c.found) << c.query;
}

TEST(TranscriptionHistoryStore, DeleteAndClear) {
    HistoryFixture f;
    auto store = f.open();
    store->add("one", 1, {}, {}, TextFormattingMode::raw);
    store->add("two", 1, {}, {}, TextFormattingMode::raw);
    store->flushPendingSave();
    f.runScheduled();
    const std::string id = store->entries().back().id;

    store->deleteEntry("00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(store->entries().size(), 2u);
    EXPECT_EQ(f.scheduled.size(), 1u) << "a save is scheduled even when nothing matched";
    f.runScheduled();

    std::string lower = id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    store->deleteEntry(lower);
    EXPECT_EQ(entryTexts(store->entries()), std::vector<std::string>{"two"});
    store->clearAll();
    EXPECT_TRUE(store->entries().empty());
}

TEST(TranscriptionHistoryStore, ExportIsPrettySortedAndLeavesOutAbsentNames) {
    HistoryFixture f;
    auto store = f.open();
    store->add("with app", 2.5, "org.mozilla.firefox", "Firefox", TextFormattingMode::email);
    store->add("without app", 0.25, std::nullopt, std::nullopt, TextFormattingMode::raw);
    const std::string text = store->exportJSON();
    const json doc = json::parse(text);
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_FALSE(doc[0].contains("appName"));
    EXPECT_FALSE(doc[0].contains("appBundleIdentifier"));
    EXPECT_EQ(doc[1]["appName"], "Firefox");
    EXPECT_EQ(doc[1]["formattingMode"], "email");
    EXPECT_EQ(doc[1]["timestamp"], "2025-12-12T00:40:00Z");
    EXPECT_NE(text.find("\n    \"durationSeconds\""), std::string::npos);
    EXPECT_LT(text.find("\"durationSeconds\""), text.find("\"formattingMode\""));
}

}  // namespace
}  // namespace sorvano
