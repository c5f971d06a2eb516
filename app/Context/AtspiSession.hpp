#pragma once
// The accessibility bus as seen from one worker thread: whether it may be used at all, and the
// application, active window and focused element of a process. libatspi is not thread-safe, so an
// AtspiSession and every element it hands out are used on the thread that created it only.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Context/AccessibleElement.hpp"

namespace sorvano {

class AtspiSession {
public:
    AtspiSession();
    ~AtspiSession();
    AtspiSession(const AtspiSession&) = delete;
    AtspiSession& operator=(const AtspiSession&) = delete;

    /// Bounds every request to another application from now on (a stopped one never answers).
    void setCallTimeout(std::chrono::milliseconds timeout);

    /// A session bus exists, the accessibility bus answers and accessibility is switched on
    /// (org.a11y.Status IsEnabled). Checked before libatspi is first touched: libatspi ends the
    /// process when it finds no bus.
    bool isTrusted();

    /// The desktop's application with this process id.
    AccessibleElementPtr application(pid_t pid);
    /// The application's window in the active state.
    AccessibleElementPtr activeWindow(const AccessibleElementPtr& application);
    /// The element in the focused state, the window included, searched breadth-first in a bounded walk.
    AccessibleElementPtr focusedElement(const AccessibleElementPtr& window);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sorvano
