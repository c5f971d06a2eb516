#pragma once
// The accessibility bus as one read of the dictation context sees it: whether it may be used at all,
// and the application, active window and focused element of a process. The focused element is the
// one the application announced (see Desktop/AccessibleFocus.hpp), asked only itself: a read costs the
// same however much the application holds. Every request of the read ends by its own time limit and
// by the read's deadline, whichever comes first.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Context/AccessibleElement.hpp"
#include "Desktop/Accessibility/AccessibleFocus.hpp"

namespace sorvano {

class AtspiSession {
public:
    using Deadline = AccessibleFocus::Deadline;

    /// Over the process's follower of the accessibility bus.
    AtspiSession(std::shared_ptr<AccessibleFocus> focus, std::chrono::milliseconds callTimeout, Deadline deadline);

    /// A session bus exists, accessibility is switched on there (org.a11y.Status IsEnabled) and the
    /// accessibility bus is followed.
    bool isTrusted();

    /// The desktop's application with this process id.
    AccessibleElementPtr application(pid_t pid);
    /// The application's window in the active state.
    AccessibleElementPtr activeWindow(const AccessibleElementPtr& application);
    /// The element with the keyboard focus in process `pid`'s application; where it has no text of its
    /// own, the focused field inside it (AccessibleFocus::Focus::text), else the element itself, whose
    /// text is then not asked for.
    AccessibleElementPtr focusedElement(pid_t pid);
    /// An element found before (its text asked of it as of a field's), whatever has the focus now.
    AccessibleElementPtr element(const AccessibleRef& ref);
    /// Which element on the bus `element`, one of a session's, is.
    static std::optional<AccessibleRef> refOf(const AccessibleElement& element);

private:
    /// When the next request must have its answer.
    Deadline callDeadline() const;

    std::shared_ptr<AccessibleFocus> focus_;
    std::chrono::milliseconds callTimeout_;
    Deadline deadline_;
};

}  // namespace sorvano
