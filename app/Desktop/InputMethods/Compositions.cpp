/*
 * Follows one framework's bus. follow opens a BoundedBus, hands its messages to a fresh Telling
 * from the Teller and adds each match rule. focusedHolds and focusedLostSince go through ask,
 * which shares the mutex, checks the bus, and marks the framework silent when a question leaves
 * calls unanswered.
 */
#include "Desktop/InputMethods/Compositions.hpp"

#include <gio/gio.h>

#include "Desktop/BoundedBus.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {

Compositions::Compositions(Teller teller) : teller_(std::move(teller)) {}

Compositions::~Compositions() = default;

void Compositions::follow(const std::optional<std::string>& address, Deadline deadline) {
    std::lock_guard lock(mutex_);
    // Each follow, even one that keeps the bus, lets a silent framework be asked again.
    silent_ = false;
    if (address == address_ && bus_ && !bus_->closed()) return;
    bus_.reset();
    told_.reset();
    // On any early return below, bus_ and told_ stay empty, so ask answers none.
    address_ = address;
    if (!address) return;
    auto bus = std::make_unique<BoundedBus>(*address, deadline);
    if (!bus->connected()) return;
    auto told = teller_.telling();
    // The listener holds its own shared pointer, so the Telling lives as long as the listener
    // does.
    bus->listen([told](GDBusMessage* message) { return told->takeIn(message); });
    for (const char* rule : teller_.rules) {
        // One refused rule discards the whole connection.
        const auto added = bus->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "AddMatch", g_variant_new("(s)", rule), deadline);
        // A bus that lets nobody follow its messages tells nothing.
        if (!added.value) {
            Log::warning("InputMethods", std::string(teller_.name) +
                                             " does not let its compositions be followed: " + added.errorName);
            return;
        }
    }
    bus_ = std::move(bus);
    told_ = std::move(told);
    Log::info("InputMethods", std::string("Following what ") + teller_.name + " tells of compositions");
}

std::optional<bool> Compositions::focusedHolds(Deadline deadline) {
    return ask([&](Telling& told, BoundedBus& bus) { return told.focusedHolds(bus, deadline); });
}

std::optional<bool> Compositions::focusedLostSince(std::chrono::steady_clock::time_point since, Deadline deadline) {
    return ask([&](Telling& told, BoundedBus& bus) { return told.focusedLostSince(bus, deadline, since); });
}

std::optional<bool> Compositions::ask(const std::function<std::optional<bool>(Telling&, BoundedBus&)>& question) {
    std::lock_guard lock(mutex_);
    if (!bus_ || bus_->closed() || silent_) return std::nullopt;
    // For example, 2 unanswered calls before and 3 after mean this question went unanswered, so
    // silent_ is set.
    const int unanswered = bus_->unansweredCalls();
    auto answer = question(*told_, *bus_);
    silent_ = bus_->unansweredCalls() > unanswered;
    return answer;
}

}  // namespace sorvano
