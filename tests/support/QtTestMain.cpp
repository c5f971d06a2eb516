#include "QtTestMain.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "ProcessPlaces.hpp"

namespace sorvano::test {
namespace {
XTestServer* server = nullptr;

/// A runtime and a temporary folder of the program's own, in place of the user's, for the program and
/// everything it starts: the application meets its other instances there and keeps its locks there,
/// so a test never meets the user's running application, nor leaves anything in the user's folders.
/// The session bus and the sound server the program's clients find are places in that runtime folder
/// too (see ProcessPlaces.hpp), never the user's.
class SessionFolders {
public:
    SessionFolders() {
        std::string root = (std::filesystem::temp_directory_path() / "sorvano-tests-XXXXXX").string();
        if (!::mkdtemp(root.data())) return;  // made 0700
        root_ = root;
        std::error_code error;
        for (const char* folder : {"runtime", "tmp"}) {
            if (!std::filesystem::create_directory(root_ / folder, error)) return;
            std::filesystem::permissions(root_ / folder, std::filesystem::perms::owner_all, error);
            if (error) return;
        }
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        placeThisProcessServers(root_ / "runtime");
        ready_ = true;
    }
    ~SessionFolders() {
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    SessionFolders(const SessionFolders&) = delete;
    SessionFolders& operator=(const SessionFolders&) = delete;
    bool ready() const { return ready_; }

private:
    std::filesystem::path root_;
    bool ready_ = false;
};

bool flag(const char* name) {
    const char* value = std::getenv(name);
    return value && std::strcmp(value, "1") == 0;
}
}  // namespace

XTestServer* qtTestServer() { return server; }

}  // namespace sorvano::test

int main(int argc, char** argv) {
    using sorvano::test::XTestServer;
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery) needs no display.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

    // Before the X server: the window manager and the tray it starts get the folders too.
    const sorvano::test::SessionFolders folders;
    if (!folders.ready()) {
        std::cerr << "No runtime and temporary folders of the program's own\n";
        return 1;
    }
    std::unique_ptr<XTestServer> x;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || std::strcmp(platform, "offscreen") != 0) {
        XTestServer::Options options;
        options.windowManager = sorvano::test::flag("SORVANO_TEST_WINDOW_MANAGER");
        options.compositor = sorvano::test::flag("SORVANO_TEST_COMPOSITOR");
        options.tray = sorvano::test::flag("SORVANO_TEST_TRAY");
        x = std::make_unique<XTestServer>(options);
        if (x->available()) {
            x->useForThisProcess();
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
            sorvano::test::server = x.get();
        } else if (XTestServer::required()) {
            std::cerr << "No X server for the UI tests: " << x->unavailableReason() << "\n";
            return 1;
        } else {
            std::cerr << "No X server (" << x->unavailableReason() << "); running offscreen\n";
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            x.reset();
        }
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    sorvano::test::server = nullptr;
    return result;
}
