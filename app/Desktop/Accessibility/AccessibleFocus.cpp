#include "Desktop/Accessibility/AccessibleFocus.hpp"

#include <atspi/atspi-constants.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <set>
#include <utility>

#include "Desktop/Accessibility/AccessibleCalls.hpp"
#include "Desktop/BoundedBus.hpp"
#include "Desktop/X11Connection.hpp"
#include "Desktop/X11Properties.hpp"
#include "Shared/Environment.hpp"

namespace sorvano {

using namespace accessible;

namespace {

using Clock = std::chrono::steady_clock;

/// The announcement followed, and the rule that lets only it through to us: a busy application
/// announcing other changes of state (a long page loading) sends us nothing more.
constexpr const char* focusEvent = "object:state-changed:focused";
constexpr const char* focusRule =
    "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged',arg0='focused'";
/// The registry's announcement of an application that joined the bus.
constexpr const char* joinRule = "type='signal',sender='org.a11y.atspi.Registry',"
                                 "interface='org.a11y.atspi.Event.Object',member='ChildrenChanged',arg0='add'";
/// The registry coming onto the bus, or back: it learns only then who listens for what, so the
/// applications it asks to announce their focus include us (a bus starts it once the first of them asks).
constexpr const char* registryRule = "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                     "member='NameOwnerChanged',arg0='org.a11y.atspi.Registry'";
/// How long an introduction may take: a browser building its long pages takes its time over the first.
constexpr std::chrono::seconds introductionLimit{60};

/// How far up from the focused element a menu or a popup is looked for.
constexpr int ancestorLimit = 32;
/// Elements a walk of a window may look at for the focus, where the application offers no search.
constexpr size_t focusWalkLimit = 400;
/// How often a question follows an announcement that came while it asked, before it takes what it has.
constexpr int followingRounds = 3;
/// How many of an application's latest gains of the focus are kept: an insertion looks at those since
/// its last look, a handful.
constexpr size_t gainsKept = 64;

bool isMenuRole(uint32_t role) {
    switch (role) {
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
    case ATSPI_ROLE_MENU_BAR:
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return true;
    default: return false;
    }
}

/// The roles of a window's own element: a menu or popup is found below them, or not at all.
bool isWindowRole(uint32_t role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
           role == ATSPI_ROLE_APPLICATION;
}

/// Whether keys that reach `focused` go into a menu: it takes no text, and is a menu's or lies in a
/// menu or a popup. None where an answer did not come by the deadline.
std::optional<bool> inMenu(BoundedBus& bus, const AccessibleRef& focused, AccessibleFocus::Deadline deadline) {
    bool unanswered = false;
    const auto states = statesOf(bus, focused, deadline, unanswered);
    if (unanswered) return std::nullopt;
    if (hasState(states, ATSPI_STATE_EDITABLE)) return false;
    std::optional<AccessibleRef> element = focused;
    for (int depth = 0; element && depth < ancestorLimit; ++depth) {
        const auto role = roleOf(bus, *element, deadline, unanswered);
        if (unanswered) return std::nullopt;
        if (!role) return false;
        if (isMenuRole(*role)) return true;
        const bool popup = !relationTargets(bus, *element, ATSPI_RELATION_POPUP_FOR, deadline, unanswered).empty();
        if (unanswered) return std::nullopt;
        if (popup) return true;
        if (isWindowRole(*role)) return false;
        element = parentOf(bus, *element, deadline, unanswered);
        if (unanswered) return std::nullopt;
    }
    return false;
}

/// The first element in the focused state below `root` (not `root` itself), in the order of the tree:
/// where the application searches its own tree, in one request that stops at the first match; else in
/// a walk of at most `focusWalkLimit` elements. Whether it is shown is not asked: a browser tells that
/// only once it has laid out what it tells of, and an element of a window that is not shown is not in
/// the active window searched.
std::optional<AccessibleRef> firstFocusedBelow(BoundedBus& bus, const AccessibleRef& root,
                                               AccessibleFocus::Deadline deadline, bool& unanswered) {
    bool searchable = true;
    const auto found = firstMatch(bus, root, {ATSPI_STATE_FOCUSED}, deadline, unanswered, searchable);
    if (found || unanswered || searchable) return found;
    std::deque<AccessibleRef> queue{root};
    for (size_t looked = 0; !queue.empty() && looked < focusWalkLimit; ++looked) {
        const AccessibleRef element = std::move(queue.front());
        queue.pop_front();
        if (looked > 0 && hasState(statesOf(bus, element, deadline, unanswered), ATSPI_STATE_FOCUSED))
            return element;
        if (unanswered) return std::nullopt;
        for (auto& child : childrenOf(bus, element, deadline, unanswered)) queue.push_back(std::move(child));
        if (unanswered) return std::nullopt;
    }
    return std::nullopt;
}

/// Whether having the registry ask the applications on the bus to announce their focus has none of
/// them build what it holds: another listener had them build already, or none is there but this
/// process (whose own windows are never asked). False where the registry did not say.
bool listeningCostsNothing(BoundedBus& bus, AccessibleFocus::Deadline deadline) {
    const auto registered = bus.call("org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                                     "GetRegisteredEvents", nullptr, deadline);
    if (registered.unanswered) return false;
    if (registered.value && g_variant_n_children(registered.value) > 0) {
        GVariant* events = g_variant_get_child_value(registered.value, 0);
        const bool others = g_variant_is_container(events) && g_variant_n_children(events) > 0;
        g_variant_unref(events);
        if (others) return true;
    }
    bool unanswered = false;
    for (const AccessibleRef& application : childrenOf(bus, {"org.a11y.atspi.Registry", rootPath}, deadline, unanswered))
        if (processOfConnection(bus, application.name, deadline, unanswered) != ::getpid()) return false;
    return !unanswered;
}

/// The accessibility bus as an application of `displayName` finds it: AT_SPI_BUS_ADDRESS, else the
/// address announced on the display's root window, else the one the session bus's launcher gives
/// (without starting one). None when there is none; `silent` is set when the session bus did not say
/// in time.
std::optional<std::string> accessibilityBusAddress(const std::string& displayName, AccessibleFocus::Deadline deadline,
                                                   bool& silent) {
    const EnvironmentMap environment = processEnvironment();
    if (auto address = environmentValue(environment, "AT_SPI_BUS_ADDRESS"); address && !address->empty())
        return address;
    if (Display* display = x11::openDisplay(displayName)) {
        auto announced = x11::stringProperty(display, DefaultRootWindow(display), x11::atom(display, "AT_SPI_BUS"));
        x11::closeDisplay(display);
        if (announced && !announced->empty()) return announced;
    }
    const auto sessionAddress = sessionBusAddress(environment);
    if (!sessionAddress) return std::nullopt;
    BoundedBus session(*sessionAddress, deadline);
    const auto reply = session.call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, deadline);
    silent = session.timedOut() || (session.connected() && reply.unanswered);
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(s)"))) return std::nullopt;
    const gchar* address = nullptr;
    g_variant_get(reply.value, "(&s)", &address);
    if (!address || !*address) return std::nullopt;
    return std::string(address);
}

}  // namespace

struct AccessibleFocus::Announcements {
    struct Application {
        /// The element it announced last as gaining the focus, or that was found to have it; none
        /// once it announced that element's loss, or before anything was known.
        std::optional<std::string> focused;
        /// Counts the changes of `focused`: an answer about it holds for the change it saw.
        uint64_t change = 0;
        /// Whether `focused` is in a menu, as found at change `inMenuChange`.
        std::optional<bool> inMenu;
        uint64_t inMenuChange = 0;
        /// Each element it announced as gaining the focus, with the change that made it `focused`,
        /// oldest first: a menu opened and closed between two looks shows here, and only here.
        std::deque<std::pair<uint64_t, std::string>> gains;
    };
    std::mutex mutex;
    std::map<std::string, Application> applications;
    /// Applications to introduce to, in line; the empty name stands for all those on the bus.
    std::deque<std::string> newcomers;
    std::set<std::string> introduced;
    std::condition_variable arrived;
    bool stopping = false;
    /// The registry came onto the bus since it was last told what we listen for.
    bool registryArrived = false;

