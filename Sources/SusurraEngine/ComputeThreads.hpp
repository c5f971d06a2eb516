#pragma once
// whisper.cpp's compute threads meet at every step of a recognition, and the OpenMP runtime keeps a
// thread that waits for the others spinning for a while before it sleeps. On a machine busy with other
// work (a build, a video call) the spinning threads take the processors from the ones they wait for: a
// recognition of a second and a half of speech took 20 to 40 s where it takes half a second once the
// waiting threads sleep at once (OMP_WAIT_POLICY=passive), which costs nothing on an idle machine.
// The runtime reads the policy once, as it loads, before main runs; so a program that recognises
// starts itself again with the policy set, first thing in main. A policy the user set is kept.

namespace sorvano {

/// Replaces the process with the same program and arguments, the compute threads' waiting policy set,
/// unless it is set to anything already (by the user, or by this call before the restart). Call it before any
/// other thread starts; where the restart fails the program goes on as it is.
void restartWithSleepingComputeThreads(char** argv);

}  // namespace sorvano
