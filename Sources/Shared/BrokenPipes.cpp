/*
 * Installs a do-nothing SIGPIPE handler with SA_RESTART, so writes to a vanished peer fail with
 * EPIPE.
 */
#include "Shared/BrokenPipes.hpp"

#include <signal.h>

namespace sorvano {
namespace {

void brokenPipe(int) {}

}  // namespace

void surviveBrokenPipes() {
    struct sigaction action {};
    action.sa_handler = brokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace sorvano
