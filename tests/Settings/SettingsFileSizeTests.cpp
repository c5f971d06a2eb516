// The settings file measured as the settings library writes it, against the file it really writes.

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Files.hpp"
#include "TestSupport.hpp"
#include "app/Settings/QSettingsUserDefaults.hpp"

namespace sorvano {
namespace settings_file_size {

namespace fs = std::filesystem;
using test::TempDir;

// What the store counts for a key and value is what writing it adds to the file, for every kind of
// value and for keys the library escapes, with the escapes of the library's text form (quotes, "\x"
// codes and the hex digits after them, "@" prefixes) counted byte for byte.
TEST(SettingsFileSize, WhatAValueTakesIsWhatWritingItAddsToTheFile) {
    struct Case {
        const char* what;
        std::string key;
        DefaultsValue value;
    };
    const std::vector<Case> cases = {
        {"a Boolean", "sorvano.launchAtLogin", true},
        {"the smallest whole number", "sorvano.hotkeyKeyCode", std::numeric_limits<int64_t>::min()},
        {"a fraction", "sorvano.vadSensitivity", 0.1},
        {"a tiny number", "sorvano.vadSensitivity", 1e-300},
        {"plain text", "sorvano.selectedLanguage", std::string("de")},
        {"text with separators, quoted", "t", std::string("a, b; c=d")},
        {"text with spaces at its ends, quoted", "t", std::string(" x ")},
        {"text with escaped characters", "t", std::string("line\nnext\ttab \"quoted\" back\\slash\a\b\f\r\v")},
        {"controls followed by hex digits", "t", std::string("\x01" "abcDEF9\x1f" "0z\x7f" "a")},
        {"text starting with @", "t", std::string("@ByteArray(x)")},
        {"text with a NUL and a digit after it", "t", std::string("a\0" "1b", 4)},
        {"text outside ASCII", "t", std::string("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x89 \xD0\xB6")},
        {"empty text", "t", std::string()},
        {"data outside ASCII", "d", Bytes{0xC3, 0xA9, 'a', '1', 0xFF, 0x00, '0', ',', '\n', '"', '\\', 0x7F, 'f', 0x05, 'B'}},
        {"data of a JSON document outside ASCII", "d",
         toBytes("[{\"t\":\"Gr\xC3\xBC\xC3\x9F" "e, \xE8\xAA\x9E\",\"n\":12}]")},
        {"empty data", "d", Bytes{}},
        {"data with spaces at its ends", "d", toBytes(" x ")},
        {"a key with characters the library escapes", "weird key!\xC3\xA9", int64_t{1}},
        {"a key outside Latin-1", "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", int64_t{1}},
        {"a key in a group", "group/sub/key", std::string("v")},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / "Sorvano.conf";
        fs::remove(file);
        QSettingsUserDefaults store(file);
        // Another key of the same group first, so that the group's header is already there.
        const size_t slash = c.key.find('/');
        store.set(slash == std::string::npos ? "anchor" : c.key.substr(0, slash + 1) + "anchor", std::string("x"));
        const size_t before = fs::file_size(file);
        store.set(c.key, c.value);
        ASSERT_FALSE(store.writeFailure());
        EXPECT_EQ(fs::file_size(file) - before, store.storedBytes(c.key, c.value)) << readWholeFile(file).value_or("");
    }
}

/// Whether anything is created or written in a folder from now on; the kernel queues each event as
/// it happens, so what a call did is there once it returns.
class FolderWrites {
public:
    explicit FolderWrites(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO);
    }
    ~FolderWrites() { ::close(fd_); }
    bool any() const {
        alignas(inotify_event) char events[4096];
        return ::read(fd_, events, sizeof events) > 0;
    }

private:
    int fd_;
};

// A file as someone may have edited it (a comment, a list, a rectangle, an invalid value, groups),
// then every kind of value: the store lets the file grow to exactly the reader's limit and refuses the
// byte beyond it, however the library writes the rest of the file.
TEST(SettingsFileSize, TheFileMayReachTheReadersLimitExactlyButNotPassIt) {
    TempDir dir;
    const fs::path file = dir / "Sorvano.conf";
    writeFileAtomically(file,
                        "; edited by hand\n[General]\nlist=a, b, c\nrect=@Rect(1 2 3 4)\nnothing=@Invalid()\n"
                        "text=Gr\xC3\xBC\xC3\x9F" "e = \"quoted\"\nflag=true\n\n[group]\nsub\\key=1\n\n"
                        "[general]\nodd=1\n",
                        fs::perms(0600));
    QSettingsUserDefaults store(file);
    ASSERT_FALSE(store.readFailure());
    store.set("sorvano.corrections.records", toBytes("[{\"t\":\"\xC3\xA9\\u00e9 1a\"}]"));
    store.set("sorvano.vadSensitivity", 0.35);
    store.set("other/\xC3\xA9t\xC3\xA9", std::string(" leading"));
    store.set("General/x", true);
    store.set("pad", Bytes(100, 'p'));
    ASSERT_FALSE(store.writeFailure());
    // Each byte of plain data takes one in the file: the rest of the file is what it is now.
    const size_t padToLimit = 100 + QSettingsUserDefaults::maxFileBytes - fs::file_size(file);
    store.set("pad", Bytes(padToLimit, 'p'));
    ASSERT_FALSE(store.writeFailure()) << *store.writeFailure();
    ASSERT_EQ(fs::file_size(file), QSettingsUserDefaults::maxFileBytes);
    const auto atLimit = readWholeFile(file, QSettingsUserDefaults::maxFileBytes);

    // Refused before anything is written: the file is not replaced even by a copy of itself.
    const FolderWrites writes(dir.path());
    store.set("pad", Bytes(padToLimit + 1, 'p'));
    EXPECT_TRUE(store.writeFailure());
    EXPECT_FALSE(writes.any());
    EXPECT_EQ(readWholeFile(file, QSettingsUserDefaults::maxFileBytes), atLimit);
    // A value that does not change the size still fits.
    store.set("sorvano.vadSensitivity", 0.45);
    EXPECT_FALSE(store.writeFailure());

    QSettingsUserDefaults reread(file);
    ASSERT_FALSE(reread.readFailure()) << *reread.readFailure();
    EXPECT_EQ(reread.dataValue("pad").value_or(Bytes()).size(), padToLimit);
    EXPECT_EQ(reread.stringValue("list"), "a, b, c");
    EXPECT_EQ(reread.stringValue("other/\xC3\xA9t\xC3\xA9"), " leading");
}

}  // namespace settings_file_size
}  // namespace sorvano
