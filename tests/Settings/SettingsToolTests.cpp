#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "Shared/Files.hpp"
#include "TestSupport.hpp"

namespace sorvano {
namespace {

using test::TempDir;

class SettingsTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::toolBuilt("sorvano-settings")) GTEST_SKIP() << "sorvano-settings is not built";
        ::unsetenv("SORVANO_STREAMING_ENABLED");
    }
    test::ToolRun run(const std::string& arguments) {
        return test::runTool("sorvano-settings", "--file '" + file().string() + "' " + arguments);
    }
    std::filesystem::path file() const { return dir / "Sorvano.conf"; }
    TempDir dir;
};

TEST_F(SettingsTool, DumpTellsWhereEachValueComesFrom) {
    ASSERT_EQ(run("set sorvano.streamingMaxUpdateHz 99").status, 0);
    ::setenv("SORVANO_STREAMING_ENABLED", "off", 1);
    const auto dump = run("dump");
    ::unsetenv("SORVANO_STREAMING_ENABLED");
    ASSERT_EQ(dump.status, 0) << dump.err;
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
        if (c.status == 0) EXPECT_EQ(result.out, std::string(c.output) + "\n") << c.arguments;
    }
    EXPECT_EQ(test::fileMode(file()), 0600u);
}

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

}  // namespace
}  // namespace sorvano
