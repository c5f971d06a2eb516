#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <cstdlib>
#include <fstream>

#include "Services/DesktopPermissions.hpp"
#include "Spawn.hpp"
#include "TestSupport.hpp"

namespace sorvano {
namespace {

// A private session bus for this program; the accessibility bus is activated from it on demand, as on
// a desktop. It must be set up before Qt first touches the session bus, so it is the program's only test.
TEST(AccessibilityBus, PromptTurnsTheAccessibilityBusOn) {
    if (!test::onPath("dbus-daemon")) {
        if (std::getenv("CI")) FAIL() << "dbus-daemon is missing";
        GTEST_SKIP() << "dbus-daemon is missing";
    }
    test::TempDir dir;
    const std::string address = "unix:path=" + (dir / "bus").string();
    const pid_t bus = test::spawnProcess({"dbus-daemon", "--session", "--nofork", "--address=" + address},
                                         {{"XDG_RUNTIME_DIR", dir.path().string()}}, dir / "bus.log");
    ASSERT_GT(bus, 0);
    // The socket appears once the daemon listens.
    for (int i = 0; i < 400 && !std::filesystem::exists(dir / "bus"); ++i) ::usleep(10'000);
    ASSERT_TRUE(std::filesystem::exists(dir / "bus")) << test::fileTail(dir / "bus.log");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    EXPECT_TRUE(desktop::setAccessibilityBusEnabled());
    QDBusMessage get = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QString("org.a11y.Status") << QString("IsEnabled");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    EXPECT_TRUE(qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toBool());

    QDBusConnection::disconnectFromBus(QDBusConnection::sessionBus().name());
    test::stopProcess(bus);
}

}  // namespace
}  // namespace sorvano