    /// Puts an application in line to be introduced to, unless it was; under the mutex.
    void welcome(const std::string& name) {
        if (!name.empty() && !introduced.insert(name).second) return;
        newcomers.push_back(name);
        arrived.notify_all();
    }

    /// Takes in a message of another connection's, on GIO's thread; whether it was an announcement.
    bool takeIn(GDBusMessage* message) {
        if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return false;
        if (g_strcmp0(g_dbus_message_get_member(message), "NameOwnerChanged") == 0) return takeInRegistry(message);
        if (g_strcmp0(g_dbus_message_get_interface(message), "org.a11y.atspi.Event.Object") != 0) return false;
        if (g_strcmp0(g_dbus_message_get_member(message), "ChildrenChanged") == 0) return takeInJoin(message);
        if (g_strcmp0(g_dbus_message_get_member(message), "StateChanged") != 0) return false;
        GVariant* body = g_dbus_message_get_body(message);
        const char* sender = g_dbus_message_get_sender(message);
        const char* path = g_dbus_message_get_path(message);
        if (!body || !sender || !path || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) ||
            g_variant_n_children(body) < 2)
            return true;
        GVariant* detail = g_variant_get_child_value(body, 0);
        GVariant* value = g_variant_get_child_value(body, 1);
        if (g_variant_is_of_type(detail, G_VARIANT_TYPE_STRING) && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32) &&
            g_strcmp0(g_variant_get_string(detail, nullptr), "focused") == 0) {
            std::lock_guard lock(mutex);
            Application& application = applications[sender];
            if (g_variant_get_int32(value) != 0) {
                application.focused = path;
                application.gains.emplace_back(++application.change, path);
                if (application.gains.size() > gainsKept) application.gains.pop_front();
                welcome(sender);
            } else if (application.focused == path) {
                application.focused.reset();
                ++application.change;
            }
        }
        g_variant_unref(value);
        g_variant_unref(detail);
        return true;
    }

    /// The bus's word that the registry has a new owner: it is told again what we listen for.
    bool takeInRegistry(GDBusMessage* message) {
        if (g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") != 0) return false;
        GVariant* body = g_dbus_message_get_body(message);
        const gchar *name = nullptr, *before = nullptr, *after = nullptr;
        if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) return true;
        g_variant_get(body, "(&s&s&s)", &name, &before, &after);
        if (g_strcmp0(name, "org.a11y.atspi.Registry") != 0 || !after || !*after) return true;
        std::lock_guard lock(mutex);
        registryArrived = true;
        arrived.notify_all();
        return true;
    }

    /// The registry's announcement of an application that joined: its element is the event's datum.
    bool takeInJoin(GDBusMessage* message) {
        GVariant* body = g_dbus_message_get_body(message);
        if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(body) < 4) return true;
        GVariant* boxed = g_variant_get_child_value(body, 3);
        GVariant* datum = g_variant_is_of_type(boxed, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(boxed) : nullptr;
        if (datum && g_variant_is_of_type(datum, G_VARIANT_TYPE("(so)"))) {
            const gchar* name = nullptr;
            g_variant_get_child(datum, 0, "&s", &name);
            std::lock_guard lock(mutex);
            if (name && *name) welcome(name);
        }
        if (datum) g_variant_unref(datum);
        g_variant_unref(boxed);
        return true;
    }
};

