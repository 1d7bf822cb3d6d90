#include "app/SerialPortAdvice.h"

#include <grp.h>
#include <sys/stat.h>

#include <cstdio>

bool _is_port_access_problem(aErr err) {
    return err == aErrNotFound || err == aErrPermission || err == aErrBusy;
}

namespace {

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
                          port.c_str());
            break;
        case aErrPermission: {
            const std::string group = _owning_group(port);
            if (group.empty()) {
                std::snprintf(text, sizeof(text),
                              "Permission denied on serial port %s: ask for read and write "
                              "access to it",
                              port.c_str());
            } else {
                std::snprintf(text, sizeof(text),
                              "Permission denied on serial port %s: add your user to the group "
                              "'%s' that owns it (sudo usermod -aG %s $USER), then log in again",
                              port.c_str(), group.c_str(), group.c_str());
            }
            break;
        }
        case aErrBusy:
            std::snprintf(text, sizeof(text),
                          "Serial port %s is in use by another program: close that program and "
                          "try again",
                          port.c_str());
            break;
        default:
            std::snprintf(text, sizeof(text), "Serial port %s cannot be used [%d, %s]",
                          port.c_str(), static_cast<int>(err), aError_GetErrorText(err));
            break;
    }
    return text;
}
