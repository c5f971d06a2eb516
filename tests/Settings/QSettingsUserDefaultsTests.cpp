#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QSettings>
#include <QString>

#include "Shared/Files.hpp"
#include "Spawn.hpp"
#include "TestSupport.hpp"
#include "app/Settings/QSettingsUserDefaults.hpp"

namespace sorvano {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

const std::string kText = "first line\nsecond = line\n\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x89 @ByteArray(x)";
const Bytes kBytes = {'a', 0, 0xFF, 0xFE, 0xC3, '\n', '=', 0};

std::string hex(const Bytes& bytes) {
    std::string out;
    char buffer[4];
    for (uint8_t b : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02x", b);
        out += buffer;
    }
    return out;
}

// The child half of the two-process tests. It runs before main when the variable is set, so the
// child never starts the test framework.
void runChild(const std::string& mode, const fs::path& file) {
    QSettingsUserDefaults store(file);
    if (mode == "read") {
        nlohmann::json out;
        for (const char* key : {"yes", "no", "max", "min", "tenth", "tiny", "text", "bytes"}) {
            nlohmann::json entry;
            if (auto v = store.boolValue(key)) entry["bool"] = *v;
            if (auto v = store.integerValue(key)) entry["int"] = *v;
            if (auto v = store.doubleValue(key)) entry["double"] = *v;
            if (auto v = store.stringValue(key)) entry["string"] = *v;
            if (auto v = store.dataValue(key)) entry["hex"] = hex(*v);
            out[key] = entry;
        }
        std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else if (mode == "fill") {
        // Another program adds a value of the given size.
        store.set(std::getenv("SORVANO_SETTINGS_CHILD_KEY"), Bytes(std::stoul(std::getenv("SORVANO_SETTINGS_CHILD_BYTES")), 'o'));
        if (store.writeFailure()) std::_Exit(4);
    } else if (mode == "writeloop") {
        // Reports every finished write on descriptor 3 until it is killed.
        const std::string padding(4096, 'p');
        for (int64_t i = 1;; ++i) {
            store.set("counter", i);
            store.set("padding", padding + std::to_string(i));
            char done = 'w';
            if (::write(3, &done, 1) != 1) std::_Exit(3);
        }
    }
}

const bool kChild = [] {
    const char* mode = std::getenv("SORVANO_SETTINGS_CHILD_MODE");
    const char* file = std::getenv("SORVANO_SETTINGS_CHILD_FILE");
    if (mode && file) {
        runChild(mode, file);
        std::fflush(stdout);
        std::_Exit(0);
    }
    return false;
}();

fs::path self() { return fs::read_symlink("/proc/self/exe"); }

/// Starts this program as the child half in `mode` over the file.
pid_t startChild(const std::string& mode, const fs::path& file, const fs::path& log,
                 test::EnvironmentOverrides more = {}, int inheritFd = -1) {
    more.insert(more.begin(), {{"SORVANO_SETTINGS_CHILD_MODE", mode}, {"SORVANO_SETTINGS_CHILD_FILE", file.string()}});
    return test::spawnProcess({self().string()}, more, log, inheritFd);
}

TEST(QSettingsUserDefaults, EveryValueKindIsReadBackByASecondProcess) {
    TempDir dir;
    const auto file = dir / "config" / "Sorvano" / "Sorvano.conf";
    {
        QSettingsUserDefaults store(file);
        store.set("yes", true);
        store.set("no", false);
        store.set("max", std::numeric_limits<int64_t>::max());
        store.set("min", std::numeric_limits<int64_t>::min());
        store.set("tenth", 0.1);
        store.set("tiny", 1e-300);
        store.set("text", kText);
        store.set("bytes", kBytes);
    }
    const auto log = dir / "child.log";
    pid_t pid = startChild("read", file, log);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(test::waitForExit(pid), 0) << test::fileTail(log);
    const auto read = nlohmann::json::parse(readWholeFile(log).value_or("null"), nullptr, false);
    ASSERT_TRUE(read.is_object()) << test::fileTail(log);

    EXPECT_EQ(read["yes"].value("bool", false), true);
    EXPECT_EQ(read["no"].value("bool", true), false);
    EXPECT_EQ(read["max"]["int"].get<int64_t>(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(read["min"]["int"].get<int64_t>(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(read["tenth"]["double"].get<double>(), 0.1);
    EXPECT_EQ(read["tiny"]["double"].get<double>(), 1e-300);
    EXPECT_EQ(read["text"]["string"].get<std::string>(), kText);
    EXPECT_EQ(read["bytes"]["hex"].get<std::string>(), hex(kBytes));

    EXPECT_EQ(test::fileMode(file), 0600u);
    EXPECT_EQ(test::fileMode(file.parent_path()), 0700u);
}

TEST(QSettingsUserDefaults, AnOlderReadableFileBecomesPrivateAtTheNextWrite) {
    TempDir dir;
    const auto file = dir / "Sorvano" / "Sorvano.conf";
    fs::create_directories(file.parent_path());
    fs::permissions(file.parent_path(), fs::perms(0755));
    writeFileAtomically(file, "[General]\nsorvano.launchAtLogin=true\n", fs::perms(0644));
    QSettingsUserDefaults store(file);
    EXPECT_FALSE(store.openedUnreadableFile());
    EXPECT_EQ(store.boolValue("sorvano.launchAtLogin"), true);
    EXPECT_EQ(test::fileMode(file.parent_path()), 0755u) << "a folder that was there keeps its mode";
    store.set("sorvano.soundEffectsEnabled", false);
    EXPECT_EQ(test::fileMode(file), 0600u);
    store.remove("sorvano.launchAtLogin");
    EXPECT_FALSE(store.contains("sorvano.launchAtLogin"));
    EXPECT_FALSE(QSettingsUserDefaults(file).contains("sorvano.launchAtLogin"));
}

TEST(QSettingsUserDefaults, AWriterKilledMidLoopLeavesAFileThatLoads) {
    TempDir dir;
    const auto file = dir / "Sorvano.conf";
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t pid = startChild("writeloop", file, dir / "child.log", {}, progress[1]);
    ::close(progress[1]);
    ASSERT_GT(pid, 0);
    // Kill it while it writes: after a few finished writes, with the next one under way.
    char buffer[25];
    size_t got = 0;
    while (got < sizeof buffer) {
        ssize_t n = ::read(progress[0], buffer + got, sizeof buffer - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::kill(pid, SIGKILL);
    test::waitForExit(pid);
    ::close(progress[0]);
    ASSERT_EQ(got, sizeof buffer) << test::fileTail(dir / "child.log");

    QSettingsUserDefaults reopened(file);
    EXPECT_FALSE(reopened.openedUnreadableFile());
    const auto counter = reopened.integerValue("counter");
    ASSERT_TRUE(counter);
    EXPECT_GE(*counter, 25);
    const auto padding = reopened.stringValue("padding");
    ASSERT_TRUE(padding);
    // The pair is written one key at a time: the padding is of the same or the previous round.
    const std::string suffix = padding->substr(4096);
    EXPECT_TRUE(suffix == std::to_string(*counter) || suffix == std::to_string(*counter - 1)) << suffix;
}

TEST(QSettingsUserDefaults, AnUnreadableFileIsKeptAsideBeforeTheFirstWrite) {
    TempDir dir;
    const auto file = dir / "Sorvano.conf";
    const std::string garbage = "[General\n\x01\x02 not a setting\nsorvano.launchAtLogin=true\n";
    writeFileAtomically(file, garbage, fs::perms(0600));

    QSettingsUserDefaults store(file);
    EXPECT_TRUE(store.openedUnreadableFile());
    EXPECT_EQ(store.corruptCopyPath(), std::nullopt) << "nothing is copied until something is written";
    store.set("sorvano.telemetryEnabled", false);
    const auto copy = store.corruptCopyPath();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->parent_path(), file.parent_path());
    EXPECT_EQ(copy->filename().string().rfind("Sorvano.conf.corrupt-", 0), 0u) << *copy;
    EXPECT_EQ(readWholeFile(*copy), garbage);
    EXPECT_EQ(test::fileMode(*copy), 0600u);

    store.set("sorvano.soundEffectsEnabled", true);
    int copies = 0;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename().string().find(".corrupt-") != std::string::npos) ++copies;
    EXPECT_EQ(copies, 1) << "one copy per unreadable file, not one per write";

    QSettingsUserDefaults reopened(file);
    EXPECT_FALSE(reopened.openedUnreadableFile());
    EXPECT_EQ(reopened.boolValue("sorvano.telemetryEnabled"), false);
}

// A write that would make the file larger than its reader takes is refused before anything is
// written: the file and the value stay as they were, and the refusal is reported and announced as a
// failed write is (the panel shows it), until a change that fits is saved.
TEST(QSettingsUserDefaults, AWriteThatWouldPassTheReadersLimitIsRefusedAndTheFileKept) {
    TempDir dir;
    const auto file = dir / "Sorvano" / "Sorvano.conf";
    QSettingsUserDefaults store(file);
    store.set("sorvano.selectedLanguage", std::string("de"));
    store.set("sorvano.corrections.records", kBytes);
    const auto before = readWholeFile(file);
    std::vector<std::optional<std::string>> announced;
    store.setWriteFailureHandler([&](const std::optional<std::string>& failure) { announced.push_back(failure); });

    // Each of these bytes takes four in the file: a quarter of the limit and one more byte passes it.
    store.set("sorvano.corrections.records", Bytes(QSettingsUserDefaults::maxFileBytes / 4 + 1, 0xE9));
    const auto failure = store.writeFailure();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find(file.string()), std::string::npos) << *failure;
    EXPECT_NE(failure->find("16 MiB"), std::string::npos) << *failure;
    EXPECT_EQ(readWholeFile(file), before);
    EXPECT_EQ(store.dataValue("sorvano.corrections.records"), kBytes);
    store.set("sorvano.telemetryEndpointURL", std::string(QSettingsUserDefaults::maxFileBytes, 'a'));
    EXPECT_TRUE(store.writeFailure());
    EXPECT_FALSE(store.contains("sorvano.telemetryEndpointURL"));
    EXPECT_EQ(readWholeFile(file), before);
    EXPECT_EQ(announced, std::vector<std::optional<std::string>>{failure}) << "announced once";

    store.set("sorvano.selectedLanguage", std::string("fr"));
    EXPECT_EQ(store.writeFailure(), std::nullopt);
    EXPECT_EQ(announced.size(), 2u);
    QSettingsUserDefaults reread(file);
    EXPECT_FALSE(reread.readFailure());
    EXPECT_EQ(reread.stringValue("sorvano.selectedLanguage"), "fr");
    EXPECT_EQ(reread.dataValue("sorvano.corrections.records"), kBytes);
}

// Another program adds to the file after this store read it; the settings library merges that in as
// it writes. A change that passes the limit only together with that addition is taken back at once.
TEST(QSettingsUserDefaults, AChangeThatPassesTheLimitWithAnotherProgramsAdditionIsTakenBack) {
    TempDir dir;
    const auto file = dir / "Sorvano" / "Sorvano.conf";
    QSettingsUserDefaults store(file);
    store.set("sorvano.selectedLanguage", std::string("de"));
    const size_t half = QSettingsUserDefaults::maxFileBytes / 2 + 16;
    const auto log = dir / "child.log";
    pid_t pid = startChild("fill", file, log,
                           {{"SORVANO_SETTINGS_CHILD_KEY", "sorvano.other"},
                            {"SORVANO_SETTINGS_CHILD_BYTES", std::to_string(half)}});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(test::waitForExit(pid), 0) << test::fileTail(log);

    store.set("sorvano.mine", Bytes(half, 'm'));
    const auto failure = store.writeFailure();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("taken back"), std::string::npos) << *failure;
    EXPECT_LE(fs::file_size(file), QSettingsUserDefaults::maxFileBytes);
    QSettingsUserDefaults reread(file);
    ASSERT_FALSE(reread.readFailure()) << *reread.readFailure();
    EXPECT_FALSE(reread.contains("sorvano.mine"));
    EXPECT_EQ(reread.dataValue("sorvano.other").value_or(Bytes()).size(), half);
    EXPECT_EQ(reread.stringValue("sorvano.selectedLanguage"), "de");
}

/// The file as a version without the size limit wrote it, with the settings library's own object: a
/// setting, and data outside ASCII (each byte of it four in the file) that passes the limit.
void writeAsAnEarlierVersion(const fs::path& file) {
    fs::create_directories(file.parent_path());
    QSettings earlier(QString::fromStdString(file.string()), QSettings::NativeFormat);
    earlier.setValue("sorvano.selectedLanguage", "de");
    earlier.setValue("sorvano.corrections.records",
                     QByteArray(qsizetype(QSettingsUserDefaults::maxFileBytes / 4 + 1024), char(0xE9)));
    earlier.sync();
    ASSERT_EQ(earlier.status(), QSettings::NoError);
    ASSERT_GT(fs::file_size(file), QSettingsUserDefaults::maxFileBytes);
}

std::vector<fs::path> oversizedCopies(const fs::path& file) { return test::copiesKeptAside(file, "oversized"); }

// A file that a version without the limit grew past it is read in full once a copy of it is kept
// aside, and left as it is while it would stay past the limit: a change is kept for this run and
// reported unsaved. The change that brings the file within the limit writes it, with the ones kept
// until then; however often the file was read, one copy of it is kept.
TEST(QSettingsUserDefaults, AFileAnEarlierVersionGrewPastTheLimitIsReadAndWrittenOnceAChangeMakesItFit) {
    TempDir dir;
    const auto file = dir / "Sorvano" / "Sorvano.conf";
    writeAsAnEarlierVersion(file);
    const auto original = readWholeFile(file);

    QSettingsUserDefaults store(file);
    ASSERT_FALSE(store.readFailure()) << *store.readFailure();
    EXPECT_EQ(store.stringValue("sorvano.selectedLanguage"), "de");
    EXPECT_EQ(store.dataValue("sorvano.corrections.records").value_or(Bytes()).size(),
              QSettingsUserDefaults::maxFileBytes / 4 + 1024);
    const auto copies = oversizedCopies(file);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readWholeFile(copies[0]), original);
    EXPECT_EQ(test::fileMode(copies[0]), 0600u);
    std::vector<std::optional<std::string>> announced;
    store.setWriteFailureHandler([&](const std::optional<std::string>& failure) { announced.push_back(failure); });

    store.set("sorvano.selectedLanguage", std::string("fr"));
    const auto failure = store.writeFailure();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("larger than 16 MiB"), std::string::npos) << *failure;
    EXPECT_NE(failure->find("kept for this run"), std::string::npos) << *failure;
    EXPECT_EQ(store.stringValue("sorvano.selectedLanguage"), "fr");
    store.set("sorvano.launchAtLogin", true);
    store.remove("sorvano.launchAtLogin");
    EXPECT_TRUE(store.writeFailure());
    EXPECT_FALSE(store.contains("sorvano.launchAtLogin"));
    EXPECT_EQ(readWholeFile(file), original);
    {
        QSettingsUserDefaults another(file);
        EXPECT_EQ(another.stringValue("sorvano.selectedLanguage"), "de");
    }
    EXPECT_EQ(oversizedCopies(file).size(), 1u);

    store.set("sorvano.corrections.records", Bytes(100, 0xE9));
    EXPECT_EQ(store.writeFailure(), std::nullopt);
    EXPECT_LE(fs::file_size(file), QSettingsUserDefaults::maxFileBytes);
    EXPECT_EQ(announced, (std::vector<std::optional<std::string>>{failure, std::nullopt}));
    QSettingsUserDefaults reread(file);
    EXPECT_FALSE(reread.readFailure());
    EXPECT_EQ(reread.stringValue("sorvano.selectedLanguage"), "fr");
    EXPECT_EQ(reread.dataValue("sorvano.corrections.records"), Bytes(100, 0xE9));
    EXPECT_FALSE(reread.contains("sorvano.launchAtLogin"));
    EXPECT_EQ(readWholeFile(copies[0]), original);
    EXPECT_EQ(oversizedCopies(file).size(), 1u);
}

// A file past the limit that cannot be kept aside first (no room for the copy, though a smaller file
// would fit) is refused as today: it is not read, nothing of it is rewritten, and the store says why.
TEST(QSettingsUserDefaults, AFilePastTheLimitThatCannotBeKeptAsideIsLeftAsItIs) {
    test::ScratchFilesystem disk(mebibytes(24));
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    const auto file = disk / "Sorvano.conf";
    writeAsAnEarlierVersion(file);
    const auto original = readWholeFile(file);

    QSettingsUserDefaults store(file);
    const auto refusal = store.readFailure();
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("larger than 16 MiB"), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find("No space left on device"), std::string::npos) << *refusal;
    EXPECT_FALSE(store.contains("sorvano.selectedLanguage"));
    store.set("sorvano.corrections.records", Bytes(100, 0xE9));
    EXPECT_TRUE(store.writeFailure());
    EXPECT_EQ(readWholeFile(file), original);
    EXPECT_TRUE(oversizedCopies(file).empty());
}

// A write that does not reach the disk is reported, with the reason, and announced once.
TEST(QSettingsUserDefaults, WritesThatFailAreReportedNotSwallowed) {
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only" : "full");
        test::ScratchFilesystem disk;
        if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
        const auto file = disk / "Sorvano" / "Sorvano.conf";
        QSettingsUserDefaults store(file);
        store.set("sorvano.selectedLanguage", std::string("de"));
        ASSERT_EQ(store.writeFailure(), std::nullopt);
        const auto before = readWholeFile(file);
        std::vector<std::optional<std::string>> announced;
        store.setWriteFailureHandler([&](const std::optional<std::string>& failure) { announced.push_back(failure); });
        if (readOnly)
            disk.makeReadOnly();
        else
            disk.fill();

        store.set("sorvano.selectedLanguage", std::string("fr"));
        const auto failure = store.writeFailure();
        ASSERT_TRUE(failure);
        EXPECT_NE(failure->find(file.string()), std::string::npos) << *failure;
        EXPECT_NE(failure->find(readOnly ? "Read-only file system" : "No space left on device"), std::string::npos)
            << *failure;
        store.remove("sorvano.selectedLanguage");
        EXPECT_TRUE(store.writeFailure());
        EXPECT_EQ(announced, std::vector<std::optional<std::string>>{failure}) << "announced once, not at every write";
        EXPECT_EQ(readWholeFile(file), before);
    }
}