std::shared_ptr<AccessibleFocus> AccessibleFocus::shared(const std::string& displayName) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<AccessibleFocus>> followers;
    std::lock_guard lock(mutex);
    auto follower = followers[displayName].lock();
    if (!follower) {
        follower = std::make_shared<AccessibleFocus>(displayName);
        followers[displayName] = follower;
    }
    return follower;
}

AccessibleFocus::AccessibleFocus(std::string displayName)
    : displayName_(std::move(displayName)), announced_(std::make_shared<Announcements>()) {
    // Joined at once, so that what applications announce from now on is known when they are asked.
    starting_ = std::thread([this] { connect(Clock::now() + answerLimit); });
    introducing_ = std::thread([this] { introduce(); });
}

AccessibleFocus::~AccessibleFocus() {
    if (starting_.joinable()) starting_.join();
    {
        std::lock_guard lock(announced_->mutex);
        announced_->stopping = true;
        announced_->arrived.notify_all();
    }
    if (const auto bus = connection()) bus->cancelCalls();
    introducing_.join();
}

void AccessibleFocus::introduce() {
    for (;;) {
        std::string name;
        {
            std::unique_lock lock(announced_->mutex);
            announced_->arrived.wait(lock, [&] {
                return announced_->stopping || announced_->registryArrived || !announced_->newcomers.empty();
            });
            if (announced_->stopping) return;
            if (std::exchange(announced_->registryArrived, false)) {
                lock.unlock();
                // It comes with the first application, which has nothing to build yet.
                if (const auto bus = connection()) listenForFocus(*bus, Clock::now() + answerLimit, true);
                continue;
            }
            name = std::move(announced_->newcomers.front());
            announced_->newcomers.pop_front();
        }
        const auto bus = connection();
        if (!bus) continue;
        bool unanswered = false;
        if (!name.empty()) {
            // Never this process itself, whose windows answer on the thread that may be asking.
            if (processOfConnection(*bus, name, Clock::now() + answerLimit, unanswered) != ::getpid())
                introduceApplication(*bus, name);
            continue;
        }
        const auto applications =
            childrenOf(*bus, {"org.a11y.atspi.Registry", rootPath}, Clock::now() + answerLimit, unanswered);
        std::lock_guard lock(announced_->mutex);
        for (const AccessibleRef& application : applications) announced_->welcome(application.name);
    }
}

