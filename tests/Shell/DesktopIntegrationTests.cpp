#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QSignalSpy>
#include <cstring>
#include <future>

#include "Shared/Files.hpp"
#include "Spawn.hpp"
#include "TestSupport.hpp"
#include "Services/LoginItemService.hpp"
#include "app/Shell/SingleInstance.hpp"

namespace sorvano {
namespace {

bool desktopFileValid(const std::filesystem::path& file, std::string* output) {
    if (!test::onPath("desktop-file-validate")) return true;
    test::TempDir dir;
    int status = test::runCommand("desktop-file-validate '" + file.string() + "' > '" + (dir / "out").string() + "' 2>&1");
    *output = readWholeFile(dir / "out").value_or("");
    return status == 0 && output->find("error") == std::string::npos;
}

TEST(LoginItemService, EntryIsWrittenValidAndRemoved) {
    test::TempDir home;
    struct Case {
        const char* name;
        EnvironmentMap env;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME", {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home / "cfg").string()}},
         home / "cfg/autostart/sorvano.desktop"},
        {"relative XDG_CONFIG_HOME is ignored", {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", "cfg"}},
         home / ".config/autostart/sorvano.desktop"},
        {"no XDG_CONFIG_HOME", {{"HOME", home.path().string()}}, home / ".config/autostart/sorvano.desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An installed path with a space and a percent sign must still start the program.
        LoginItemService service(c.env, "/opt/My Apps/100%/sorvano");
        EXPECT_EQ(service.entryPath(), c.expected);
        EXPECT_FALSE(service.isEnabled());
        ASSERT_TRUE(service.setEnabled(true));
        EXPECT_TRUE(service.isEnabled());
        std::string text = readWholeFile(c.expected).value_or("");
        EXPECT_NE(text.find("Exec=\"/opt/My Apps/100%%/sorvano\"\n"), std::string::npos) << text;
        std::string output;
        EXPECT_TRUE(desktopFileValid(c.expected, &output)) << output;
        ASSERT_TRUE(service.setEnabled(true)) << "writing twice replaces the entry";
        ASSERT_TRUE(service.setEnabled(false));
        EXPECT_FALSE(std::filesystem::exists(c.expected));
        EXPECT_TRUE(service.setEnabled(false)) << "removing what is not there is no failure";
    }
}

TEST(LoginItemService, UnwritableConfigFolderReportsFailure) {
    test::TempDir home;
    writeFileAtomically(home / "not-a-folder", "x");
    LoginItemService service({{"XDG_CONFIG_HOME", (home / "not-a-folder").string()}}, "/usr/bin/sorvano");
    EXPECT_FALSE(service.setEnabled(true));
    EXPECT_FALSE(service.isEnabled());
    EXPECT_NE(service.lastError().find("autostart"), std::string::npos) << service.lastError();
}

TEST(LoginItemService, EntrySwitchedOffByTheDesktopIsNotEnabled) {
    test::TempDir home;
    LoginItemService service({{"XDG_CONFIG_HOME", home.path().string()}}, "/usr/bin/sorvano");
    ASSERT_TRUE(service.setEnabled(true));
    const std::string text = readWholeFile(service.entryPath()).value_or("");
    writeFileAtomically(service.entryPath(), text + "Hidden=true\n");
    EXPECT_FALSE(service.isEnabled());
    writeFileAtomically(service.entryPath(), text + "Hidden=false\n");
    EXPECT_TRUE(service.isEnabled());
}

TEST(DesktopEntry, InstalledEntryValidates) {
    if (!test::onPath("desktop-file-validate")) {
        if (std::getenv("CI")) FAIL() << "desktop-file-validate is missing";
        GTEST_SKIP() << "desktop-file-validate is missing";
    }
    std::string output;
    EXPECT_TRUE(desktopFileValid(test::sourceDir() / "app/Shell/resources/sorvano.desktop", &output)) << output;
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all); }
    EnvironmentMap env() const { return {{"XDG_RUNTIME_DIR", runtime.path().string()}}; }
    test::TempDir runtime;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsItsRequestToTheFirst) {
    SingleInstance first(env());
    ASSERT_TRUE(first.listen());
    EXPECT_EQ(first.socketPath().toStdString(), (runtime / "sorvano.socket").string());
    SingleInstance second(env());
    EXPECT_FALSE(second.listen()) << "a live instance answers";

    QSignalSpy received(&first, &SingleInstance::requestReceived);
    // The sender blocks until the listener has read the request, so it runs beside this event loop.
    auto sent = std::async(std::launch::async, [&] { return second.sendToRunning(SingleInstance::kShowPanel); });
    ASSERT_TRUE(received.wait(10000));
    EXPECT_EQ(received.at(0).at(0).toString(), QStringLiteral("show-panel"));
    EXPECT_TRUE(sent.get());
}

// A runtime folder that cannot take the socket must not let a second instance run beside the first.
TEST_F(SingleInstanceTest, AnUnusableRuntimeFolderFallsBackToTheTemporaryFolder) {
    test::TempDir temporary;
    writeFileAtomically(runtime / "a-file", "x");
    for (const std::string& folder : {(runtime / "missing").string(), (runtime / "a-file").string(), std::string("relative")}) {
        SCOPED_TRACE(folder);
        const EnvironmentMap environment{{"XDG_RUNTIME_DIR", folder}, {"TMPDIR", temporary.path().string()}};
        SingleInstance first(environment);
        ASSERT_TRUE(first.listen());
        EXPECT_EQ(std::filesystem::path(first.socketPath().toStdString()).parent_path(), temporary.path());
        SingleInstance second(environment);
        EXPECT_FALSE(second.listen()) << "a live instance answers";
        QSignalSpy received(&first, &SingleInstance::requestReceived);
        auto sent = std::async(std::launch::async, [&] { return second.sendToRunning(SingleInstance::kShowPanel); });
        ASSERT_TRUE(received.wait(10000));
        EXPECT_TRUE(sent.get());
    }
}

TEST_F(SingleInstanceTest, NoInstanceTakesNothing) {
    SingleInstance alone(env());
    EXPECT_FALSE(alone.sendToRunning(SingleInstance::kShowControlWindow));
}

TEST_F(SingleInstanceTest, StaleSocketFromACrashIsReplaced) {
    // A socket file that nothing listens on any more, as a killed instance leaves it.
    const std::string path = (runtime / "sorvano.socket").string();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(path));

    SingleInstance instance(env());
    EXPECT_TRUE(instance.listen());
}

}  // namespace
}  // namespace sorvano