// Once the disk has room again, the next change is saved with the ones that failed before it, and the
// failure is announced over.
TEST(QSettingsUserDefaults, SavingWorksAgainOnceTheDiskHasRoom) {
    test::ScratchFilesystem disk;
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    const auto file = disk / "Sorvano" / "Sorvano.conf";
    QSettingsUserDefaults store(file);
    store.set("sorvano.selectedLanguage", std::string("de"));
    std::vector<std::optional<std::string>> announced;
    store.setWriteFailureHandler([&](const std::optional<std::string>& failure) { announced.push_back(failure); });
    disk.fill();
    store.set("sorvano.selectedLanguage", std::string("fr"));
    ASSERT_TRUE(store.writeFailure());
    store.set("sorvano.launchAtLogin", true);
    ASSERT_TRUE(store.writeFailure());

    fs::remove(disk / ".filler");
    store.set("sorvano.telemetryEnabled", false);
    EXPECT_EQ(store.writeFailure(), std::nullopt);
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_TRUE(announced[0]);
    EXPECT_EQ(announced[1], std::nullopt);
    QSettingsUserDefaults reread(file);
    EXPECT_EQ(reread.stringValue("sorvano.selectedLanguage"), "fr");
    EXPECT_EQ(reread.boolValue("sorvano.launchAtLogin"), true);
    EXPECT_EQ(reread.boolValue("sorvano.telemetryEnabled"), false);

    // And a failure after that is told again.
    disk.fill();
    store.set("sorvano.selectedLanguage", std::string("it"));
    EXPECT_TRUE(store.writeFailure());
    EXPECT_EQ(announced.size(), 3u);
}