void AccessibleFocus::introduceApplication(BoundedBus& bus, const std::string& name) {
    const Deadline deadline = Clock::now() + introductionLimit;
    bool unanswered = false;
    std::optional<std::string> focused;
    uint64_t change = 0;
    {
        std::lock_guard lock(announced_->mutex);
        focused = announced_->applications[name].focused;
        change = announced_->applications[name].change;
    }
    // Its focus, found as a question would, which has it build what it shows on the bus; kept, so that
    // where it announces nothing to us a dictation's first question only confirms it.
    if (!focused) {
        focused = findFocus(bus, name, deadline, unanswered);
        std::lock_guard lock(announced_->mutex);
        auto& application = announced_->applications[name];
        if (focused && application.change == change) {
            application.focused = focused;
            ++application.change;
        }
    }
    if (!focused) return;
    const AccessibleRef element{name, *focused};
    // What the questions before typing ask, and what a read of the field does: their answers are not
    // kept, only asked for once.
    inMenu(bus, element, deadline);
    stringProperty(bus, element, accessibleInterface, "Name", deadline, unanswered);
    const auto text = textElementAt(bus, element, deadline, unanswered);
    if (!text) return;
    bus.call(name.c_str(), text->path.c_str(), textInterface, "GetText", g_variant_new("(ii)", 0, -1), deadline);
    bus.call(name.c_str(), text->path.c_str(), textInterface, "GetNSelections", nullptr, deadline);
    intProperty(bus, *text, textInterface, "CaretOffset", deadline, unanswered);
}

