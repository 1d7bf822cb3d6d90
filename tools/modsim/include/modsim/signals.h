// The signals that steer a simulator program: SIGINT and SIGTERM end it,
// SIGUSR1 asks for its state file.
#pragma once

namespace modsim {

// Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread (call it before
// any thread starts, so that no thread takes them), ignores SIGPIPE, and
// returns a signalfd descriptor that reads them; -1 on failure.
int ControlSignals();

}  // namespace modsim
