// A quiet timing trace of an update's phases, for measuring where its time
// goes. Only when the environment variable QX_PHASE_TRACE names a file does
// a mark append "<name> <milliseconds since the process's first mark>" to
// it; the program's output is the same either way.
#ifndef APP_PHASETRACE_H
#define APP_PHASETRACE_H

namespace PhaseTrace {

void Mark(const char* name);

}  // namespace PhaseTrace

#endif
