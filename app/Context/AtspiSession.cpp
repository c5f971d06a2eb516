#include "Context/AtspiSession.hpp"

#include <algorithm>
#include <functional>
#include <type_traits>

#include "Desktop/Accessibility/AccessibleCalls.hpp"
#include "Desktop/BoundedBus.hpp"
#include "Shared/Environment.hpp"

namespace sorvano {
namespace {

using namespace accessible;

/// One element of another application, asked over the follower's connection.
class BusElement final : public AccessibleElement {
public:
    /// `withText`: false for an element known to have no text, whose text is then never asked for.
    BusElement(std::shared_ptr<AccessibleFocus> focus, AccessibleRef ref, std::function<Deadline()> deadline,
               bool withText = true)
        : focus_(std::move(focus)), ref_(std::move(ref)), deadline_(std::move(deadline)), withText_(withText) {}

    bool isPassword() override {
        if (!password_) {
            const auto role = ask([&](BoundedBus& bus, bool& unanswered) { return roleOf(bus, ref_, deadline_(), unanswered); });
            // A role that cannot be told might be a password field's.
            password_ = !role || *role == ATSPI_ROLE_PASSWORD_TEXT;
        }
        return *password_;
    }

    std::optional<std::string> title() override { return property(accessibleInterface, "Name"); }
    std::optional<std::string> description() override { return property(accessibleInterface, "Description"); }

    std::optional<std::string> value() override {
        // An end of -1 is the end of the text.
        return withText_ ? text(0, -1) : std::nullopt;
    }

    std::optional<std::string> selectedText() override {
        if (!withText_) return std::nullopt;
        const auto range = ask([&](BoundedBus& bus, bool& unanswered) { return selectionOf(bus, ref_, deadline_(), unanswered); });
        if (!range || range->second <= range->first) return std::nullopt;
        return text(range->first, range->second);
    }

    std::optional<int64_t> cursorPosition() override {
        if (!withText_) return std::nullopt;
        const auto offset =
            ask([&](BoundedBus& bus, bool& unanswered) { return insertionPointOf(bus, ref_, deadline_(), unanswered); });
        if (!offset) return std::nullopt;
        if (*offset == 0) return 0;
        // Offsets count in the application's own units: characters in GTK, UTF-16 units in Qt (where an
        // emoji is two), characters and a mark after each emoji in Firefox. Its own cut of the text up to
        // the offset, without the marks, says how many characters lie before it, whatever it counts in
        // and whatever the text holds.
        const auto before = text(0, *offset);
        if (!before) return std::nullopt;
        return g_utf8_strlen(before->data(), static_cast<gssize>(before->size()));
    }

    std::vector<AccessibleElementPtr> children(size_t limit) override {
        const int count = limit >= static_cast<size_t>(G_MAXINT) ? 0 : static_cast<int>(limit);
        // The first ones in one request where the application can (a long list's all would be many).
        auto refs = ask([&](BoundedBus& bus, bool& unanswered) {
            auto first = firstChildren(bus, ref_, count, deadline_(), unanswered);
            if (!first && !unanswered) first = childrenOf(bus, ref_, deadline_(), unanswered);
            return first.value_or(std::vector<AccessibleRef>{});
        });
        std::vector<AccessibleElementPtr> result;
        for (auto& child : refs) {
            if (result.size() >= limit) break;
            result.push_back(std::make_shared<BusElement>(focus_, std::move(child), deadline_));
        }
        return result;
    }

    AccessibleElementPtr parent() override {
        auto parent = ask([&](BoundedBus& bus, bool& unanswered) { return parentOf(bus, ref_, deadline_(), unanswered); });
        if (!parent) return nullptr;
        return std::make_shared<BusElement>(focus_, std::move(*parent), deadline_);
    }

