#include "QtTestMain.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

namespace sorvano::test {
namespace {
XTestServer* server = nullptr;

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
