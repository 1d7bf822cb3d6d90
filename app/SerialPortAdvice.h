// Why a serial port or a USB device cannot be used, in words a user can act
// on: each text is one sentence that names the fix.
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

// A USB module this user may not open: the udev rules are the fix. With
// serialNumber 0 the module is not known by number, and `count` says how many
// there are.
std::string _describe_usb_permission(unsigned serialNumber, unsigned count = 1);

// The i.MX ROM serial downloader (USB-HID) that this user may not open.
std::string _describe_hid_permission();

#endif
