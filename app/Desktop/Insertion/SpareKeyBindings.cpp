/*
 * Keeps the list of spare-keycode bindings and decides which may be rebound. `plan` works on a
 * copy, so a plan that does not fit changes nothing, and `take` installs it. `typedInto` (and
 * `settle` when given a display) marks or clears the windows that may still decode with a binding
 * and publishes the non-empty ones to a root-window property. `publishedTargets`, `adopt` and
 * `takeOthersTargets` read that property back, so keyboards share the marks. Windows that no
 * longer exist are dropped before planning or releasing, which frees their bindings.
 */
#include "Desktop/Insertion/SpareKeyBindings.hpp"

#include <X11/Xatom.h>

#include <algorithm>

#include "Desktop/X11Connection.hpp"
#include "Desktop/X11Properties.hpp"

namespace sorvano {
namespace {

/// Where the windows last typed into with each binding are kept, for the next keyboard.
constexpr const char* typingTargetsProperty = "_SORVANO_TYPING_TARGETS";

/// A binding's place in the published list.
unsigned long slotOf(KeyCode code, int level) { return static_cast<unsigned long>(code * 2 + level); }

}  // namespace

std::vector<const SpareKeyBindings::Binding*> SpareKeyBindings::Plan::levelsOf(KeyCode code) const {
    std::vector<const Binding*> levels;
    for (const Binding& binding : bound)
        if (binding.keycode == code) levels.push_back(&binding);
    return levels;
}

SpareKeyBindings::PublishedTargets SpareKeyBindings::publishedTargets(Display* display) {
    const auto list = x11::cardinalListProperty(display, DefaultRootWindow(display),
                                                x11::atom(display, typingTargetsProperty), XA_CARDINAL);
    PublishedTargets targets;
    // Items come in (slot, window) pairs: a trailing odd item is skipped, and a slot listed twice
    // keeps its last window.
    for (size_t i = 0; i + 1 < list.size(); i += 2) targets[list[i]] = list[i + 1];
    return targets;
}

const SpareKeyBindings::Binding* SpareKeyBindings::find(const KeyStroke& stroke) const {
    for (const Binding& binding : bound_)
        if (binding.stroke == stroke) return &binding;
    return nullptr;
}

bool SpareKeyBindings::holds(KeyCode code) const {
    return std::any_of(bound_.begin(), bound_.end(), [&](const Binding& b) { return b.keycode == code; });
}

void SpareKeyBindings::keepOnly(const std::function<bool(const Binding&)>& stillDefined) {
    bound_.erase(std::remove_if(bound_.begin(), bound_.end(), [&](const Binding& b) { return !stillDefined(b); }),
                 bound_.end());
}

void SpareKeyBindings::adopt(KeyCode code, int level, KeyStroke stroke, const PublishedTargets& targets) {
    Binding binding{code, level, stroke, None, true, 0};
    const auto target = targets.find(slotOf(code, level));
    if (target != targets.end()) binding.lastTarget = target->second;
    // No record means an earlier keyboard may have typed it into a window nobody knows, so it
    // counts as unsettled until `settle`.
    binding.unknownTarget = binding.lastTarget == None;
    binding.recorded = binding.lastTarget;
    bound_.push_back(binding);
}

void SpareKeyBindings::takeOthersTargets(const PublishedTargets& targets) {
    for (Binding& binding : bound_) {
        const auto found = targets.find(slotOf(binding.keycode, binding.level));
        const Window recorded = found != targets.end() ? found->second : None;
        // The record is unchanged since this keyboard last published, so there is nothing new from
        // another keyboard.
        if (recorded == binding.recorded) continue;
        // Another keyboard's record. One it cleared had a window read past the key; ours may not have.
        if (recorded != None) {
            binding.lastTarget = recorded;
            binding.unknownTarget = false;
        }
        binding.recorded = recorded;
    }
}

std::optional<SpareKeyBindings::Plan> SpareKeyBindings::plan(const std::vector<KeyStroke>& wanted,
                                                             std::vector<KeyCode> free, Display* display) const {
    const auto isWanted = [&](const KeyStroke& stroke) {
        return std::find(wanted.begin(), wanted.end(), stroke) != wanted.end();
    };
    // A copy: the bindings in use stay as they are until `take`, and a `nullopt` below leaves
    // nothing changed.
    Plan plan{bound_, std::move(free), {}};
    std::vector<Binding>& bound = plan.bound;
    // Only on the copy, so this const method can still count bindings whose window is gone as
    // settled.
    forgetGoneTargets(display, bound);
    // The least recently used binding free to go: for a plain stroke one level of a key of plain
    // characters, for a stroke with modifiers a whole key.
    const auto reclaim = [&](bool plain, bool firstLevel) -> std::optional<std::pair<KeyCode, int>> {
        const Binding* best = nullptr;
        for (const Binding& binding : bound) {
            // Bindings of strokes wanted in this call are never reclaimed, which also protects the
            // ones placed earlier in this loop.
            if (!binding.settled() || isWanted(binding.stroke) || (firstLevel && binding.level != 0)) continue;
            if (plain && binding.stroke.modifiers != 0) continue;
            const auto levels = plan.levelsOf(binding.keycode);
            // A stroke with modifiers takes the whole key, so every level on it must be settled
            // and unwanted.
            if (!plain && std::any_of(levels.begin(), levels.end(), [&](const Binding* other) {
                    return !other->settled() || isWanted(other->stroke);
                }))
                continue;
            if (!best || binding.lastUse < best->lastUse) best = &binding;
        }
        if (!best) return std::nullopt;
        // A whole key is always bound from level 0.
        return std::make_pair(best->keycode, plain ? best->level : 0);
    };
    for (const KeyStroke& stroke : wanted) {
        // Strokes already bound keep their keycode and level.
        if (std::any_of(bound.begin(), bound.end(), [&](const Binding& b) { return b.stroke == stroke; })) continue;
        const bool plain = stroke.modifiers == 0;
        // A first level where there is one (no redirect to change while typing), then a second.
        std::optional<std::pair<KeyCode, int>> slot;
        if (!plan.free.empty()) {
            slot = std::make_pair(plan.free.front(), 0);
            plan.free.erase(plan.free.begin());
        }
        if (!slot) slot = reclaim(plain, true);
        if (!slot && plain) {
            // A free level on a key of plain characters.
            for (const Binding& binding : bound) {
                if (binding.stroke.modifiers != 0) continue;
                const auto levels = plan.levelsOf(binding.keycode);
                // A plain key with one binding has its other level free: a binding on level 0
                // yields level 1, and one on level 1 yields level 0.
                if (levels.size() == 1) slot = std::make_pair(binding.keycode, 1 - binding.level);
                if (slot) break;
            }
        }
        if (!slot) slot = reclaim(plain, false);
        // One stroke that fits nowhere fails the whole plan.
        if (!slot) return std::nullopt;
        const KeyCode code = slot->first;
        // A stroke with modifiers clears every binding on the key. A plain one clears only its own
        // level and any modifier binding on that key.
        bound.erase(std::remove_if(bound.begin(), bound.end(),
                                   [&](const Binding& b) {
                                       return b.keycode == code &&
                                              (!plain || b.level == slot->second || b.stroke.modifiers != 0);
                                   }),
                    bound.end());
        // It is settled with lastUse 0 until typed with, and `isWanted` still keeps it from being
        // reclaimed for a later stroke of this call.
        bound.push_back({code, slot->second, stroke, None, false, 0});
        plan.touched.insert(code);
    }
    return plan;
}

void SpareKeyBindings::typedInto(const std::vector<KeyStroke>& strokes, Window target, Display* display) {
    for (Binding& binding : bound_) {
        if (std::find(strokes.begin(), strokes.end(), binding.stroke) == strokes.end()) continue;
        binding.lastTarget = target;
        binding.unknownTarget = false;
        // Every binding typed in one call gets the same use count, so they age together.
        binding.lastUse = ++uses_;
    }
    publish(display);
}

void SpareKeyBindings::settle(Window target, Display* display) {
    for (Binding& binding : bound_) {
        if (binding.lastTarget != target && !binding.unknownTarget) continue;
        binding.lastTarget = None;
        binding.unknownTarget = false;
    }
    if (display) publish(display);
}

std::set<KeyCode> SpareKeyBindings::releaseSettled(Display* display) {
    forgetGoneTargets(display, bound_);
    std::set<KeyCode> keep, released;
    for (const Binding& binding : bound_)
        if (!binding.settled()) keep.insert(binding.keycode);
    for (const Binding& binding : bound_)
        if (!keep.count(binding.keycode)) released.insert(binding.keycode);
    bound_.erase(std::remove_if(bound_.begin(), bound_.end(), [&](const Binding& b) { return !keep.count(b.keycode); }),
                 bound_.end());
    return released;
}

void SpareKeyBindings::publish(Display* display) {
    std::vector<long> pairs;
    for (Binding& binding : bound_) {
        // This is remembered even when None, so `takeOthersTargets` can tell another keyboard's
        // later record from this one.
        binding.recorded = binding.lastTarget;
        if (binding.lastTarget == None) continue;
        pairs.push_back(static_cast<long>(slotOf(binding.keycode, binding.level)));
        pairs.push_back(static_cast<long>(binding.lastTarget));
    }
    // Format 32 takes the items as longs. Replacing with an empty list leaves a property with no
    // items, which reads back as no targets.
    XChangeProperty(display, DefaultRootWindow(display), x11::atom(display, typingTargetsProperty), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(pairs.data()),
                    static_cast<int>(pairs.size()));
}

void SpareKeyBindings::forgetGoneTargets(Display* display, std::vector<Binding>& bound) {
    std::map<Window, bool> gone;
    for (Binding& binding : bound) {
        if (binding.lastTarget == None) continue;
        if (!gone.count(binding.lastTarget)) {
            XWindowAttributes attributes{};
            // Each window is queried once however many bindings name it, and a failed query counts
            // it as gone.
            gone[binding.lastTarget] = !XGetWindowAttributes(display, binding.lastTarget, &attributes);
        }
        if (gone[binding.lastTarget]) binding.lastTarget = None;
    }
    // Makes the server finish every query before `x11::takeErrors` runs.
    XSync(display, False);
    x11::takeErrors(display);
}

}  // namespace sorvano
