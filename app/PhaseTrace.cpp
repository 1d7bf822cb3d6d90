/*
 * Appends each mark as "name milliseconds" to the file that QX_PHASE_TRACE names; the variable is
 * read once, and when it is unset or empty every mark does nothing.
 */
#include "PhaseTrace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace PhaseTrace {

void Mark(const char* name) {
    static const char* const path = std::getenv("QX_PHASE_TRACE");
    if (path == nullptr || *path == '\0') {
        return;
    }
    using Clock = std::chrono::steady_clock;
    // Time zero is the first mark that gets past the check, so that mark reads 0.000.
    static const Clock::time_point first = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s %.3f\n", name, ms);
        std::fclose(file);
    }
}

}  // namespace PhaseTrace
