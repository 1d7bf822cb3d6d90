/*
 * Turns a failed port open, or a USB or HID device this user may not open, into one sentence of
 * advice. For a permission error on a port, the port is stat'ed and its group looked up with
 * getgrgid, so the text can name the group to join. Port names are passed through EscapeControl
 * before they go into a message. Each text is built with snprintf in a fixed buffer, and a text
 * that is too long is cut short rather than overrunning the buffer.
 */
#include "app/SerialPortAdvice.h"

#include <grp.h>
#include <sys/stat.h>

#include <cstdio>

#include "app/TerminalText.h"

// These are the three codes that _describe_port_problem has its own advice for; any other code
// falls to its generic sentence.
bool _is_port_access_problem(aErr err) {
    return err == aErrNotFound || err == aErrPermission || err == aErrBusy;
}

namespace {

constexpr const char kUdevFix[] =
    "install the udev rules 70-vexmoran-updater.rules (README, \"Permissions\") and plug it in "
    "again";

// Returns empty when stat fails or the group id has no named entry, and the caller then gives the
// plain "ask for access" text.
std::string _owning_group(const std::string& port) {
    struct stat info {};
    if (stat(port.c_str(), &info) != 0) {
        return "";
    }
    const struct group* owner = getgrgid(info.st_gid);
    return owner != nullptr && owner->gr_name != nullptr ? owner->gr_name : "";
}

}  // namespace

std::string _describe_port_problem(const std::string& port, aErr err) {
    char text[1024];
    switch (err) {
        case aErrNotFound:
            std::snprintf(text, sizeof(text),
                          "Serial port %s not found: check the cable and the port's name",
                          EscapeControl(port).c_str());
            break;
        case aErrPermission: {
            const std::string group = _owning_group(port);
            if (group.empty()) {
                std::snprintf(text, sizeof(text),
                              "Permission denied on serial port %s: ask for read and write "
                              "access to it",
                              EscapeControl(port).c_str());
            } else {
                std::snprintf(text, sizeof(text),
                              "Permission denied on serial port %s: add your user to the group "
                              "'%s' that owns it (sudo usermod -aG %s $USER), then log in again",
                              EscapeControl(port).c_str(), group.c_str(), group.c_str());
            }
            break;
        }
        case aErrBusy:
            std::snprintf(text, sizeof(text),
                          "Serial port %s is in use by another program: close that program and "
                          "try again",
                          EscapeControl(port).c_str());
            break;
        // Any other code gets its number and aError_GetErrorText's words, so the user can still
        // report what failed.
        default:
            std::snprintf(text, sizeof(text), "Serial port %s cannot be used [%d, %s]",
                          EscapeControl(port).c_str(), static_cast<int>(err),
                          aError_GetErrorText(err));
            break;
    }
    return text;
}

// A non-zero serial number wins over count. With serial 0, count 1 gives the singular text and any
// other count the plural, so count 0 would read "on 0 USB modules".
std::string _describe_usb_permission(unsigned serialNumber, unsigned count) {
    char text[512];
    if (serialNumber != 0) {
        // The module that may not be opened cannot tell its serial number.
        std::snprintf(text, sizeof(text), "Permission denied on a USB module (it may be %08X): %s",
                      serialNumber, kUdevFix);
    } else if (count == 1) {
        std::snprintf(text, sizeof(text), "Permission denied on a USB module: %s", kUdevFix);
    } else {
        std::snprintf(text, sizeof(text), "Permission denied on %u USB modules: %s", count,
                      kUdevFix);
    }
    return text;
}

std::string _describe_hid_permission() {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "Permission denied on the i.MX serial downloader (USB 1FC9:0130): %s", kUdevFix);
    return text;
}