void AccessibleFocus::listenForFocus(BoundedBus& bus, Deadline deadline, bool whateverItCosts) {
    if (!whateverItCosts && !listeningCostsNothing(bus, deadline)) return;
    // Not where the registry is not there yet: a bus that started it would then have to wait for it.
    const auto reply = bus.call("org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                                "RegisterEvent", g_variant_new("(s)", focusEvent), deadline);
    if (!reply.value) return;
    std::lock_guard lock(mutex_);
    if (bus_.get() == &bus) listening_ = true;
}

std::shared_ptr<BoundedBus> AccessibleFocus::connection() {
    std::lock_guard lock(mutex_);
    return bus_;
}

std::optional<bool> AccessibleFocus::following(Deadline deadline) { return connect(deadline); }

std::optional<bool> AccessibleFocus::connect(Deadline deadline) {
    std::lock_guard connecting(connecting_);
    if (auto current = connection(); current && !current->closed()) return true;
    bool silent = false;
    const auto address = accessibilityBusAddress(displayName_, deadline, silent);
    if (silent) return std::nullopt;
    if (!address) return false;
    auto bus = std::make_shared<BoundedBus>(*address, deadline);
    if (!bus->connected()) {
        // A bus that did not let us in by the deadline may be there all the same; one that refused us,
        // or is gone, can tell nothing.
        if (bus->timedOut()) return std::nullopt;
        return false;
    }
    bus->listen([announced = announced_](GDBusMessage* message) { return announced->takeIn(message); });
    // The rules first: an application asked to announce then finds us listening, and a registry that
    // comes after we asked hears from us again.
    for (const char* rule : {focusRule, joinRule, registryRule})
        bus->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                  g_variant_new("(s)", rule), deadline);
    {
        std::lock_guard lock(mutex_);
        bus_ = bus;
        listening_ = false;
        processes_.clear();
    }
    listenForFocus(*bus, deadline, false);
    std::lock_guard lock(announced_->mutex);
    // What was known came over another connection, which may have missed announcements since.
    announced_->applications.clear();
    announced_->introduced.clear();
    announced_->welcome({});
    return true;
}

std::optional<AccessibleRef> AccessibleFocus::applicationOf(pid_t pid, Deadline deadline, bool& unanswered) {
    const auto current = connection();
    if (!current) return std::nullopt;
    const auto applications = childrenOf(*current, {"org.a11y.atspi.Registry", rootPath}, deadline, unanswered);
    for (const AccessibleRef& application : applications) {
        std::optional<pid_t> process;
        {
            std::lock_guard lock(mutex_);
            if (auto known = processes_.find(application.name); known != processes_.end()) process = known->second;
        }
        if (!process) {
            process = processOfConnection(*current, application.name, deadline, unanswered);
            if (!process) continue;
            std::lock_guard lock(mutex_);
            processes_.emplace(application.name, *process);
        }
        if (*process == pid) return application;
    }
    return std::nullopt;
}

std::optional<std::string> AccessibleFocus::findFocus(BoundedBus& bus, const std::string& name, Deadline deadline,
                                                      bool& unanswered) {
    const AccessibleRef root{name, rootPath};
    std::vector<AccessibleRef> active;
    for (const AccessibleRef& window : childrenOf(bus, root, deadline, unanswered)) {
        const auto states = statesOf(bus, window, deadline, unanswered);
        if (unanswered) return std::nullopt;
        if (!hasState(states, ATSPI_STATE_ACTIVE)) continue;
        // A window that is itself the focused element (a top-level editor).
        if (hasState(states, ATSPI_STATE_FOCUSED)) return window.path;
        active.push_back(window);
    }
    if (unanswered) return std::nullopt;
    for (const AccessibleRef& window : active) {
        // A browser's window embeds the document of its shown tab: the focus is looked for there first,
        // past none of the hidden tabs.
        for (const AccessibleRef& document :
             relationTargets(bus, window, ATSPI_RELATION_EMBEDS, deadline, unanswered)) {
            if (hasState(statesOf(bus, document, deadline, unanswered), ATSPI_STATE_FOCUSED)) return document.path;
            if (unanswered) return std::nullopt;
            if (auto found = firstFocusedBelow(bus, document, deadline, unanswered)) return found->path;
            if (unanswered) return std::nullopt;
        }
        if (unanswered) return std::nullopt;
        if (auto found = firstFocusedBelow(bus, window, deadline, unanswered)) return found->path;
        if (unanswered) return std::nullopt;
    }
    if (!active.empty()) return std::nullopt;
    // No window of its own says it is active (a toolkit that marks none): anywhere in the application.
    if (auto found = firstFocusedBelow(bus, root, deadline, unanswered)) return found->path;
    return std::nullopt;
}