// A file the settings library found damaged is no reason to miss that a later write failed.
TEST(QSettingsUserDefaults, WritesAfterOpeningADamagedFileStillReportFailures) {
    test::ScratchFilesystem disk;
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    const auto file = disk / "Sorvano.conf";
    writeFileAtomically(file, "[General\n\x01\x02 not a setting\nsorvano.launchAtLogin=true\n", fs::perms(0600));
    QSettingsUserDefaults store(file);
    ASSERT_TRUE(store.openedUnreadableFile());
    store.set("sorvano.selectedLanguage", std::string("de"));
    EXPECT_EQ(store.writeFailure(), std::nullopt);
    disk.fill();
    store.set("sorvano.selectedLanguage", std::string("fr"));
    EXPECT_TRUE(store.writeFailure());
    fs::remove(disk / ".filler");
    store.set("sorvano.telemetryEnabled", false);
    EXPECT_EQ(store.writeFailure(), std::nullopt);
    QSettingsUserDefaults reread(file);
    EXPECT_EQ(reread.stringValue("sorvano.selectedLanguage"), "fr");
}

// A settings file that is no regular file, or too large even for one an earlier version grew, is not
// read (no wait for a pipe's writer, no endless read) and never replaced: the store runs on defaults
// and says why.
TEST(QSettingsUserDefaults, FilesThatAreNoSettingsFileAreLeftAsTheyAre) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.conf").c_str(), 0644), 0);
    fs::create_directory(dir / "folder.conf");
    fs::permissions(dir / "folder.conf", fs::perms(0755));
    fs::create_symlink("/dev/zero", dir / "device.conf");
    writeFileAtomically(dir / "huge.conf", "[General]\nsorvano.selectedLanguage=de\n", fs::perms(0644));
    fs::resize_file(dir / "huge.conf", QSettingsUserDefaults::maxRecoveredFileBytes + 1);
    // Text the settings library reads as no setting at all: replacing it would lose all of it.
    const std::string exported = "{\n  \"sorvano.selectedLanguage\": \"de\",\n  \"sorvano.telemetryEndpointURL\": "
                                 "\"https://collector.example/v1/events?a=b\"\n}\n";
    writeFileAtomically(dir / "export.conf", exported, fs::perms(0600));
    writeFileAtomically(dir / "notes.conf", "My notes\nnot one setting in here\n", fs::perms(0600));
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"pipe.conf", "named pipe"},
        {"folder.conf", "folder"},
        {"device.conf", "device"},
        {"huge.conf", "larger than 128 MiB"},
        {"export.conf", "a JSON document"},
        {"notes.conf", "holds no setting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        const auto type = fs::status(path).type();
        const auto contents = fs::is_regular_file(path) && fs::file_size(path) < 4096 ? readWholeFile(path) : std::nullopt;
        QSettingsUserDefaults store(path);
        ASSERT_TRUE(store.readFailure());
        EXPECT_NE(store.readFailure()->find(c.reason), std::string::npos) << *store.readFailure();
        EXPECT_FALSE(store.contains("sorvano.selectedLanguage"));
        store.set("sorvano.selectedLanguage", std::string("fr"));
        EXPECT_EQ(store.stringValue("sorvano.selectedLanguage"), "fr") << "kept for this run";
        ASSERT_TRUE(store.writeFailure());
        EXPECT_NE(store.writeFailure()->find(c.reason), std::string::npos) << *store.writeFailure();
        EXPECT_EQ(fs::status(path).type(), type);
        if (contents) {
            EXPECT_EQ(readWholeFile(path), contents);
        }
    }
    EXPECT_EQ(test::fileMode(dir / "folder.conf"), 0755u);
    EXPECT_EQ(test::fileMode(dir / "huge.conf"), 0644u);
    EXPECT_EQ(fs::file_size(dir / "huge.conf"), QSettingsUserDefaults::maxRecoveredFileBytes + 1);
    EXPECT_TRUE(oversizedCopies(dir / "huge.conf").empty());
}

