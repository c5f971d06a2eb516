#include "Views/WindowAccessibility.hpp"

#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

namespace sorvano {
namespace {

/// Qt leaves pop-ups out of the application's children: a pop-up menu is reached from what opened it.
/// The tray panel is opened from outside the application, so nothing would lead to it.
class ApplicationAccessible final : public QAccessibleApplication {
public:
    int childCount() const override { return int(windows().size()); }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && child->object() ? int(windows().indexOf(child->object())) : -1;
    }
    QAccessibleInterface* child(int index) const override {
        const QObjectList list = windows();
        return index >= 0 && index < list.size() ? QAccessible::queryAccessibleInterface(list.at(index)) : nullptr;
    }

private:
    static QObjectList windows() {
        QObjectList list;
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            if (window->type() == Qt::Desktop || !window->isVisible()) continue;
            // A pop-up of a widget (a menu, a combo box's list) is reached from that widget.
            if (window->type() == Qt::Popup && window->transientParent()) continue;
            if (QAccessibleInterface* root = window->accessibleRoot(); root && root->object()) list.append(root->object());
        }
        return list;
    }
};

/// A plain widget shown as a window: a frame to a reader, the way it lists and announces windows.
class WindowAccessible final : public QAccessibleWidget {
public:
    explicit WindowAccessible(QWidget* widget) : QAccessibleWidget(widget) {}
    QAccessible::Role role() const override { return widget()->isWindow() ? QAccessible::Window : QAccessible::Client; }
};

/// A list to choose from, named by its label. Qt names a combo box by its value on this desktop and
/// leaves the label to a relation that only a label with a buddy gives; readers then announce "Raw"
/// where the user needs "Mode". The value stays the value; the list it drops down is its child.
class ComboBoxAccessible final : public QAccessibleWidget {
public:
    explicit ComboBoxAccessible(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return box()->currentText();
        if (t == QAccessible::Name && box()->accessibleName().isEmpty()) return box()->currentText();
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && child->object() == box()->view() ? 0 : -1;
    }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString& action) override {
        if (action == showMenuAction() || action == pressAction()) box()->showPopup();
    }

private:
    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
};

/// Whether the first Qt class `object` derives from is QWidget itself: only then is there no richer
/// interface (a dialog's, a main window's) that this one would hide.
bool plainWidget(QObject* object) {
    for (const QMetaObject* meta = object->metaObject(); meta; meta = meta->superClass()) {
        const QLatin1String name(meta->className());
        if (name.startsWith(QLatin1Char('Q'))) return name == QLatin1String("QWidget");
    }
    return false;
}

QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (object == qApp && className == QLatin1String(object->metaObject()->className())) return new ApplicationAccessible;
    if (!object || !object->isWidgetType() || className != QLatin1String(object->metaObject()->className())) return nullptr;
    // An editable one is a text field with a list, which Qt's own interface reads well.
    if (auto* box = qobject_cast<QComboBox*>(object); box && !box->isEditable()) return new ComboBoxAccessible(box);
    auto* widget = static_cast<QWidget*>(object);
    if (!widget->isWindow() || !plainWidget(object)) return nullptr;
    return new WindowAccessible(widget);
}

}  // namespace

void installWindowAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        // The application's interface may be made before this runs, when a reader is already listening.
        if (QAccessibleInterface* current = QAccessible::queryAccessibleInterface(qApp);
            current && !dynamic_cast<ApplicationAccessible*>(current))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(current));
        return true;
    }();
    (void)installed;
}

}  // namespace sorvano