AccessibleFocus::Focus AccessibleFocus::confirmedFocus(BoundedBus& bus, const std::string& name, Deadline deadline,
                                                       uint64_t& change) {
    Focus focus;
    for (int round = 0; round < followingRounds; ++round) {
        std::optional<std::string> announced;
        {
            std::lock_guard lock(announced_->mutex);
            auto& application = announced_->applications[name];
            announced = application.focused;
            change = application.change;
        }
        const auto newer = [&] {
            std::lock_guard lock(announced_->mutex);
            return announced_->applications[name].change != change;
        };
        bool unanswered = false;
        if (announced) {
            // Its answer comes after whatever the application announced before it.
            const auto states = statesOf(bus, {name, *announced}, deadline, unanswered);
            if (unanswered) return {std::nullopt, false, true};
            if (newer()) continue;
            if (hasState(states, ATSPI_STATE_FOCUSED) && !hasState(states, ATSPI_STATE_DEFUNCT))
                return {AccessibleRef{name, *announced}, false, false};
        }
        const auto found = findFocus(bus, name, deadline, unanswered);
        if (unanswered) return {std::nullopt, false, true};
        std::lock_guard lock(announced_->mutex);
        auto& application = announced_->applications[name];
        if (application.change != change) continue;
        application.focused = found;
        change = ++application.change;
        if (found) focus.element = AccessibleRef{name, *found};
        return focus;
    }
    // The application announces a new focus at every answer: the latest it announced stands.
    std::lock_guard lock(announced_->mutex);
    auto& application = announced_->applications[name];
    change = application.change;
    if (application.focused) focus.element = AccessibleRef{name, *application.focused};
    return focus;
}

AccessibleFocus::Focus AccessibleFocus::focusOf(pid_t pid, Deadline deadline) {
    const auto connected = connect(deadline);
    if (!connected) return {std::nullopt, false, true};
    if (!*connected) return {std::nullopt, true, false};
    const auto current = connection();
    bool unanswered = false;
    const auto application = applicationOf(pid, deadline, unanswered);
    if (!application) return {std::nullopt, !unanswered, unanswered};
    uint64_t change = 0;
    Focus focus = confirmedFocus(*current, application->name, deadline, change);
    if (!focus.element) return focus;
    unanswered = false;
    focus.text = textElementAt(*current, *focus.element, deadline, unanswered);
    if (!focus.text && !unanswered) {
        // Firefox's frame of the page, below which no search finds the field: the field is the first
        // focused element of the document the active window shows, as where nothing was announced.
        const auto found = findFocus(*current, application->name, deadline, unanswered);
        if (found && *found != focus.element->path &&
            hasText(*current, {application->name, *found}, deadline, unanswered).value_or(false))
            focus.text = AccessibleRef{application->name, *found};
    }
    focus.unanswered = focus.unanswered || unanswered;
    return focus;
}

