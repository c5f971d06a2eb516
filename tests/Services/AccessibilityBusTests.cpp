#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include "AccessibilityBus.hpp"
#include "Services/DesktopPermissions.hpp"

namespace sorvano {
namespace {

QDBusMessage statusCall(const char* method) {
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", method);
    call << QString("org.a11y.Status") << QString("IsEnabled");
    return call;
}

// The private session serves the bus this program's Qt finds, and must be in place before Qt first
// touches the session bus, so this is the program's only test.
TEST(AccessibilityBus, PromptTurnsTheAccessibilityBusOn) {
    test::AccessibilityBus bus(test::servingThisProcess);
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus);
    QDBusConnection session = QDBusConnection::sessionBus();
    ASSERT_TRUE(session.isConnected());

    QDBusMessage off = statusCall("Set");
    off << QVariant::fromValue(QDBusVariant(false));
    ASSERT_EQ(session.call(off, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);

    EXPECT_TRUE(desktop::setAccessibilityBusEnabled());
    const QDBusMessage reply = session.call(statusCall("Get"), QDBus::Block, 5000);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    EXPECT_TRUE(qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toBool());
    QDBusConnection::disconnectFromBus(session.name());
}

}  // namespace
}  // namespace sorvano