// A file put in place of the settings file while the store is open is written over only when it is a
// settings file: a settings export copied there is left as it is, and the change is reported unsaved.
TEST(QSettingsUserDefaults, AFilePutInPlaceThatHoldsNoSettingIsNotWrittenOver) {
    TempDir dir;
    const auto file = dir / "Sorvano.conf";
    QSettingsUserDefaults store(file);
    store.set("sorvano.selectedLanguage", std::string("de"));
    const std::string exported = "{\n  \"sorvano.selectedLanguage\": \"de\",\n  \"sorvano.telemetryEndpointURL\": "
                                 "\"https://collector.example/v1/events?a=b\"\n}\n";
    for (const std::string& foreign : {exported, std::string("My notes\nnot one setting in here\n")}) {
        writeFileAtomically(file, foreign, fs::perms(0600));
        store.set("sorvano.selectedLanguage", std::string("fr"));
        ASSERT_TRUE(store.writeFailure());
        EXPECT_NE(store.writeFailure()->find("left as it is"), std::string::npos) << *store.writeFailure();
        EXPECT_EQ(readWholeFile(file), foreign);
    }

    // Another program's settings file is written over as always, with what it holds.
    writeFileAtomically(file, "[General]\nsorvano.launchAtLogin=true\n", fs::perms(0600));
    store.set("sorvano.selectedLanguage", std::string("it"));
    EXPECT_EQ(store.writeFailure(), std::nullopt);
    QSettingsUserDefaults reread(file);
    EXPECT_EQ(reread.boolValue("sorvano.launchAtLogin"), true);
    EXPECT_EQ(reread.stringValue("sorvano.selectedLanguage"), "it");
}

