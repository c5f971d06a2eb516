#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QSignalSpy>
#include <cstring>
#include <functional>
#include <future>

#include "Progress.hpp"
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

// Instances meet in the runtime folder and in the temporary folder's sorvano-<uid>: both are the
// test's own, or a test would meet whatever instance runs for the user.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all); }
    EnvironmentMap env() const {
        return {{"XDG_RUNTIME_DIR", runtime.path().string()}, {"TMPDIR", temporary.path().string()}};
    }
    test::TempDir runtime;
    test::TempDir temporary;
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
    EXPECT_EQ(sent.get(), SingleInstance::Handover::delivered);
}

// A runtime folder that cannot take the socket must not let a second instance run beside the first.
TEST_F(SingleInstanceTest, AnUnusableRuntimeFolderFallsBackToTheTemporaryFolder) {
    writeFileAtomically(runtime / "a-file", "x");
    for (const std::string& folder : {(runtime / "missing").string(), (runtime / "a-file").string(), std::string("relative")}) {
        SCOPED_TRACE(folder);
        const EnvironmentMap environment{{"XDG_RUNTIME_DIR", folder}, {"TMPDIR", temporary.path().string()}};
        SingleInstance first(environment);
        ASSERT_TRUE(first.listen());
        const std::filesystem::path socket = first.socketPath().toStdString();
        EXPECT_EQ(socket.parent_path().parent_path(), temporary.path());
        EXPECT_EQ(std::filesystem::status(socket.parent_path()).permissions(), std::filesystem::perms::owner_all)
            << "the folder of the socket is private";
        SingleInstance second(environment);
        EXPECT_FALSE(second.listen()) << "a live instance answers";
        QSignalSpy received(&first, &SingleInstance::requestReceived);
        auto sent = std::async(std::launch::async, [&] { return second.sendToRunning(SingleInstance::kShowPanel); });
        ASSERT_TRUE(received.wait(10000));
        EXPECT_EQ(sent.get(), SingleInstance::Handover::delivered);
    }
}

// The first instance had a runtime folder, a later launch has none it can use: it must still find
// the first instead of running beside it.
TEST_F(SingleInstanceTest, ALaunchWithoutTheRuntimeFolderFindsTheInstanceThatHadOne) {
    writeFileAtomically(runtime / "a-file", "x");
    auto first = std::make_unique<SingleInstance>(env());
    ASSERT_TRUE(first->listen());
    EXPECT_EQ(first->socketPath().toStdString(), (runtime / "sorvano.socket").string());
    const std::vector<EnvironmentMap> laterLaunches{
        {{"TMPDIR", temporary.path().string()}},
        {{"XDG_RUNTIME_DIR", (runtime / "missing").string()}, {"TMPDIR", temporary.path().string()}},
        {{"XDG_RUNTIME_DIR", (runtime / "a-file").string()}, {"TMPDIR", temporary.path().string()}},
    };
    for (const EnvironmentMap& environment : laterLaunches) {
        SCOPED_TRACE(environment.count("XDG_RUNTIME_DIR") ? environment.at("XDG_RUNTIME_DIR") : "unset");
        SingleInstance later(environment);
        QSignalSpy received(first.get(), &SingleInstance::requestReceived);
        auto sent = std::async(std::launch::async, [&] { return later.sendToRunning(SingleInstance::kShowPanel); });
        EXPECT_TRUE(received.wait(10000));
        EXPECT_EQ(sent.get(), SingleInstance::Handover::delivered) << "the running instance took the request";
        EXPECT_FALSE(later.listen()) << "a live instance answers";
    }
    first.reset();
    EXPECT_FALSE(std::filesystem::exists(runtime / "sorvano.socket")) << "the sockets go with the instance";

    // And the other way round: the first had none, a later launch has one.
    SingleInstance withoutRuntime({{"TMPDIR", temporary.path().string()}});
    ASSERT_TRUE(withoutRuntime.listen());
    test::TempDir otherRuntime;
    std::filesystem::permissions(otherRuntime.path(), std::filesystem::perms::owner_all);
    SingleInstance withRuntime({{"XDG_RUNTIME_DIR", otherRuntime.path().string()}, {"TMPDIR", temporary.path().string()}});
    EXPECT_FALSE(withRuntime.listen()) << "the first instance is found in the temporary folder";
}

