#pragma once
// One X server with a window manager (so windows become active) and one accessibility bus announced
// on it, for every test of a program: include once, in the program's only file that opens windows.

#include <gtest/gtest.h>

#include <memory>

#include "AccessibilityBus.hpp"
#include "XTestServer.hpp"

namespace sorvano::test {

class AccessibleDesktop : public ::testing::Environment {
public:
    void SetUp() override {
        x = std::make_unique<XTestServer>(XTestServer::Options{.windowManager = true});
        if (!x->available()) return;
        x->useForThisProcess();
        bus = std::make_unique<AccessibilityBus>(x->display());
        if (bus->available()) bus->useForThisProcess();
    }
    void TearDown() override {
        bus.reset();
        x.reset();
    }
    static inline std::unique_ptr<XTestServer> x;
    static inline std::unique_ptr<AccessibilityBus> bus;
};

[[maybe_unused]] inline auto* const accessibleDesktop = ::testing::AddGlobalTestEnvironment(new AccessibleDesktop);

#define SORVANO_REQUIRE_ACCESSIBLE_DESKTOP()                                   \
    do {                                                                       \
        SORVANO_REQUIRE_X(*::sorvano::test::AccessibleDesktop::x);             \
        SORVANO_REQUIRE_ACCESSIBILITY_BUS(*::sorvano::test::AccessibleDesktop::bus); \
    } while (0)

}  // namespace sorvano::test