std::optional<bool> AccessibleFocus::focusInMenu(pid_t pid, bool confirm, Deadline deadline) {
    const auto connected = connect(deadline);
    if (!connected || !*connected) return connected;
    const auto current = connection();
    bool unanswered = false;
    std::optional<AccessibleRef> application;
    {
        std::lock_guard lock(mutex_);
        if (!confirm && lastAsked_ && lastAsked_->first == pid) application = lastAsked_->second;
    }
    if (!application) {
        application = applicationOf(pid, deadline, unanswered);
        if (!application) return unanswered ? std::nullopt : std::optional(false);
        std::lock_guard lock(mutex_);
        lastAsked_ = std::pair(pid, *application);
    }
    const std::string& name = application->name;
    uint64_t change = 0;
    std::optional<AccessibleRef> focused;
    bool known = false;
    {
        // Without announcements, a focus found before may have moved since (into a menu): it is asked.
        std::lock_guard lock(mutex_);
        if (!listening_) confirm = true;
    }
    if (!confirm) {
        std::lock_guard lock(announced_->mutex);
        auto& announced = announced_->applications[name];
        if (announced.focused) {
            known = true;
            focused = AccessibleRef{name, *announced.focused};
            change = announced.change;
            if (announced.inMenu && announced.inMenuChange == change) return announced.inMenu;
        }
    }
    if (!known) {
        const Focus focus = confirmedFocus(*current, name, deadline, change);
        if (focus.unanswered) return std::nullopt;
        focused = focus.element;
    }
    if (!focused) return false;
    {
        std::lock_guard lock(announced_->mutex);
        auto& announced = announced_->applications[name];
        if (announced.inMenu && announced.inMenuChange == change) return announced.inMenu;
    }
    const auto menu = inMenu(*current, *focused, deadline);
    if (menu) {
        std::lock_guard lock(announced_->mutex);
        auto& announced = announced_->applications[name];
        if (announced.change == change) {
            announced.inMenu = menu;
            announced.inMenuChange = change;
        }
    }
    return menu;
}

std::optional<bool> AccessibleFocus::menuFocusedSince(pid_t pid, std::optional<uint64_t>& since, Deadline deadline) {
    // Confirmed: the answer comes after every announcement the application made before it.
    const auto now = focusInMenu(pid, true, deadline);
    if (!now || *now) return now;
    const auto current = connection();
    std::optional<AccessibleRef> application;
    {
        std::lock_guard lock(mutex_);
        if (lastAsked_ && lastAsked_->first == pid) application = lastAsked_->second;
    }
    if (!current || !application) return false;
    std::vector<std::string> gained;
    {
        std::lock_guard lock(announced_->mutex);
        auto& announced = announced_->applications[application->name];
        if (since)
            for (const auto& [change, path] : announced.gains)
                if (change > *since && std::find(gained.begin(), gained.end(), path) == gained.end() &&
                    path != announced.focused)
                    gained.push_back(path);
        since = announced.change;
    }
    // An element that had the focus a moment is asked what it is even though it no longer has it: a
    // popover stays what it was once closed. One that has gone answers as no menu.
    for (const std::string& path : gained) {
        const auto menu = inMenu(*current, {application->name, path}, deadline);
        if (!menu || *menu) return menu;
    }
    return false;
}

std::optional<AccessibleFocus::Caret> AccessibleFocus::caretOf(pid_t pid, Deadline deadline) {
    const Focus focus = focusOf(pid, deadline);
    const auto current = connection();
    if (!focus.element || !current) return std::nullopt;
    const AccessibleRef& element = *focus.element;
    bool unanswered = false;
    if (!hasState(statesOf(*current, element, deadline, unanswered), ATSPI_STATE_EDITABLE)) return std::nullopt;
    const auto offset = insertionPointOf(*current, element, deadline, unanswered);
    if (!offset) return std::nullopt;
    return Caret{element, *offset, countsAstralAsTwo(*current, element, deadline, unanswered)};
}

std::optional<int32_t> AccessibleFocus::caretOffset(const AccessibleRef& element, Deadline deadline) {
    const auto current = connection();
    if (!current) return std::nullopt;
    bool unanswered = false;
    return caretOffsetOf(*current, element, deadline, unanswered);
}

}  // namespace sorvano
