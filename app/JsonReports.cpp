#include "app/JsonReports.h"

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/ConsoleReports.h"
#include "app/server/UpdateServerRequest.h"
#include "common/aDefs.h"

namespace {

// Keys keep the order written here: serial first, as in the tables.
using json = nlohmann::ordered_json;

std::string _hex_serial(unsigned serialNumber) {
    char text[9];
    snprintf(text, sizeof(text), "%08X", serialNumber);
    return text;
}

// Texts from modules are shown up to their first zero byte, as the table
// shows them; bytes that are not UTF-8 become U+FFFD when dumped.
std::string _text(const std::string& raw) {
    return raw.substr(0, raw.find('\0'));
}

std::string _dump(const json& document) {
    return document.dump(2, ' ', false, json::error_handler_t::replace);
}

// An IPv4 address in network byte order: the bytes in memory are the
// written order.
std::string _dotted(uint32_t address) {
    const unsigned char* octets = reinterpret_cast<const unsigned char*>(&address);
    char ip[16];
    snprintf(ip, sizeof(ip), "%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
    return ip;
}

}  // namespace

std::string _json_device_list(const std::vector<DeviceInfo>& devices, linkType type) {
    json list = json::array();
    for (const DeviceInfo& device : devices) {
        const linkSpec& spec = device.spec;
        json entry;
        entry["serial"] = _hex_serial(spec.serial_num);
        entry["module"] = spec.module;
        entry["router"] = spec.router;
        entry["model"] = spec.model;
        entry["model_name"] = aDefs_GetModelName(spec.model);
        entry["version"] = std::to_string(device.major) + "." + std::to_string(device.minor) +
                           "." + std::to_string(device.patch);
        entry["build"] = device.build;
        entry["link"] = _link_type_name(static_cast<linkType>(spec.type));
        if (spec.type == TCPIP) {
            entry["address"] = _dotted(spec.t.ip.ip_address);
        } else {
            entry["address"] = nullptr;
        }
        entry["name"] = _text(device.deviceName);
        entry["error"] = static_cast<int>(device.error);
        // Further hosts that answered for the same serial number.
        json others = json::array();
        for (uint32_t host : device.otherHosts)
            others.push_back(_dotted(host));
        entry["other_addresses"] = others;
        list.push_back(entry);
    }
    return _dump(json{{"transport", _link_type_name(type)}, {"devices", list}});
}

std::string _json_builds(const std::map<std::string, std::string>& builds,
                         unsigned serialNumber) {
    json list = json::array();
    for (const auto& build : UpdateServerRequest::SortBuildsByVersion(builds)) {
        list.push_back(json{{"build", build.first}, {"version", build.second}});
    }
    return _dump(json{{"serial", _hex_serial(serialNumber)}, {"builds", list}});
}
