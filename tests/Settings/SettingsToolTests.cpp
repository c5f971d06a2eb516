/*
 * Runs the built settings command-line tool as a child process against a settings file in a fresh
 * temporary folder. Each test checks the exit status, standard output, standard error text, and
 * the file's bytes and modes. set, get, dump, export and import are covered. The recurring rule is
 * that a refused command exits with 1, names its reason on standard error and leaves the settings
 * file byte for byte as it was. Some tests prepare the file directly with QSettingsUserDefaults or
 * QSettings to reach states the tool would not produce itself.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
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

// Each test gets its own temporary folder. file() is the settings file inside it, which run()
// passes to the tool with --file.
class SettingsTool : public ::testing::Test {
protected:
    void SetUp() override {
        // The tool inherits the test's environment, so a leftover streaming override would change
        // what dump and get report.
        if (!test::toolBuilt("sorvano-settings")) GTEST_SKIP() << "sorvano-settings is not built";
        ::unsetenv("SORVANO_STREAMING_ENABLED");
    }
    test::ToolRun run(const std::string& arguments) {
        // The path is single-quoted so that it stays one argument inside the command string.
        return test::runTool("sorvano-settings", "--file '" + file().string() + "' " + arguments);
    }
    std::filesystem::path file() const { return dir / "Sorvano.conf"; }
    TempDir dir;
};

TEST_F(SettingsTool, DumpTellsWhereEachValueComesFrom) {
    // A stored 99 is dumped as 30 with the source "stored", so dump shows the effective clamped
    // value. The environment variable exists only for the dump run; its line must show false from
    // "environment". An untouched key is shown as "default".
    ASSERT_EQ(run("set sorvano.streamingMaxUpdateHz 99").status, 0);
    ::setenv("SORVANO_STREAMING_ENABLED", "off", 1);
    const auto dump = run("dump");
    ::unsetenv("SORVANO_STREAMING_ENABLED");
    ASSERT_EQ(dump.status, 0) << dump.err;
    // Returns the text from "key " to the end of its line, or an empty string when the key is
    // absent, so the following finds fail instead of reading elsewhere.
    auto line = [&](const std::string& key) {
        const auto at = dump.out.find(key + " ");
        return at == std::string::npos ? std::string() : dump.out.substr(at, dump.out.find('\n', at) - at);
    };
    EXPECT_NE(line("sorvano.streamingMaxUpdateHz").find("30"), std::string::npos) << line("sorvano.streamingMaxUpdateHz");
    EXPECT_NE(line("sorvano.streamingMaxUpdateHz").find("stored"), std::string::npos);
    EXPECT_NE(line("sorvano.streaming.enabled").find("false"), std::string::npos);
    EXPECT_NE(line("sorvano.streaming.enabled").find("environment"), std::string::npos);
    EXPECT_NE(line("sorvano.selectedModelId").find("default"), std::string::npos);
}

// Its output piped into a program that has ended (`sorvano-settings set KEY VALUE | true`): the value
// is saved, and the tool ends as it would have, its printed value gone nowhere, not killed by the pipe.
TEST_F(SettingsTool, ASetWhoseOutputNobodyReadsEndsAsSaved) {
    // The arguments are passed as a list, and the tool's standard error goes to set.log, whose
    // tail explains a non-zero status.
    const int status = test::runToolIntoClosedPipe(
        "sorvano-settings", {"--file", file().string(), "set", "sorvano.streamingMaxUpdateHz", "12"}, dir / "set.log");
    EXPECT_EQ(status, 0) << test::fileTail(dir / "set.log");
    // A second process reading 12 proves that the value reached the file, not only the first
    // process's output.
    EXPECT_EQ(run("get sorvano.streamingMaxUpdateHz").out, "12\n");
}

// The cases run in order on one file, so each get reads what an earlier set wrote. Setting the
// dictation mode to toggle also makes the hot-key mode toggle. "Toggle" is refused because of its
// case. 3000 is printed as the stored 2000. An unknown key fails for both set and get.
TEST_F(SettingsTool, SetAndGetCheckTheValueLikeTheImport) {
    struct Case {
        const char* arguments;
        int status;
        const char* output;
    };
    const Case cases[] = {
        {"set sorvano.dictationMode toggle", 0, "\"toggle\""},
        {"get sorvano.hotkeyMode", 0, "\"toggle\""},
        {"set sorvano.dictationMode Toggle", 1, ""},
        {"set sorvano.susurraUpdateIntervalMs 3000", 0, "2000"},
        {"set sorvano.hotkeyKeyCode -1", 1, ""},
        {"set sorvano.selectedAudioDeviceUID alsa_input.usb", 0, "\"alsa_input.usb\""},
        {"get sorvano.selectedAudioDeviceUID", 0, "\"alsa_input.usb\""},
        {"set sorvano.nothing 1", 1, ""},
        {"get sorvano.nothing", 1, ""},
    };
    for (const auto& c : cases) {
        const auto result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments << ": " << result.err;
        // Output is compared only on success. A successful set prints the stored value as JSON,
        // with texts quoted.
        if (c.status == 0) EXPECT_EQ(result.out, std::string(c.output) + "\n") << c.arguments;
    }
    // The file the tool creates is readable and writable by its owner only.
    EXPECT_EQ(test::fileMode(file()), 0600u);
}

// The export is a JSON object keyed by setting name. Importing it after the setting has been
// changed restores true. A top-level array is refused as not a settings document, and the file
// keeps its bytes.
TEST_F(SettingsTool, ExportThenImportAndARejectedDocumentChangesNothing) {
    ASSERT_EQ(run("set sorvano.launchAtLogin true").status, 0);
    const auto exported = dir / "sorvano-settings.json";
    ASSERT_EQ(run("export '" + exported.string() + "'").status, 0);
    const auto doc = nlohmann::json::parse(readWholeFile(exported).value_or("{}"));
    EXPECT_EQ(doc["sorvano.launchAtLogin"], true);

    ASSERT_EQ(run("set sorvano.launchAtLogin false").status, 0);
    ASSERT_EQ(run("import '" + exported.string() + "'").status, 0);
    EXPECT_EQ(run("get sorvano.launchAtLogin").out, "true\n");

    const auto before = readWholeFile(file());
    const auto notSettings = dir / "list.json";
    writeFileAtomically(notSettings, "[{\"sorvano.launchAtLogin\": false}]");
    const auto rejected = run("import '" + notSettings.string() + "'");
    EXPECT_EQ(rejected.status, 1);
    EXPECT_NE(rejected.err.find("not a settings document"), std::string::npos) << rejected.err;
    EXPECT_EQ(readWholeFile(file()), before);
}

// What the tool reports as done is in the settings file; when it is not, the reason is given.
TEST_F(SettingsTool, NothingIsReportedSavedThatIsNotOnDisk) {
    // ScratchFilesystem provides a filesystem that the test can make read-only, and the test is
    // skipped when it cannot.
    test::ScratchFilesystem disk;
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    const auto file = disk / "Sorvano" / "Sorvano.conf";
    auto at = [&](const std::string& arguments) {
        return test::runTool("sorvano-settings", "--file '" + file.string() + "' " + arguments);
    };
    ASSERT_EQ(at("set sorvano.selectedLanguage de").status, 0);
    const auto before = readWholeFile(file);
    const auto document = dir / "import.json";
    writeFileAtomically(document, R"({"sorvano.selectedLanguage": "it"})");
    disk.makeReadOnly();
    // Both a set and an import must fail on the read-only disk, print nothing on standard output
    // and quote the system's error text.
    for (const std::string& verb : {std::string("set sorvano.selectedLanguage fr"), "import '" + document.string() + "'"}) {
        SCOPED_TRACE(verb);
        const auto run = at(verb);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Read-only file system"), std::string::npos) << run.err;
    }
    // The earlier value is still readable, showing that the failed writes left the file intact.
    EXPECT_EQ(at("get sorvano.selectedLanguage").out, "\"de\"\n");
    EXPECT_EQ(readWholeFile(file), before);
}

// Values and documents the settings cannot take are refused by name, without a crash or a hang, and
// files that are no document are not read.
TEST_F(SettingsTool, BadValuesAndDocumentsAreReportedByName) {
    ASSERT_EQ(run("set sorvano.selectedLanguage de").status, 0);
    // These bytes are refused as not UTF-8 before anything is stored.
    const auto invalid = run("set sorvano.selectedLanguage '\xff\xfe'");
    EXPECT_EQ(invalid.status, 1) << invalid.err;
    EXPECT_NE(invalid.err.find("not UTF-8"), std::string::npos) << invalid.err;

    auto import = [&](const std::string& name, const std::string& contents) {
        writeFileAtomically(dir / name, contents);
        return run("import '" + (dir / name).string() + "'");
    };
    // 50 KiB of text is far beyond the 64-byte limit the message names. "sets nothing" appears
    // only when no member of a document is usable. Every bad member is reported by name, not just
    // the first.
    const std::string huge(50 * 1024, 'x');
    const struct {
        const char* name;
        std::string contents;
        std::vector<std::string> reported;
    } refused[] = {
        {"empty.json", "{}", {"sets nothing"}},
        {"unknown.json", R"({"sorvano.nothing": 1, "colour": "red"})", {"sorvano.nothing is no setting", "colour is no setting", "sets nothing"}},
        {"types.json", R"({"sorvano.launchAtLogin": "yes", "sorvano.hotkeyKeyCode": -1})",
         {"sorvano.launchAtLogin takes true or false", "sorvano.hotkeyKeyCode takes a whole number", "sets nothing"}},
        {"unoffered.json", R"({"sorvano.dictationMode": "autoVAD"})", {"sorvano.dictationMode takes one of \"pushToTalk\", \"toggle\"", "sets nothing"}},
        {"long.json", "{\"sorvano.selectedLanguage\": \"" + huge + "\"}", {"sorvano.selectedLanguage is longer than 64 bytes"}},
        {"half.json", R"({"sorvano.telemetryEnabled": false, "sorvano.dictationMode": "Toggle"})",
         {"sorvano.dictationMode takes one of \"pushToTalk\", \"toggle\""}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto result = import(c.name, c.contents);
        EXPECT_EQ(result.status, 1);
        for (const auto& text : c.reported) EXPECT_NE(result.err.find(text), std::string::npos) << result.err;
    }
    EXPECT_EQ(run("get sorvano.selectedLanguage").out, "\"de\"\n");
    EXPECT_EQ(run("get sorvano.telemetryEnabled").out, "false\n") << "the good member of a half-good document applies";

    // Endless, waiting and oversized files are refused at once.
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    // resize_file makes a file one byte over 1 MiB without writing its contents. Together with
    // /dev/zero, which never ends, and a named pipe, which would block a reader, it is refused by
    // its kind or size before being read.
    writeFileAtomically(dir / "big.json", "{}");
    std::filesystem::resize_file(dir / "big.json", 1024 * 1024 + 1);
    for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
             {"/dev/zero", "device"}, {(dir / "pipe.json").string(), "named pipe"}, {(dir / "big.json").string(), "larger than 1 MiB"}}) {
        const auto result = run("import '" + path + "'");
        EXPECT_EQ(result.status, 1) << path;
        EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
    }
}

// A settings file that is a pipe, a folder or a device is not read or replaced; the folders named for
// it keep their modes, also through a link.
TEST_F(SettingsTool, SettingsFilesThatAreNoFilesAndTheirFoldersAreLeftAlone) {
    // A sticky world-writable folder and a folder reached through a directory symlink must keep
    // their modes after the tool creates a file in each. The new file must still be 0600.
    std::filesystem::create_directory(dir / "pub");
    ::chmod((dir / "pub").c_str(), 01777);
    std::filesystem::create_directory(dir / "real");
    ::chmod((dir / "real").c_str(), 0755);
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_EQ(test::runTool("sorvano-settings", "--file '" + (dir / "pub" / "x.conf").string() + "' dump").status, 0);
    EXPECT_EQ(test::runTool("sorvano-settings", "--file '" + (dir / "link" / "y.conf").string() + "' set sorvano.launchAtLogin true").status, 0);
    EXPECT_EQ(std::filesystem::status(dir / "pub").permissions(), std::filesystem::perms(01777));
    EXPECT_EQ(test::fileMode(dir / "real"), 0755u);
    EXPECT_EQ(test::fileMode(dir / "real" / "y.conf"), 0600u);

    // A named pipe with mode 0644 and a folder are given as the settings file. Both dump and set
    // are refused, naming the kind.
    ASSERT_EQ(::mkfifo((dir / "pipe.conf").c_str(), 0644), 0);
    std::filesystem::create_directory(dir / "folder.conf");
    ::chmod((dir / "folder.conf").c_str(), 0755);
    for (const auto& [name, reason] : std::vector<std::pair<std::string, std::string>>{{"pipe.conf", "named pipe"}, {"folder.conf", "folder"}}) {
        for (const char* verb : {"dump", "set sorvano.launchAtLogin true"}) {
            const auto result = test::runTool("sorvano-settings", "--file '" + (dir / name).string() + "' " + verb);
            EXPECT_EQ(result.status, 1) << name << " " << verb;
            EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
        }
    }
    // The pipe is neither replaced by a regular file nor given a new mode.
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "pipe.conf"));
    EXPECT_EQ(test::fileMode(dir / "pipe.conf"), 0644u);
    EXPECT_EQ(test::fileMode(dir / "folder.conf"), 0755u);
}

// Values no settings page can produce are refused by name, and `set` says of a value what the import of
// the same value says; the file keeps what it held.
TEST_F(SettingsTool, ValuesNoPageOffersAreRefusedAlikeBySetAndImport) {
    // Seeds valid values so the unchanged file can be compared after every refusal.
    ASSERT_EQ(run("set sorvano.vadSensitivity 0.3").status, 0);
    // 52 lies within 0..126 yet is refused, so the key code must also name a key, not just fall in
    // the range.
    ASSERT_EQ(run("set sorvano.hotkeyKeyCode 49").status, 0);
    ASSERT_EQ(run("set sorvano.dictationMode toggle").status, 0);
    const auto before = readWholeFile(file());
    const struct {
        const char* key;
        const char* value;
        const char* reason;
    } refused[] = {
        {"sorvano.vadSensitivity", "5", "takes a number from 0 to 1"},
        {"sorvano.vadSensitivity", "1e308", "takes a number from 0 to 1"},
        {"sorvano.vadSensitivity", "-1e308", "takes a number from 0 to 1"},
        {"sorvano.vadSensitivity", "-0.1", "takes a number from 0 to 1"},
        {"sorvano.hotkeyKeyCode", "99999999", "takes a whole number from 0 to 126 that names a key"},
        {"sorvano.hotkeyKeyCode", "4294967295", "takes a whole number from 0 to 126 that names a key"},
        {"sorvano.hotkeyKeyCode", "52", "takes a whole number from 0 to 126 that names a key"},
        {"sorvano.dictationMode", "autoVAD", "takes one of \"pushToTalk\", \"toggle\""},
    };
    // Each refused value is tried through set and through a one-member import document. The import
    // message must contain the key followed by the same reason that set gives.
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        const auto set = run(std::string("set ") + c.key + " '" + c.value + "'");
        EXPECT_EQ(set.status, 1);
        EXPECT_NE(set.err.find(c.key), std::string::npos) << set.err;
        EXPECT_NE(set.err.find(c.reason), std::string::npos) << set.err;
        const auto document = dir / "value.json";
        // Only the dictation mode takes text, so only its value is quoted. The others are written
        // bare and parse as JSON numbers, 1e308 included.
        const bool text = std::string(c.key) == "sorvano.dictationMode";
        writeFileAtomically(document, std::string("{\"") + c.key + "\": " + (text ? "\"" : "") + c.value + (text ? "\"" : "") + "}");
        const auto imported = run("import '" + document.string() + "'");
        EXPECT_EQ(imported.status, 1);
        EXPECT_NE(imported.err.find(std::string(c.key) + " " + c.reason), std::string::npos) << imported.err;
        EXPECT_EQ(readWholeFile(file()), before);
    }
    // The bounds 0 and 1 are accepted, and the stored double is printed with a decimal point.
    for (const auto& [value, shown] : std::vector<std::pair<std::string, std::string>>{{"0", "0.0"}, {"1", "1.0"}, {"0.9", "0.9"}}) {
        const auto set = run("set sorvano.vadSensitivity " + value);
        EXPECT_EQ(set.status, 0) << value << ": " << set.err;
        EXPECT_EQ(set.out, shown + "\n");
    }
    // 126 is the largest key code accepted.
    EXPECT_EQ(run("set sorvano.hotkeyKeyCode 126").out, "126\n");
}

// A value or a document nested deeper than any setting is refused with a clear error, not by a crash.
TEST_F(SettingsTool, DeeplyNestedInputIsRefusedNotACrash) {
    ASSERT_EQ(run("set sorvano.selectedLanguage de").status, 0);
    const auto before = readWholeFile(file());
    // 65000 brackets on the command line and 200000 in a file must yield the nesting error rather
    // than a crash, and the file must stay unchanged.
    const std::string deep = std::string(65000, '[') + std::string(65000, ']');
    const auto set = run("set sorvano.selectedLanguage '" + deep + "'");
    EXPECT_EQ(set.status, 1) << "status " << set.status;
    EXPECT_NE(set.err.find("nested deeper than"), std::string::npos) << set.err.substr(0, 300);

    const auto document = dir / "deep.json";
    writeFileAtomically(document, "{\"sorvano.selectedLanguage\": " + std::string(200000, '[') + std::string(200000, ']') + "}");
    const auto imported = run("import '" + document.string() + "'");
    EXPECT_EQ(imported.status, 1) << "status " << imported.status;
    EXPECT_NE(imported.err.find("nested deeper than"), std::string::npos) << imported.err.substr(0, 300);
    EXPECT_EQ(readWholeFile(file()), before);
    EXPECT_EQ(run("get sorvano.selectedLanguage").out, "\"de\"\n");
}

// The settings file is never replaced by a document that cannot be read back as settings: an export
// onto it, under any name, is refused, and a file that holds no setting is neither read as empty nor
// replaced at the next change.
TEST_F(SettingsTool, TheSettingsFileIsNeverReplacedByWhatCannotBeReadBack) {
    // Four names for the settings file are tried: the path itself, a path through ".", a symlink
    // and a hard link. Export and import to each are refused. The hard link has its own name, so
    // the check cannot rely on the path text alone.
    ASSERT_EQ(run("set sorvano.selectedLanguage de").status, 0);
    ASSERT_EQ(run("set sorvano.launchAtLogin true").status, 0);
    const auto before = readWholeFile(file());
    std::filesystem::create_symlink(file(), dir / "link.json");
    std::filesystem::create_hard_link(file(), dir / "hard.json");
    for (const std::string& target : {file().string(), (dir / "." / "Sorvano.conf").string(), (dir / "link.json").string(),
                                      (dir / "hard.json").string()}) {
        SCOPED_TRACE(target);
        const auto exported = run("export '" + target + "'");
        EXPECT_EQ(exported.status, 1);
        EXPECT_NE(exported.err.find("is the settings file"), std::string::npos) << exported.err;
        const auto imported = run("import '" + target + "'");
        EXPECT_EQ(imported.status, 1);
        EXPECT_NE(imported.err.find("is the settings file"), std::string::npos) << imported.err;
        EXPECT_EQ(readWholeFile(file()), before);
    }
    // The symlink must still be a symlink, not replaced by a written file.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
    EXPECT_EQ(run("get sorvano.selectedLanguage").out, "\"de\"\n");

    // A settings document (a dictionary in it makes it tens of kilobytes) given as the settings file.
    const auto json = dir / "export.json";
    // A real export is padded with 600 entries to pass 30000 bytes, then given as --file. It is
    // refused as a JSON document by set, dump and import alike. A prose file is refused as holding
    // no setting, and neither file changes.
    ASSERT_EQ(run("export '" + json.string() + "'").status, 0);
    auto document = nlohmann::json::parse(readWholeFile(json).value_or("{}"));
    for (int i = 0; i < 600; ++i) document["sorvano.note" + std::to_string(i)] = "https://example.org/?word=" + std::to_string(i);
    writeFileAtomically(json, document.dump(2));
    const auto jsonBytes = readWholeFile(json);
    ASSERT_GT(jsonBytes->size(), 30000u);
    writeFileAtomically(dir / "notes.conf", "These are my notes.\nNothing here is a setting.\n");
    for (const auto& [name, reason] : std::vector<std::pair<std::string, std::string>>{
             {"export.json", "a JSON document"}, {"notes.conf", "holds no setting"}}) {
        const auto path = dir / name;
        const auto kept = readWholeFile(path);
        for (const char* verb : {"set sorvano.selectedLanguage fr", "dump", "import '/dev/null'"}) {
            SCOPED_TRACE(name + ": " + verb);
            const auto result = test::runTool("sorvano-settings", "--file '" + path.string() + "' " + verb);
            EXPECT_EQ(result.status, 1);
            EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
            EXPECT_EQ(readWholeFile(path), kept);
        }
    }
    // Files with no setting in them that are still settings files: nothing yet, or nothing but a group.
    for (const std::string contents : {"", "\n\n", "[General]\n", "; kept for later\n[General]\n"}) {
        // An empty file, blank lines or a bare group header, with or without a comment, all count
        // as settings files that a set may write.
        writeFileAtomically(dir / "blank.conf", contents);
        EXPECT_EQ(test::runTool("sorvano-settings", "--file '" + (dir / "blank.conf").string() + "' set sorvano.selectedLanguage fr").status, 0)
            << contents;
    }
}

// A settings file the user may not write is reported with the system's reason.
// A change that would make the settings file larger than its reader takes is refused: the tool says
// so, and the file stays as it was, as the next start reads it.
TEST_F(SettingsTool, AChangeThatWouldMakeTheFileTooLargeToReadIsRefused) {
    {
        // The file is prepared directly with QSettingsUserDefaults in its own scope, which ends
        // before the tool runs. One byte of plain data adds one byte to the file, so the pad size
        // can be computed exactly.
        QSettingsUserDefaults store(file());
        store.set("sorvano.selectedLanguage", std::string("de"));
        store.set("pad", Bytes(100, 'p'));
        // Plain data takes a byte in the file a byte: this leaves room for ten more.
        store.set("pad", Bytes(100 + QSettingsUserDefaults::maxFileBytes - 10 - std::filesystem::file_size(file()), 'p'));
        ASSERT_FALSE(store.writeFailure());
    }
    ASSERT_EQ(std::filesystem::file_size(file()), QSettingsUserDefaults::maxFileBytes - 10);
    const auto before = readWholeFile(file(), QSettingsUserDefaults::maxFileBytes);
    // "de-CH-x-twelve" is 12 bytes longer than "de", which is more than the 10 bytes left, so the
    // set must be refused and print nothing.
    const auto result = run("set sorvano.selectedLanguage de-CH-x-twelve");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("larger than 16 MiB"), std::string::npos) << result.err;
    EXPECT_EQ(readWholeFile(file(), QSettingsUserDefaults::maxFileBytes), before);
    // "fr" has the same length as "de", so it still fits; a refusal does not block later changes
    // that fit.
    EXPECT_EQ(run("set sorvano.selectedLanguage fr").status, 0);
    EXPECT_EQ(run("get sorvano.selectedLanguage").out, "\"fr\"\n");
}

// A settings file that an earlier version grew past the limit with correction records outside ASCII:
// the tool reads it, says where its copy is kept and leaves it as it is; a change first trims the
// records, as the application's start does, so the file is written within the limit.
TEST_F(SettingsTool, AFileAnEarlierVersionGrewPastTheLimitIsReadAndAChangeWritesItWithinTheLimit) {
    // 800 records, each with two strings of 1400 "é" characters, written by plain QSettings, push
    // the file past the limit that QSettingsUserDefaults enforces. The assertion below confirms
    // it.
    nlohmann::json records = nlohmann::json::array();
    std::string text;
    for (int i = 0; i < 1400; ++i) text += "\u00e9";
    for (int n = 1; n <= 800; ++n) {
        char id[37];
        // The id is 36 characters plus the terminating NUL, with n zero-padded to the last 12
        // digits.
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
        const nlohmann::json pair = {{"original", "gr\u00fc\u00dfe"}, {"corrected", "gr\u00fc\u00dfen"}, {"count", 1}};
        records.push_back({{"id", id}, {"capturedAt", 700000000.0 + n}, {"injectedText", text},
                           {"observedText", text + "s"}, {"pairs", nlohmann::json::array({pair})}});
    }
    {
        QSettings earlier(QString::fromStdString(file().string()), QSettings::NativeFormat);
        earlier.setValue("sorvano.selectedLanguage", "de");
        const std::string stored = records.dump();
        earlier.setValue("sorvano.corrections.records", QByteArray(stored.data(), qsizetype(stored.size())));
    }
    ASSERT_GT(std::filesystem::file_size(file()), QSettingsUserDefaults::maxFileBytes);
    const auto original = readWholeFile(file());
    auto copies = [&] { return test::copiesKeptAside(file(), "oversized"); };

    // A get reads the oversized file, prints the value and names on standard error the single copy
    // it kept aside. The file itself is left unchanged.
    const auto got = run("get sorvano.selectedLanguage");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "\"de\"\n");
    ASSERT_EQ(copies().size(), 1u);
    EXPECT_NE(got.err.find(copies()[0].filename().string()), std::string::npos) << got.err;
    EXPECT_EQ(readWholeFile(file()), original);

    // A set trims the records before writing, so the result fits within the limit. The copy kept
    // aside still holds the original bytes, and no second copy is made.
    const auto set = run("set sorvano.selectedLanguage fr");
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "\"fr\"\n");
    EXPECT_LE(std::filesystem::file_size(file()), QSettingsUserDefaults::maxFileBytes);
    EXPECT_EQ(run("get sorvano.selectedLanguage").out, "\"fr\"\n");
    ASSERT_EQ(copies().size(), 1u);
    EXPECT_EQ(readWholeFile(copies()[0]), original);
}

// The folder is 0755 and the file 0400. The tool runs behind the prefix from unprivilegedPrefix,
// since mode bits alone do not stop a root process. The set must fail with the system's
// "Permission denied" and leave the bytes unchanged.
TEST_F(SettingsTool, AFileThatMayNotBeWrittenIsReportedWithTheReason) {
    ASSERT_EQ(run("set sorvano.selectedLanguage de").status, 0);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(file().c_str(), 0400);
    const std::string prefix = test::unprivilegedPrefix();
    const auto before = readWholeFile(file());
    const auto result = test::runTool("sorvano-settings", "--file '" + file().string() + "' set sorvano.selectedLanguage fr", prefix);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Permission denied"), std::string::npos) << result.err;
    EXPECT_EQ(readWholeFile(file()), before);
}

}  // namespace
}  // namespace sorvano
