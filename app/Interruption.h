// Ctrl-C (SIGINT) and SIGTERM while a module's loader or firmware is being
// written. Outside such a phase the process stops at once, as usual. Inside
// one, the first request does not stop it: the user is told that stopping now
// may leave the module needing recovery and that a second request stops
// anyway.
//
// The two signals are blocked in every thread and taken by one watcher
// thread, so no system call of the link engine is ever interrupted by them.
#ifndef APP_INTERRUPTION_H
#define APP_INTERRUPTION_H

namespace Interruption {

// Blocks SIGINT and SIGTERM and starts the watcher. Call once, in main,
// before any other thread exists (threads inherit the blocked set). Without
// it, WritingPhase only counts.
void Install();

// Marks the lifetime of the object as a writing phase; phases nest.
class WritingPhase {
  public:
    WritingPhase();
    ~WritingPhase();
    WritingPhase(const WritingPhase&) = delete;
    WritingPhase& operator=(const WritingPhase&) = delete;
};

}  // namespace Interruption

#endif
