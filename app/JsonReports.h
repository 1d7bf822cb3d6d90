// Machine-readable reports (--json): the facts of the device and build
// tables as one JSON document each, for scripts.
#ifndef APP_JSONREPORTS_H
#define APP_JSONREPORTS_H

#include <map>
#include <string>
#include <vector>

#include "app/DeviceInfo.h"
#include "common/aLinkSpec.h"

// {"transport": "USB"|"TCPIP"|"Unknown", "devices": [{"serial": "40F5849A",
//  "module": 2, "router": 2, "model": 17, "model_name": "...",
//  "version": "2.15.0", "build": 4711, "link": "USB"|"TCPIP"|...,
//  "address": "198.51.100.2" or null, "name": "...", "error": 0}, ...]}
// in list order; `type` is the transport the table's title names.
std::string _json_device_list(const std::vector<DeviceInfo>& devices, linkType type);

// {"serial": "40F5849A", "builds": [{"build": "4711", "version": "2.15.0"},
//  ...]} newest first, as the build table orders them; texts are not cut.
std::string _json_builds(const std::map<std::string, std::string>& builds,
                         unsigned serialNumber);

#endif