TEST(QSettingsUserDefaults, SeveralThreadsStoreWithoutLosingAWrite) {
    TempDir dir;
    const auto file = dir / "Sorvano.conf";
    {
        QSettingsUserDefaults store(file);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&store, t] {
                for (int i = 0; i < 15; ++i)
                    store.set("k" + std::to_string(t) + "_" + std::to_string(i), int64_t{t * 100 + i});
            });
        for (auto& thread : threads) thread.join();
    }
    QSettingsUserDefaults reopened(file);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 15; ++i)
            EXPECT_EQ(reopened.integerValue("k" + std::to_string(t) + "_" + std::to_string(i)), t * 100 + i);
}

TEST(QSettingsUserDefaults, NumberReadingsOfNumbersAndTexts) {
    TempDir dir;
    QSettingsUserDefaults store(dir / "Sorvano.conf");
    store.set("huge", 1e30);
    store.set("negative", -2.5);
    store.set("textNumber", std::string(" +0.75"));
    store.set("textTiny", std::string("1e-300"));
    store.set("word", std::string("yes"));
    struct Case {
        const char* key;
        std::optional<int64_t> integer;
        std::optional<double> number;
    };
    const Case cases[] = {
        {"huge", std::nullopt, 1e30},  // no integer reading beyond 64 bits
        {"negative", -2, -2.5},
        {"textNumber", std::nullopt, 0.75},
        {"textTiny", std::nullopt, 1e-300},
        {"word", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store.integerValue(c.key), c.integer) << c.key;
        EXPECT_EQ(store.doubleValue(c.key), c.number) << c.key;
    }
}

TEST(QSettingsUserDefaults, DefaultPathFollowsTheConfigHome) {
    EXPECT_EQ(QSettingsUserDefaults::defaultFilePath({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}),
              fs::path("/x/cfg/Sorvano/Sorvano.conf"));
    EXPECT_EQ(QSettingsUserDefaults::defaultFilePath({{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}),
              fs::path("/home/u/.config/Sorvano/Sorvano.conf"));
    EXPECT_EQ(QSettingsUserDefaults::defaultFilePath({{"HOME", "/home/u"}}), fs::path("/home/u/.config/Sorvano/Sorvano.conf"));
}

}  // namespace
}  // namespace sorvano
