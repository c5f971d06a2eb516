/*
 * Tests the shared runtime helpers. SerialQueue is checked for ordering, reentrant sync, error
 * handling and shutdown. The logger is checked for its debug switch, masking of user text and
 * escaping of controls. Also covered: strict parsing of switches and integers, typed user-defaults
 * reads, ISO 8601 text, UUIDs, private atomic file writes, size-limited document reads, the
 * opener's link rules and depth-bounded JSON parsing. The manual executor and clock are what other
 * tests use to run deterministically. Logger tests change the debug switch through static calls
 * and turn it off again before they finish.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <future>
#include <chrono>
#include <thread>
#include <vector>

#include "Shared/BoundedJson.hpp"
#include "Shared/Clock.hpp"
#include "Shared/Environment.hpp"
#include "Shared/Files.hpp"
#include "Shared/Identifiers.hpp"
#include "Shared/Logger.hpp"
#include "Shared/MainThreadExecutor.hpp"
#include "Shared/SerialQueue.hpp"
#include "Shared/TimeFormat.hpp"
#include "Shared/UserDefaults.hpp"
#include "TestSupport.hpp"

using namespace sorvano;

// sync returns only after the hundred earlier jobs have run. That is what lets the test read order
// and threads afterwards without a lock.
TEST(SerialQueue, RunsJobsInOrderOnOneNamedThread) {
    SerialQueue queue("com.sorvano.test.queue");
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 100; ++i)
        queue.async([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    int answer = queue.sync([] { return 42; });
    EXPECT_EQ(answer, 42);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    for (auto id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    // Linux thread names hold at most 15 characters plus the terminator, so the queue name is cut
    // to "com.sorvano.tes".
    char name[16] = {};
    queue.sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
    EXPECT_STREQ(name, "com.sorvano.tes");
}

// A job that throws is logged and the queue goes on to the next job. A sync issued from a job
// already on the queue runs inline rather than waiting for itself, which would never finish.
TEST(SerialQueue, SyncFromTheQueueItselfRunsInlineAndJobsThatThrowDoNotStopIt) {
    SerialQueue queue("q");
    ScopedLogCapture logs;
    queue.async([] { throw std::runtime_error("boom"); });
    int value = queue.sync([&] { return queue.sync([] { return 7; }); });
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(logs.contains("boom"));
}

// Leaving the scope destroys the queue. All ten jobs, each sleeping 1 ms, must still run first,
// while the job delayed by two seconds is dropped unrun.
TEST(SerialQueue, DestructionRunsQueuedWorkAndAbandonsDelayedWork) {
    std::atomic<int> ran{0};
    std::atomic<bool> delayedRan{false};
    {
        SerialQueue queue("q");
        queue.asyncAfter(std::chrono::milliseconds(2000), [&] { delayedRan = true; });
        for (int i = 0; i < 10; ++i)
            queue.async([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++ran;
            });
    }
    EXPECT_EQ(ran, 10);
    EXPECT_FALSE(delayedRan);
}

// The first job deletes the queue from the queue's own thread. The two jobs behind it must still
// run, and the promise lets the test give up after ten seconds instead of hanging.
TEST(SerialQueue, CanBeDestroyedByAJobRunningOnItAndStillFinishesItsWork) {
    std::atomic<int> ran{0};
    std::promise<void> done;
    auto* queue = new SerialQueue("q");
    queue->async([&] { delete queue; });
    queue->async([&] { ++ran; });
    queue->async([&] {
        ++ran;
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(ran, 2);
}

TEST(SerialQueue, DelayedJobRunsAfterItsDelay) {
    SerialQueue queue("q");
    std::atomic<bool> ran{false};
    queue.asyncAfter(std::chrono::milliseconds(20), [&] { ran = true; });
    // Polls up to 200 times at 10 ms, about two seconds, which leaves wide slack for a 20 ms
    // delay.
    for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ran);
}

// With debug off, debug lines are dropped and userText hides its argument. With debug on, userText
// returns the text unchanged. Info lines carry their tag in brackets, and debug lines carry the
// Sorvano-Debug tag.
TEST(Logger, TagsLinesAndKeepsDebugAndUserTextBehindTheSwitch) {
    ScopedLogCapture logs;
    Log::setDebugEnabled(false);
    Log::info("Pipeline", "started");
    Log::debug("hidden");
    auto masked = Log::userText("my secret words");
    EXPECT_EQ(masked.find("secret"), std::string::npos);
    Log::setDebugEnabled(true);
    Log::debug("visible");
    EXPECT_EQ(Log::userText("words"), "words");
    Log::setDebugEnabled(false);
    EXPECT_TRUE(logs.contains("[Pipeline] started\n"));
    EXPECT_TRUE(logs.contains("[Sorvano-Debug] visible"));
    EXPECT_FALSE(logs.contains("hidden"));
}

// Controls are written as visible backslash escapes, so an embedded newline cannot start a forged
// log line and an escape sequence cannot reach a terminal. Tags are escaped the same way.
// Printable non-ASCII text passes through as it is.
TEST(Logger, ControlCharactersFromOutsideCannotForgeLinesOrEscapes) {
    ScopedLogCapture logs;
    Log::info("Profiles", "profile for app id com.example\n[Pipeline] forged line \x1b[2Jcleared\r\t\x7f");
    Log::warning("tag\nline", "x");
    EXPECT_EQ(logs.text(),
              "[Profiles] profile for app id com.example\\n[Pipeline] forged line \\x1b[2Jcleared\\r\\t\\x7f\n"
              "[tag\\nline] x\n");
    EXPECT_EQ(Log::escapedControls("plain text, é ✓"), "plain text, é ✓");

    // The same for the controls outside ASCII, and for bytes that are no UTF-8 at all.
    const struct {
        std::string raw;
        std::string logged;
    } cases[] = {
        {"a\u009b2Jb", "a\\u009b2Jb"},                       // C1 CSI
        {"\u0085next", "\\u0085next"},                       // C1 next line
        {"one\u2028two\u2029", "one\\u2028two\\u2029"},      // line and paragraph separators
        {"user \u202eexe.txt", "user \\u202eexe.txt"},         // right-to-left override
        {"\u2066x\u2069\u200f\u061c", "\\u2066x\\u2069\\u200f\\u061c"},
        {"lone \x9b[2J", "lone \\x9b[2J"},                    // a byte that an 8-bit terminal takes as CSI
        {"cut \xe2\x80", "cut \\xe2\\x80"},
        {"overlong \xc0\xaf \xed\xa0\x80", "overlong \\xc0\\xaf \\xed\\xa0\\x80"},
        {"kept \u00a0\u2027\u2030 \U0001f389", "kept \u00a0\u2027\u2030 \U0001f389"},
    };
    for (const auto& c : cases) EXPECT_EQ(Log::escapedControls(c.raw), c.logged) << c.logged;
}

// parseSwitch trims surrounding whitespace and ignores case, and gives nullopt for anything but
// its eight words. parseDecimalInteger takes one optional sign and digits only, with no spaces or
// trailing text, and refuses values outside int64, while the int64 minimum itself parses.
TEST(Environment, SwitchesAndIntegersParseStrictly) {
    struct Case {
        const char* text;
        std::optional<bool> want;
    };
    for (auto c : {Case{"1", true}, Case{" TRUE ", true}, Case{"Yes", true}, Case{"on", true}, Case{"0", false},
                   Case{"false", false}, Case{"NO", false}, Case{"off\n", false}, Case{"", std::nullopt},
                   Case{"2", std::nullopt}, Case{"enabled", std::nullopt}})
        EXPECT_EQ(parseSwitch(c.text), c.want) << c.text;
    EXPECT_EQ(parseDecimalInteger("+42"), 42);
    EXPECT_EQ(parseDecimalInteger("-7"), -7);
    EXPECT_FALSE(parseDecimalInteger("12a"));
    EXPECT_FALSE(parseDecimalInteger(" 12"));
    EXPECT_FALSE(parseDecimalInteger("-"));
    EXPECT_FALSE(parseDecimalInteger("99999999999999999999"));
    EXPECT_FALSE(parseDecimalInteger("+-5"));
    EXPECT_FALSE(parseDecimalInteger("--5"));
    EXPECT_FALSE(parseDecimalInteger("+"));
    EXPECT_EQ(parseDecimalInteger("-9223372036854775808"), INT64_MIN);
    EnvironmentMap env{{"A", "b"}};
    EXPECT_EQ(environmentValue(env, "A"), "b");
    EXPECT_FALSE(environmentValue(env, "B"));
    EXPECT_FALSE(processEnvironment().empty());
}

// An integer reads back as a double, and a double read as an integer truncates (0.25 gives 0).
// Data is not readable as a string, and a missing key gives an empty result rather than false.
TEST(UserDefaults, TypedReadsConvertLikeAPropertyListStore) {
    InMemoryUserDefaults defaults;
    defaults.set("b", true);
    defaults.set("i", int64_t{5});
    defaults.set("d", 0.25);
    defaults.set("s", std::string("hello"));
    defaults.set("data", toBytes("{}"));
    EXPECT_EQ(defaults.boolValue("b"), true);
    EXPECT_EQ(defaults.integerValue("i"), 5);
    EXPECT_EQ(defaults.doubleValue("i"), 5.0);
    EXPECT_EQ(defaults.integerValue("d"), 0);
    EXPECT_EQ(defaults.stringValue("s"), "hello");
    EXPECT_EQ(defaults.dataValue("data"), toBytes("{}"));
    EXPECT_FALSE(defaults.stringValue("data"));
    EXPECT_FALSE(defaults.boolValue("missing"));
    defaults.remove("b");
    EXPECT_FALSE(defaults.contains("b"));
}

// Whole-second output truncates (.9 is dropped), while the millisecond form rounds (1.9996 becomes
// the next whole second). Offsets are converted to UTC. Infinity and very negative values clamp to
// the ends of the four-digit year range, and NaN gives the epoch. A space separator or trailing
// text is refused.
TEST(TimeFormat, Iso8601RoundTripsWithAndWithoutMilliseconds) {
    EXPECT_EQ(iso8601(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso8601(1781289719.9), "2026-06-12T18:41:59Z");
    EXPECT_EQ(iso8601WithMilliseconds(1781289719.1234), "2026-06-12T18:41:59.123Z");
    EXPECT_EQ(iso8601WithMilliseconds(1.9996), "1970-01-01T00:00:02.000Z");
    EXPECT_DOUBLE_EQ(*parseIso8601("2026-06-12T18:41:59Z"), 1781289719);
    EXPECT_NEAR(*parseIso8601("2026-06-12T18:41:59.250Z"), 1781289719.25, 1e-6);
    EXPECT_DOUBLE_EQ(*parseIso8601("2026-06-12T20:41:59+02:00"), 1781289719);
    EXPECT_EQ(iso8601(std::numeric_limits<double>::infinity()), "9999-12-31T23:59:59Z");
    EXPECT_EQ(iso8601(-1e300), "0001-01-01T00:00:00Z");
    EXPECT_EQ(iso8601(std::numeric_limits<double>::quiet_NaN()), "1970-01-01T00:00:00Z");
    EXPECT_FALSE(parseIso8601("2026-06-12 18:41:59"));
    EXPECT_FALSE(parseIso8601("2026-06-12T18:41:59Zjunk"));
}

TEST(Identifiers, UUIDsAreUpperCaseVersion4AndDistinct) {
    auto a = makeUUID(), b = makeUUID();
    EXPECT_TRUE(isUUID(a));
    EXPECT_NE(a, b);
    // In the 8-4-4-4-12 layout, index 14 is the version digit.
    EXPECT_EQ(a[14], '4');
    for (char c : a) EXPECT_FALSE(c >= 'a' && c <= 'f');
    EXPECT_FALSE(isUUID("not-a-uuid"));
}

// The folder is made with owner-only access, and the file is written with mode 0600. The second
// write replaces the first whole. Writing into a missing folder throws, and reading a missing file
// gives an empty result. The data directory prefers XDG_DATA_HOME and falls back to
// HOME/.local/share, with Sorvano appended.
TEST(Files, AtomicWritesArePrivateAndReplaceWhole) {
    test::TempDir dir;
    auto folder = dir / "Sorvano";
    ensurePrivateDirectory(folder);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    auto file = folder / "doc.json";
    writeFileAtomically(file, "first");
    writeFileAtomically(file, "second");
    EXPECT_EQ(readWholeFile(file), "second");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_THROW(writeFileAtomically(dir / "missing" / "x.json", "y"), std::runtime_error);
    EXPECT_FALSE(readWholeFile(dir / "nope"));
    EXPECT_EQ(applicationDataDirectory({{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}), "/x/data/Sorvano");
    EXPECT_EQ(applicationDataDirectory({{"HOME", "/home/u"}}), "/home/u/.local/share/Sorvano");
}

// Pipes, folders, links to a pipe or a device, and a link that loops to itself are all refused
// with an error naming the path. Each keeps its type afterwards.
TEST(Files, AtomicWritesReplaceOnlyRegularFilesAndFollowLinks) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "pipe", dir / "link-to-pipe");
    fs::create_symlink("/dev/null", dir / "link-to-device");
    fs::create_symlink(dir / "link-to-loop", dir / "link-to-loop");
    for (const char* name : {"pipe", "folder", "link-to-pipe", "link-to-device", "link-to-loop"}) {
        SCOPED_TRACE(name);
        // symlink_status reports the link itself rather than its target, so a replaced link would
        // show up as a changed type.
        const auto before = fs::symlink_status(dir / name).type();
        try {
            writeFileAtomically(dir / name, "bundle");
            ADD_FAILURE() << "written";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find((dir / name).string()), std::string::npos) << error.what();
        }
        EXPECT_EQ(fs::symlink_status(dir / name).type(), before);
    }
    EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));

    // A link to a file (or to where one will be) keeps being a link; its target gets the contents.
    fs::create_directory(dir / "real");
    writeFileAtomically(dir / "real" / "doc.json", "old");
    fs::create_symlink(dir / "real" / "doc.json", dir / "link-to-file");
    fs::create_symlink(dir / "real" / "new.json", dir / "link-to-new");
    writeFileAtomically(dir / "link-to-file", "new");
    writeFileAtomically(dir / "link-to-new", "fresh");
    EXPECT_TRUE(fs::is_symlink(dir / "link-to-file"));
    EXPECT_TRUE(fs::is_symlink(dir / "link-to-new"));
    EXPECT_EQ(readWholeFile(dir / "real" / "doc.json"), "new");
    EXPECT_EQ(readWholeFile(dir / "real" / "new.json"), "fresh");
    // The directory holds exactly the eight entries this test made: five refused names, the real
    // folder and two links.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 8u);  // no temporary file is left behind
}

// ensurePrivateDirectory changes the mode only of folders it creates. Existing folders, reached
// directly or through a link, keep theirs, including the sticky world-writable mode.
TEST(Files, PrivateFoldersAreOnlyTheOnesMade) {
    test::TempDir dir;
    // Shared folders named by the user, directly or through a link, keep their modes.
    fs::create_directory(dir / "pub");
    ::chmod((dir / "pub").c_str(), 01777);
    fs::create_directory(dir / "docs");
    ::chmod((dir / "docs").c_str(), 0755);
    fs::create_directory_symlink(dir / "docs", dir / "link");
    ensurePrivateDirectory(dir / "pub");
    ensurePrivateDirectory(dir / "link");
    auto mode = [](const fs::path& path) { return fs::status(path).permissions(); };
    EXPECT_EQ(mode(dir / "pub"), fs::perms(01777));
    EXPECT_EQ(test::fileMode(dir / "docs"), 0755u);

    // What it makes is private, parents included.
    ensurePrivateDirectory(dir / "pub" / "a" / "b");
    EXPECT_EQ(test::fileMode(dir / "pub" / "a"), 0700u);
    EXPECT_EQ(test::fileMode(dir / "pub" / "a" / "b"), 0700u);
    EXPECT_EQ(mode(dir / "pub"), fs::perms(01777));

    // A file in the way is an error, and stays as it was.
    writeFileAtomically(dir / "afile.json", "x", fs::perms(0644));
    // A file at the path, or a file standing where a parent folder should be, throws a filesystem
    // error. The file keeps its mode and contents.
    EXPECT_THROW(ensurePrivateDirectory(dir / "afile.json"), fs::filesystem_error);
    EXPECT_THROW(ensurePrivateDirectory(dir / "afile.json" / "below"), fs::filesystem_error);
    EXPECT_EQ(test::fileMode(dir / "afile.json"), 0644u);
    EXPECT_EQ(readWholeFile(dir / "afile.json"), "x");
}

// readDocumentFile throws FileReadError naming the path and the reason, while readWholeFile with
// the same limit returns an empty result. 2048 bytes fits a 2 KiB limit exactly, and 2049 does
// not.
TEST(Files, DocumentsAreReadOnlyFromRegularFilesWithinTheirLimit) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    writeFileAtomically(dir / "big.json", std::string(2049, 'x'));
    writeFileAtomically(dir / "fits.json", std::string(2048, 'x'));
    const struct {
        fs::path path;
        const char* reason;
    } refused[] = {
        {dir / "pipe", "named pipe"},       // no writer: opening must not wait for one
        {"/dev/zero", "device"},            // endless
        {dir / "folder", "folder"},
        {dir / "big.json", "larger than 2 KiB"},
        {dir / "missing.json", "no such file"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path.string());
        try {
            readDocumentFile(c.path, kibibytes(2));
            ADD_FAILURE() << "read";
        } catch (const FileReadError& error) {
            const std::string what = error.what();
            EXPECT_NE(what.find(c.path.string()), std::string::npos) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
        EXPECT_FALSE(readWholeFile(c.path, kibibytes(2)));
    }
    EXPECT_EQ(readDocumentFile(dir / "fits.json", kibibytes(2)).size(), 2048u);
    // Files that report no size still read whole.
    EXPECT_FALSE(readDocumentFile("/proc/self/status", kibibytes(64)).empty());
    EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
}

// One opener serves documents, which the user may keep anywhere, and the files the program keeps in a
// folder of its own, which are never reached through a link.
TEST(Files, TheOpenerFollowsALinkAtTheEndOnlyWhenAskedTo) {
    // With LinkAtEnd::refuse, a link as the last part of the path is refused even when it dangles,
    // and O_CREAT then creates nothing at the link's target. Following a link never lets a pipe
    // through. These refusals come from the opener's own checks, so systemError is 0.
    // readDocumentFile follows links and prefixes its message with "cannot read" and the path.
    test::TempDir dir;
    writeFileAtomically(dir / "real.json", "{}");
    fs::create_symlink(dir / "real.json", dir / "link.json");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_symlink(dir / "pipe", dir / "pipe-link");
    fs::create_symlink(dir / "made-through-the-link", dir / "dangling");

    EXPECT_EQ(readDocumentFile(dir / "link.json", kibibytes(1)), "{}");
    const int fd = openRegularFile(dir / "link.json", O_RDONLY, LinkAtEnd::follow);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const struct {
        fs::path path;
        int flags;
        LinkAtEnd links;
        const char* reason;
    } refused[] = {
        {dir / "link.json", O_RDONLY, LinkAtEnd::refuse, "it is a symbolic link"},
        {dir / "dangling", O_WRONLY | O_CREAT, LinkAtEnd::refuse, "it is a symbolic link"},
        {dir / "pipe", O_RDONLY, LinkAtEnd::refuse, "it is a named pipe, not a regular file"},
        {dir / "pipe", O_WRONLY, LinkAtEnd::follow, "it is a named pipe, not a regular file"},
        {dir / "pipe-link", O_RDONLY, LinkAtEnd::follow, "it is a named pipe, not a regular file"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path.string());
        try {
            ::close(openRegularFile(c.path, c.flags, c.links));
            ADD_FAILURE() << "opened";
        } catch (const FileOpenError& error) {
            EXPECT_STREQ(error.what(), c.reason);
            EXPECT_EQ(error.systemError(), 0);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "made-through-the-link"));
    try {
        readDocumentFile(dir / "pipe-link", kibibytes(1));
        ADD_FAILURE() << "read";
    } catch (const FileReadError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "cannot read " + (dir / "pipe-link").string() + ": it is a named pipe, not a regular file");
    }
}

// Nesting is refused while it is parsed, at the bound and not before, for arrays and objects alike, and
// however deep the text goes; text that is no JSON fails as it always did.
TEST(BoundedJson, NestingBeyondTheBoundIsRefusedWhileParsing) {
    // Builds text nested the given number of levels deep, either as arrays or as objects holding
    // member "a", around the number 1.
    auto nested = [](int levels, bool objects) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
        text += "1";
        for (int i = 0; i < levels; ++i) text += objects ? "}" : "]";
        return text;
    };
    for (const bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "objects" : "arrays");
        // Exactly kMaxJsonNesting levels parse and dump back to the same text. One more level, or
        // a million, throws JsonNestingError rather than running out of stack.
        const auto deepest = parseBoundedJson(nested(kMaxJsonNesting, objects));
        EXPECT_EQ(deepest.dump(), nested(kMaxJsonNesting, objects));
        for (const int levels : {kMaxJsonNesting + 1, 1000000}) {
            try {
                parseBoundedJson(nested(levels, objects));
                ADD_FAILURE() << levels << " levels parsed";
            } catch (const JsonNestingError& error) {
                EXPECT_EQ(std::string(error.what()), "it is nested deeper than 64 levels");
            }
        }
    }
    // Malformed text still throws the library's parse_error. A second argument lowers the bound,
    // so three levels fail under a bound of two.
    EXPECT_THROW(parseBoundedJson("[1, 2"), nlohmann::json::parse_error);
    EXPECT_THROW(parseBoundedJson(nested(3, false), 2), JsonNestingError);
}

// Work posted by running work runs within the same pump, and pump returns how many items ran.
TEST(ManualExecutor, RunsPostedWorkOnlyWhenPumped) {
    ManualExecutor executor;
    int ran = 0;
    executor.post([&] {
        ++ran;
        executor.post([&] { ++ran; });
    });
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(executor.pump(), 2u);
    EXPECT_EQ(ran, 2);
}

// The clock counts in seconds and the stopwatch in milliseconds, so advancing by 0.5 shows as 500.
TEST(ManualClock, MovesOnlyWhenAdvanced) {
    ManualClock clock(100);
    Stopwatch watch(clock);
    EXPECT_EQ(watch.elapsedMs(), 0);
    clock.advance(0.5);
    EXPECT_DOUBLE_EQ(watch.elapsedMs(), 500);
    EXPECT_DOUBLE_EQ(clock.now(), 100.5);
}

// CTest hands each test the whole environment list of its folder, not only its first entry (the
// ggml variable keeps a failing model load from starting a debugger). Run by hand, nothing is set.
TEST(TestEnvironment, CTestSetsEveryVariableOfTheList) {
    // SORVANO_SOURCE_DIR being unset marks a run outside CTest, where the other variables are not
    // expected either.
    if (std::getenv("SORVANO_SOURCE_DIR") == nullptr) GTEST_SKIP() << "not run by CTest";
    EXPECT_NE(std::getenv("SORVANO_BUILD_DIR"), nullptr);
    EXPECT_NE(std::getenv("GGML_NO_BACKTRACE"), nullptr);
}
