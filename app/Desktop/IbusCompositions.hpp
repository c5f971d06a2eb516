#pragma once
// What ibus tells the windows that type through it of their compositions. ibus answers nobody's
// question about a composition: an input context's methods are its owner's alone, and neither the
// daemon nor its panel has one that gives the text being composed. It tells each change, though: to
// the window, by a signal on its bus (a composition shown inline), or to its panel, by a call (one
// shown in the panel's window, for a window that shows none itself); and its bus lets another
// program see those messages through match rules. Followed from the moment its bus is joined, an
// input context's composition is known once ibus has told of a change of it or of the context's focus
// (a context has none when it gains the focus: ibus ended it when the focus last left). Of a context
// that has kept the focus since before then, untouched, nothing is known.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sorvano {

class BoundedBus;

class IbusCompositions {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    IbusCompositions();
    ~IbusCompositions();
    IbusCompositions(const IbusCompositions&) = delete;
    IbusCompositions& operator=(const IbusCompositions&) = delete;

    /// Follows the daemon at `address` (none: there is none) from now on, unless it does already. A
    /// daemon at another address, or one that closed the connection, is another daemon: what was
    /// known goes with the old one.
    void follow(const std::optional<std::string>& address, Deadline deadline);
    /// Whether the input context that has ibus's focus holds a composition the user sees, inline or
    /// in the panel's window; none when that is not known (nothing followed, no answer by the
    /// deadline, a context untouched since before the following began). A daemon that leaves the
    /// question unanswered is not asked again until it is followed anew.
    std::optional<bool> focusedHolds(Deadline deadline);

    /// What the daemon told, kept as the messages come in.
    struct Told;

private:
    std::mutex mutex_;
    std::optional<std::string> address_;
    std::unique_ptr<BoundedBus> bus_;
    std::shared_ptr<Told> told_;
    bool silent_ = false;
};

}  // namespace sorvano
