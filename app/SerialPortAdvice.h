// Why a serial port cannot be used, in words a user can act on.
#ifndef APP_SERIALPORTADVICE_H
#define APP_SERIALPORTADVICE_H

#include <string>

#include "common/aError.h"

// Whether opening a port failed because it is missing, not permitted or held
// by another program (rather than because nothing answered on it).
bool _is_port_access_problem(aErr err);

// One sentence naming the port and what to do: for a permission problem it
// names the group that owns the port.
std::string _describe_port_problem(const std::string& port, aErr err);

#endif
