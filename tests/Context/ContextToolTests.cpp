// sorvano-desktop's context and correction-watch verbs as a user runs them, against windows of both
// toolkits on a private desktop with its accessibility bus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "AccessibleDesktop.hpp"
#include "Corrections/CorrectionRecordStore.hpp"
#include "GtkContextWindow.hpp"
#include "Settings/QSettingsUserDefaults.hpp"
#include "TestDesktop.hpp"

namespace sorvano {
namespace {

using json = nlohmann::json;
using Desktop = test::AccessibleDesktop;
using test::TestWindow;

/// Sets a variable of this process (and so of the tools it runs) for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (previous_) ::setenv(name_, previous_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

class ContextTool : public ::testing::Test {
protected:
    void SetUp() override {
        SORVANO_REQUIRE_ACCESSIBLE_DESKTOP();
        for (const char* tool : {"sorvano-desktop", "sorvano-test-window"})
            if (!test::toolBuilt(tool)) GTEST_SKIP() << tool << " is not built";
    }
    test::TempDir dir;
    // The settings file the tool learns into.
    ScopedVariable configHome{"XDG_CONFIG_HOME", (dir / "config").string()};
};

TEST_F(ContextTool, ContextPrintsTheFrontWindowsFieldAndSnippet) {
    auto environment = Desktop::bus->environment();
    environment.emplace_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    TestWindow window(Desktop::x->display(),
                      TestWindow::Options()
                          .withTitle("server.go \u2014 Project")
                          .withAppId("org.kde.kate")
                          .withText("hello brave new world")
                          .withSelection(6, 11)
                          .withEnvironment(environment),
                      dir.path());
    ASSERT_TRUE(window.waitReady()) << window.failure();
    ASSERT_TRUE(Desktop::bus->waitForApplication(window.pid())) << window.failure();

    const auto run = test::runTool("sorvano-desktop", "context");
    ASSERT_EQ(run.status, 0) << run.err;
    const json out = json::parse(run.out);
    const json& context = out.at("context");
    EXPECT_EQ(context.at("bundleIdentifier"), "org.kde.kate");
    EXPECT_EQ(context.at("windowTitle"), "server.go \u2014 Project");
    EXPECT_EQ(context.at("fieldValue"), "hello brave new world");
    EXPECT_EQ(context.at("selectedText"), "brave");
    EXPECT_EQ(context.at("cursorPosition"), 6);
    EXPECT_EQ(context.at("programmingLanguage"), "Go");
    const std::string snippet = out.at("snippet");
    EXPECT_NE(snippet.find("server.go \u2014 Project"), std::string::npos) << snippet;
    EXPECT_NE(snippet.find("brave"), std::string::npos) << snippet;
}

// A PyQt6 program made with `QApplication([])` names itself nowhere (no WM_CLASS): it is known by its
// process, and its field, holding an emoji that Qt counts as two, is read with the caret at its end.
TEST_F(ContextTool, AProgramWithoutAWindowClassIsKnownByItsProcess) {
    test::Qt6LineField field(Desktop::x->display(), *Desktop::bus, "great \U0001F44D", std::nullopt, true);
    ASSERT_TRUE(field.ready()) << field.log();

    const auto run = test::runTool("sorvano-desktop", "context");
    ASSERT_EQ(run.status, 0) << run.err;
    const json out = json::parse(run.out);
    ASSERT_TRUE(out.at("context").is_object()) << run.out;
    const json& context = out.at("context");
    EXPECT_EQ(context.at("bundleIdentifier").get<std::string>().rfind("python3", 0), 0u) << context.dump();
    EXPECT_EQ(context.value("fieldValue", ""), "great \U0001F44D") << context.dump();
    EXPECT_EQ(context.value("cursorPosition", -1), 7) << context.dump();
}

// The field already shows the user's edit and ignores the typing, so the look after the delay finds
// the correction however slowly the machine runs. One earlier observation of the same pairs is stored:
// this one reaches the threshold of 2 and both are learned.
TEST_F(ContextTool, CorrectionWatchStoresTheRecordAndPrintsWhatItLearned) {
    const std::string inserted = "I will meat you at the cafe";
    const std::string corrected = "I will meet you at the caf\u00e9";
    const auto settingsFile = dir / "config" / "Sorvano" / "Sorvano.conf";
    {
        QSettingsUserDefaults defaults(settingsFile);
        CorrectionRecordStore store(defaults, CorrectionRecordStore::defaultKey);
        store.append(CorrectionRecord{"2F1B6C2E-8D7A-4A51-9E2B-0C5D3F4A6B7C", 1.7e9, "org.example.earlier", "Earlier",
                                      inserted, corrected, {{"cafe", "caf\u00e9", 1}, {"meat", "meet", 1}}});
    }
    test::GtkContextWindow window(Desktop::x->display(), *Desktop::bus, {"--field", corrected, "--read-only"});
    ASSERT_TRUE(window.ready()) << window.log();

    ScopedVariable threshold("SORVANO_CORRECTION_AUTO_LEARN_THRESHOLD", "2");
    const auto run = test::runTool("sorvano-desktop", "correction-watch '" + inserted + "' --delay 0.2");
    ASSERT_EQ(run.status, 0) << run.err;
    const json out = json::parse(run.out);
    const json& record = out.at("record");
    ASSERT_TRUE(record.is_object()) << run.out << run.err;
    EXPECT_EQ(record.at("injectedText"), inserted);
    EXPECT_EQ(record.at("observedText"), corrected);
    EXPECT_EQ(record.at("pairs").size(), 2u) << record.dump();
    ASSERT_EQ(out.at("learned").size(), 2u) << out.dump();
    EXPECT_EQ(out.at("learned")[0].at("original"), "cafe");
    EXPECT_EQ(out.at("learned")[0].at("replacement"), "caf\u00e9");
    EXPECT_EQ(out.at("learned")[1].at("original"), "meat");

    QSettingsUserDefaults reopened(settingsFile);
    EXPECT_EQ(CorrectionRecordStore(reopened, CorrectionRecordStore::defaultKey).records().size(), 2u);
}

TEST_F(ContextTool, MalformedArgumentsGetTheUsage) {
    for (const std::string arguments : {"correction-watch", "correction-watch '  '", "correction-watch a b",
                                        "correction-watch a --delay", "correction-watch a --delay -1",
                                        "correction-watch a --delay soon", "context extra"}) {
        const auto run = test::runTool("sorvano-desktop", arguments);
        EXPECT_EQ(run.status, 2) << arguments << ": " << run.err;
        EXPECT_NE(run.err.find("usage:"), std::string::npos) << arguments << ": " << run.err;
    }
}

}  // namespace
}  // namespace sorvano