// The shared place sits in a folder anyone may write to: a link or another user's folder planted
// under its name is neither followed nor used, and the runtime folder's socket still works.
TEST_F(SingleInstanceTest, APlantedFolderInTheTemporaryFolderIsNotUsed) {
    test::TempDir elsewhere;
    const auto folder = temporary / ("sorvano-" + std::to_string(::getuid()));
    struct Plant {
        const char* name;
        std::function<bool()> make;  // false: this user cannot plant it
    };
    const std::vector<Plant> plants{
        {"a link to another folder",
         [&] {
             std::filesystem::create_directory_symlink(elsewhere.path(), folder);
             return true;
         }},
        {"another user's folder",
         [&] {
             std::filesystem::create_directory(folder);
             std::filesystem::permissions(folder, std::filesystem::perms::all);
             return ::getuid() == 0 && ::chown(folder.c_str(), 65534, 65534) == 0;
         }},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        std::filesystem::remove_all(folder);
        if (!plant.make()) continue;
        SingleInstance instance(env());
        EXPECT_TRUE(instance.listen());
        EXPECT_EQ(instance.socketPath().toStdString(), (runtime / "sorvano.socket").string());
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << "nothing is made through the link";
        std::error_code unreadable;
        EXPECT_FALSE(std::filesystem::exists(folder / "sorvano.socket", unreadable)) << "nothing is made in it";
        EXPECT_TRUE(std::filesystem::is_symlink(folder) ||
                    std::filesystem::status(folder).permissions() == std::filesystem::perms::all)
            << "another user's folder is left as it is";
    }
}

TEST_F(SingleInstanceTest, NoInstanceTakesNothing) {
    SingleInstance alone(env());
    EXPECT_EQ(alone.sendToRunning(SingleInstance::kShowControlWindow), SingleInstance::Handover::noInstance);
}

// The user's application listens in the user's runtime and temporary folders: the tests' instances
// must neither hand it their requests nor refuse to listen because of it. The application started
// here, from this test program's environment as a user's session starts it, stands for it.
TEST_F(SingleInstanceTest, AnApplicationRunningBesideTheTestsIsNeitherMetNorTaken) {
    if (!test::toolBuilt("sorvano")) GTEST_SKIP() << "sorvano is not built";
    test::TempDir home;
    const std::filesystem::path log = home / "sorvano.log";
    // A home of its own, and a download that goes to a closed port: only the session's folders are shared.
    const pid_t application = test::spawnProcess({test::toolPath("sorvano").string()},
                                                 {{"HOME", home.path().string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_DATA_HOME", (home / "data").string()},
                                                  {"HF_ENDPOINT", "http://127.0.0.1:9"}},
                                                 log);
    ASSERT_GT(application, 0);
    struct Ending {
        pid_t pid;
        ~Ending() { test::stopProcess(pid); }
    } ending{application};
    const auto sessionFolder = privateTemporaryFolder(processEnvironment());
    ASSERT_TRUE(sessionFolder);
    const std::filesystem::path socket = *sessionFolder / "sorvano.socket";
    ASSERT_TRUE(test::waitWhileProgressing([&] { return std::filesystem::exists(socket); },
                                           test::Progress().process(application).file(log)))
        << test::fileTail(log);

    SingleInstance alone(env());
    EXPECT_EQ(alone.sendToRunning(SingleInstance::kShowControlWindow), SingleInstance::Handover::noInstance) << "the application is not met";
    SingleInstance first(env());
    EXPECT_TRUE(first.listen()) << "the application is not taken for a running instance";
    EXPECT_TRUE(std::filesystem::exists(socket)) << "the application's socket is left to it";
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
