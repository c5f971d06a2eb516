#pragma once
// A write to a peer that has gone (the X server at logout, a sound server, a helper process, the
// program a tool's output is piped into) raises SIGPIPE, whose default action ends the process before
// the write can fail, and before it saves what it holds. Every connection of ours handles a failed
// write (Xlib's end of the display runs the orderly exit), and a line printed for a reader that has
// gone is only lost, so the signal is caught and the write reports EPIPE instead.

namespace sorvano {

/// Catches SIGPIPE for the whole process with a handler that does nothing. A handler, not SIG_IGN:
/// programs this one starts get the default action back when they are executed. Called before any
/// thread starts.
void surviveBrokenPipes();

}  // namespace sorvano