    const AccessibleRef& ref() const { return ref_; }

private:
    /// Asks over the follower's connection; what an unanswered question gives is its empty value.
    template <typename Question>
    std::invoke_result_t<Question, BoundedBus&, bool&> ask(const Question& question) {
        const auto bus = focus_->connection();
        bool unanswered = false;
        if (!bus) return {};
        return question(*bus, unanswered);
    }

    std::optional<std::string> property(const char* interface, const char* name) {
        return ask([&](BoundedBus& bus, bool& unanswered) {
            return stringProperty(bus, ref_, interface, name, deadline_(), unanswered);
        });
    }

    std::optional<std::string> text(int32_t start, int32_t end) {
        return ask([&](BoundedBus& bus, bool& unanswered) { return textOf(bus, ref_, start, end, deadline_(), unanswered); });
    }

    std::shared_ptr<AccessibleFocus> focus_;
    AccessibleRef ref_;
    std::function<Deadline()> deadline_;
    bool withText_;
    std::optional<bool> password_;
};

/// Whether accessibility is switched on (org.a11y.Status IsEnabled), as the session bus says by the
/// deadline.
bool accessibilityEnabled(Deadline deadline) {
    const auto address = sessionBusAddress();
    if (!address) return false;
    BoundedBus session(*address, deadline);
    const auto reply = session.call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), deadline);
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(v)"))) return false;
    GVariant* boxed = g_variant_get_child_value(reply.value, 0);
    GVariant* value = g_variant_get_variant(boxed);
    const bool enabled = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(boxed);
    return enabled;
}

}  // namespace

AtspiSession::AtspiSession(std::shared_ptr<AccessibleFocus> focus, std::chrono::milliseconds callTimeout,
                           Deadline deadline)
    : focus_(std::move(focus)), callTimeout_(callTimeout), deadline_(deadline) {}

AtspiSession::Deadline AtspiSession::callDeadline() const {
    return std::min(deadline_, std::chrono::steady_clock::now() + callTimeout_);
}

AccessibleElementPtr AtspiSession::element(const AccessibleRef& ref) {
    return std::make_shared<BusElement>(focus_, ref, [this] { return callDeadline(); });
}

std::optional<AccessibleRef> AtspiSession::refOf(const AccessibleElement& element) {
    const auto* onTheBus = dynamic_cast<const BusElement*>(&element);
    return onTheBus ? std::optional(onTheBus->ref()) : std::nullopt;
}

bool AtspiSession::isTrusted() {
    // Asking the session bus and joining the accessibility bus may take a moment more than a request.
    const auto deadline = std::min(deadline_, std::chrono::steady_clock::now() + 5 * callTimeout_);
    return accessibilityEnabled(deadline) && focus_->following(deadline).value_or(false);
}

AccessibleElementPtr AtspiSession::application(pid_t pid) {
    bool unanswered = false;
    const auto found = focus_->applicationOf(pid, callDeadline(), unanswered);
    return found ? element(*found) : nullptr;
}

AccessibleElementPtr AtspiSession::activeWindow(const AccessibleElementPtr& application) {
    const auto* app = dynamic_cast<const BusElement*>(application.get());
    const auto bus = focus_->connection();
    if (!app || !bus) return nullptr;
    bool unanswered = false;
    for (const AccessibleRef& window : childrenOf(*bus, app->ref(), callDeadline(), unanswered)) {
        if (hasState(statesOf(*bus, window, callDeadline(), unanswered), ATSPI_STATE_ACTIVE)) return element(window);
        if (unanswered) break;
    }
    return nullptr;
}

AccessibleElementPtr AtspiSession::focusedElement(pid_t pid) {
    const auto focus = focus_->focusOf(pid, deadline_);
    // The field's text is asked of the element that has it: the focused one, or the field inside it.
    if (focus.text) return element(*focus.text);
    if (!focus.element) return nullptr;
    return std::make_shared<BusElement>(focus_, *focus.element, [this] { return callDeadline(); }, false);
}

}  // namespace sorvano
