#pragma once
// What the keyboard keeps about the spare keycodes it defined for strokes the layout lacks: which
// stroke each level holds, the window it was last typed into (which may still be decoding with it)
// and how recently it was used. A binding goes to another stroke only once it is settled; the windows
// are kept on the root window as well, so the next keyboard (in this process or another) knows which
// of the bindings it finds are still being decoded.

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace sorvano {

/// A key as we post it: the keysym the client reads and the modifiers it is delivered with.
struct KeyStroke {
    KeySym sym = NoSymbol;
    unsigned int modifiers = 0;
    bool operator==(const KeyStroke&) const = default;
};

class SpareKeyBindings {
public:
    /// A stroke on a level of a spare keycode.
    struct Binding {
        KeyCode keycode = 0;
        /// 0, or 1 for the second level (delivered with Shift) of a key holding two plain characters.
        int level = 0;
        KeyStroke stroke;
        /// The window it was last typed into, which may still be decoding with it; None once that
        /// window has read past it.
        Window lastTarget = None;
        /// Typed by an earlier keyboard into a window nobody recorded.
        bool unknownTarget = false;
        uint64_t lastUse = 0;
        /// The window this keyboard last recorded for it on the root window: a record that differs
        /// is another keyboard's, which has typed with it since.
        Window recorded = None;
        bool settled() const { return lastTarget == None && !unknownTarget; }
    };

    /// The bindings once a set of strokes is bound: all of them, the keycodes still empty, and the
    /// keycodes whose definition changes.
    struct Plan {
        std::vector<Binding> bound;
        std::vector<KeyCode> free;
        std::set<KeyCode> touched;
        /// The bindings on a keycode's levels.
        std::vector<const Binding*> levelsOf(KeyCode code) const;
    };

    /// The windows earlier keyboards recorded, by keycode and level (see `adopt`).
    using PublishedTargets = std::map<unsigned long, Window>;
    static PublishedTargets publishedTargets(Display* display);

    bool empty() const { return bound_.empty(); }
    const Binding* find(const KeyStroke& stroke) const;
    /// Whether a level of the keycode is one of ours.
    bool holds(KeyCode code) const;
    /// Drops the bindings the keymap no longer holds as we defined them.
    void keepOnly(const std::function<bool(const Binding&)>& stillDefined);
    /// Takes on a binding an earlier keyboard left, with the window it recorded for it.
    void adopt(KeyCode code, int level, KeyStroke stroke, const PublishedTargets& targets);
    /// Takes on the windows other keyboards recorded since this one last did: they have typed with
    /// those bindings into them, which may still be decoding with them.
    void takeOthersTargets(const PublishedTargets& targets);

    /// Binds every stroke that has none yet, all or none: on the `free` keycodes and empty levels
    /// first, then in place of the least recently used bindings no window can still be decoding with
    /// (those whose window is gone among them). None when they do not fit.
    std::optional<Plan> plan(const std::vector<KeyStroke>& wanted, std::vector<KeyCode> free, Display* display) const;
    /// The plan's bindings are defined in the keymap now.
    void take(Plan plan) { bound_ = std::move(plan.bound); }

    /// The bindings of the strokes may be decoding in `target` from now on.
    void typedInto(const std::vector<KeyStroke>& strokes, Window target, Display* display);
    /// `target` has read every key posted to it so far (and so have the windows nobody recorded).
    /// Recorded on the root window at once when `display` is given; otherwise with the next record.
    void settle(Window target, Display* display);
    /// Forgets the keycodes no window can still be decoding with and returns them, to be given back.
    std::set<KeyCode> releaseSettled(Display* display);
    /// Keeps on the root window, for the next keyboard, which windows may still decode with our keys.
    void publish(Display* display);

private:
    /// Bindings whose window is gone are free to go.
    static void forgetGoneTargets(Display* display, std::vector<Binding>& bound);

    std::vector<Binding> bound_;
    uint64_t uses_ = 0;
};

}  // namespace sorvano
