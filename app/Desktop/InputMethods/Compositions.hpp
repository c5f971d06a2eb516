#pragma once
// What an input-method framework tells the windows that type through it of their compositions,
// followed on its bus. No framework answers another program's question about a window's composition,
// but each tells every change of it, to the window or to its panel, in messages its bus lets another
// program see through match rules that ask to eavesdrop. What a framework tells, and how the input
// context that has its focus is known, are its own (see IbusCompositions.hpp, FcitxCompositions.hpp);
// following it is shared: one connection of its own, set up and asked by deadlines, let go of as soon
// as the framework there is another. Only whether a composition holds text is kept, never the text.
//
// The focus leaving a window ends what an input method composed there (ibus's Anthy and Pinyin drop it,
// fcitx5's Pinyin commits its letters in place of the characters they were to become, a Korean input
// method commits the syllable as shown), whatever took the focus: another window, or a grab such as a
// registered hot key's press activates. Each framework's following notes when a context lost a
// composition the user saw that way, dropped or replaced, so that text meant for the window is not
// inserted beside what the end left; a syllable committed as shown is the user's text, and text may
// follow it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// GIO's own declaration, without GIO's headers, which Qt's keywords clash with.
typedef struct _GDBusMessage GDBusMessage;

namespace sorvano {

class BoundedBus;

/// A composition as a framework told of it.
struct ToldPreedit {
    /// Whether it holds text; none until told.
    std::optional<bool> text;
    bool visible = true;
    /// The focus leaving commits it as it shows, and what it shows is the user's text itself (a Korean
    /// syllable), not a reading that conversion was to replace.
    bool committedAsShown = false;
    bool shown() const { return text.value_or(false) && visible; }
    /// Whether the focus leaving now loses what the user composed: drops it (Anthy), or commits
    /// something else in its place (Pinyin's letters).
    bool lostByLeaving() const { return shown() && !committedAsShown; }
};

/// What a framework has told since its following began, kept as its messages come in (on GIO's
/// thread) and asked of by the probe (on its own).
class Telling {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    virtual ~Telling() = default;
    /// Keeps what `message`, another connection's, tells; whether it was one of those followed, which
    /// then goes no further.
    virtual bool takeIn(GDBusMessage* message) = 0;
    /// Whether the input context that has the framework's focus holds a composition the user sees;
    /// none when that is not known. `bus`, the followed connection, may ask the framework by the
    /// deadline.
    virtual std::optional<bool> focusedHolds(BoundedBus& bus, Deadline deadline) = 0;
    /// Whether the input context that has the framework's focus showed a composition as the focus
    /// left it, at `since` or later (the moment this connection was told); none when which context
    /// has the focus is not known.
    virtual std::optional<bool> focusedLostSince(BoundedBus& bus, Deadline deadline,
                                                 std::chrono::steady_clock::time_point since) = 0;
};

/// A framework as it is followed.
struct Teller {
    /// Its name, for the log.
    const char* name;
    /// The messages that tell.
    std::vector<const char*> rules;
    /// What it has told, anew for each following.
    std::shared_ptr<Telling> (*telling)();
};

class Compositions {
public:
    using Deadline = Telling::Deadline;

    explicit Compositions(Teller teller);
    ~Compositions();
    Compositions(const Compositions&) = delete;
    Compositions& operator=(const Compositions&) = delete;

    /// Follows the framework on the bus at `address` (none: there is none) from now on, unless it
    /// does already. A bus at another address, or one that closed the connection, is another: what was
    /// known goes with the old one.
    void follow(const std::optional<std::string>& address, Deadline deadline);
    /// Whether the input context that has the framework's focus holds a composition the user sees,
    /// inline or in a window of the framework's; none when that is not known (nothing followed, no
    /// answer by the deadline, nothing told of that context since the following began). A framework
    /// that leaves a question unanswered is not asked again until it is followed anew.
    std::optional<bool> focusedHolds(Deadline deadline);
    /// Whether the input context that has the framework's focus lost a composition the user saw as
    /// the focus left it, at `since` or later; none when that is not known, as above.
    std::optional<bool> focusedLostSince(std::chrono::steady_clock::time_point since, Deadline deadline);

private:
    /// Asks the framework's telling, none when nothing is followed or the framework keeps silent.
    std::optional<bool> ask(const std::function<std::optional<bool>(Telling&, BoundedBus&)>& question);

    Teller teller_;
    std::mutex mutex_;
    std::optional<std::string> address_;
    std::unique_ptr<BoundedBus> bus_;
    std::shared_ptr<Telling> told_;
    bool silent_ = false;
};

}  // namespace sorvano
