// The Updater command: parse the command line, prepare the local store, run
// the requested commands and turn the outcome into the exit status.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/CLI_Display.h"
#include "app/CommandLine.h"
#include "app/ConsoleReports.h"
#include "app/Interruption.h"
#include "app/JsonReports.h"
#include "app/Log.h"
#include "app/Parameters.h"
#include "app/PhaseTrace.h"
#include "app/TerminalText.h"
#include "app/Updater.h"
#include "app/store/BuildPath.h"
#include "common/aDirectory.h"

namespace {

// Permission bits for a store directory created here: the owner may read, write and enter it;
// everyone else may read and enter it.
constexpr unsigned kStoreDirectoryMode = 0755;

// Builds the store directory path (under -i, or ~/.vexmoran) and creates it.
// Returns false after reporting what went wrong.
bool _prepare_store(CLI_Display& display, Parameters& params) {
    // Without -i the root is the home directory's ".vexmoran"; either way "updater" is appended,
    // so "/home/u" gives "/home/u/.vexmoran/updater" and "-i /tmp/s" gives "/tmp/s/updater".
    if (params.storeRoot.empty()) {
        char home[2048];
        const aErr err = aDirectory_GetHomeDirectory(home, sizeof(home));
        // This failure goes only to the DEBUG_APP log, not to the display, and main then exits
        // with 1.
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n",
                     static_cast<int>(err));
            return false;
        }
        params.storeRoot = BuildPath(home, ".vexmoran");
    }
    // storeRoot is overwritten in place, so the Updater built later gets the updater directory
    // itself; running this twice would append "updater" a second time.
    params.storeRoot = BuildPath(params.storeRoot.c_str(), "updater");
    // Any error here stops the run before an Updater exists, so no command touches a store that
    // could not be made.
    if (aDirectory_Ensure(params.storeRoot.c_str(), kStoreDirectoryMode) != aErrNone) {
        display.message(UpdaterDisplayInterface::Error, "Could not find updater directory at %s",
                        EscapeControl(params.storeRoot).c_str());
        return false;
    }
    return true;
}

// A --json document: alone on standard output, one line feed after it.
void _print_json(const std::string& document) {
    // Written straight to stdout, not through the display: with --json, main has already called
    // keep_stdout_for_data, so the document is not mixed with messages.
    fputs(document.c_str(), stdout);
    fputs("\n", stdout);
}

void _show_builds(CLI_Display& display, const Parameters& params,
                  const std::map<std::string, std::string>& builds) {
    if (params.json) {
        _print_json(_json_builds(builds, params.serialNumber));
    } else {
        _display_builds(display, builds, params.serialNumber);
    }
}

// The first of -D, -U, -B, -L, -J that was given; returns the exit status, or
// -1 when none of them was.
int _run_command(CLI_Display& display, Parameters& params, Updater& updater) {
    const auto Info = UpdaterDisplayInterface::Info;
    const auto Error = UpdaterDisplayInterface::Error;

    // Each branch returns, so only the first command set in this order runs; the others given with
    // it are ignored.
    if (params.commands.IsSet(CMD_DISCOVER)) {
        linkType type = INVALID;
        // A given transport other than RECOVER is cast to linkType, so those Parameters values
        // must equal the matching linkType values; RECOVER and no transport both leave INVALID.
        if (params.transportGiven && params.transport != TRANSPORT_RECOVER) {
            type = static_cast<linkType>(params.transport);
        }
        std::vector<DeviceInfo> devices;
        if (params.routerSerial != 0) {
            display.message(Info, "Searching for Quillarex Network devices connected to %08X",
                            params.routerSerial);
            devices = updater.Discover_QXNetwork_Devices(params.routerSerial, type);
        } else {
            // With no router, an unspecified transport searches USB; through a router, INVALID is
            // passed on unchanged.
            if (type == INVALID) {
                type = USB;
            }
            display.message(Info, "Searching for Quillarex devices");
            devices = updater.Discover_Devices(type);
        }
        if (params.json) {
            _print_json(_json_device_list(devices, type));
        } else {
            _display_device_list(display, devices, type);
        }
        return 0;
    }

    if (params.commands.IsSet(CMD_UPDATE)) {
        char* end = nullptr;
        // When -G ran first in this run, buildNumber already holds the build it downloaded, so -U
        // installs that build.
        const unsigned build = _get_int_arg(params.buildNumber.c_str(), &end);
        updater.Set_UEIBytes_Load(params.useUEIBytes);
        bool updated = false;
        // The RECOVER path works over the serial port and lets serialNumber be 0; every other
        // transport requires a serial number before Update_Firmware is called.
        if (params.transport == TRANSPORT_RECOVER) {
            updated = updater.Recover_Firmware(params.serialPort, build, params.baudRate,
                                               params.serialNumber, params.birdFile,
                                               params.overrideModelCheck);
        } else {
            if (params.serialNumber == 0) {
                display.message(Error, "Must specify the specific device to be updated");
                return 1;
            }
            updated = updater.Update_Firmware(params.serialNumber, build, params.birdFile,
                                              params.moduleAddress, params.routerSerial,
                                              params.overrideModelCheck);
        }
        // A failed update gives exit status 1 whatever -F or -G set in pending.
        return updated ? 0 : 1;
    }

    if (params.commands.IsSet(CMD_LIST_BUILDS)) {
        if (params.serialNumber == 0) {
            display.message(Error, "Error must supply a serial number for the List Builds command");
            _display_usage(false, false);
            return 1;
        }
        _show_builds(display, params, updater.Get_BuildList(params.serialNumber));
        return 0;
    }

    if (params.commands.IsSet(CMD_LIST_LOCAL_BUILDS)) {
        if (params.serialNumber == 0) {
            display.message(Error,
                            "Error must supply a serial number for the List Local Builds command");
            _display_usage(false, false);
            return 1;
        }
        _show_builds(display, params, updater.Get_BuildListLocal(params.serialNumber));
        return 0;
    }

    if (params.commands.IsSet(CMD_GET_JWT)) {
        if (params.serialNumber == 0) {
            display.message(Error, "Error must supply a serial number for the Get JWT command");
            _display_usage(false, false);
            return 1;
        }
        _display_jwt(display, updater.Get_JWT(params.serialNumber));
        return 0;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // The first PhaseTrace mark, so later marks can be measured from program entry.
    PhaseTrace::Mark("main");
    // Before any thread exists: every thread inherits the blocked signals.
    Interruption::Install();
    Parameters params;
    CLI_Display display;
    Log::SetOutput(stderr);
    const auto Info = UpdaterDisplayInterface::Info;
    const auto Error = UpdaterDisplayInterface::Error;

    const int parsed = _get_params(display, argc, argv, &params);
    // Done before the version and usage text below, so that with --json even a parse failure keeps
    // stdout free of messages.
    if (params.json) {
        display.keep_stdout_for_data();
    }
    if (parsed != 0) {
        _display_app_version(display);
        _display_copyright(display);
        _display_usage(false, false);
        // Each return path releases params first.
        _release_params(&params);
        return 1;
    }

    _display_app_version(display);

    // Help, or no command at all, ends with status 0 before the store is prepared, so it needs no
    // home directory.
    if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(CMD_ANY)) {
        _display_copyright(display);
        _display_usage(params.logMaskGiven, params.helpRequested);
        _release_params(&params);
        return 0;
    }

    if (!_prepare_store(display, params)) {
        _release_params(&params);
        return 1;
    }

    Updater updater(params.serverUrl.c_str(), params.storeRoot.c_str(), display);
    updater.Set_AllowUnsigned(params.allowUnsigned);
    // Outcome of -F and -G; it becomes the exit status only when _run_command returns -1 because
    // none of -D, -U, -B, -L, -J was given.
    int pending = 0;

    if (params.commands.IsSet(CMD_FINGERPRINT)) {
        if (params.serialPort.empty()) {
            display.message(Error, "Must specify the serial port used for connecting");
            _release_params(&params);
            return 1;
        }
        // The module's serial number, when given, names the store directory
        // or lets a named recovery image be used.
        const unsigned serialNumber =
            params.serialNumber != 0 ? params.serialNumber : SERIAL_NUMBER_NONE;
        Fingerprint fingerprint;
        if (updater.Get_Fingerprint(fingerprint, params.serialPort, serialNumber,
                                    params.birdFile, params.baudRate, true)) {
            _display_fingerprint(display, fingerprint);
        } else {
            display.message(Error, "Got no response from chip");
            // A failed fingerprint does not stop the run; a later successful -G sets pending back
            // to 0, so "-F -G" can exit 0 even though -F failed.
            pending = 1;
        }
    }

    if (params.commands.IsSet(CMD_GET_BUILD)) {
        if (params.serialNumber == 0) {
            display.message(Error, "-G must specify a specific device via -d");
            display.message(Error, "--help for usage information");
            _release_params(&params);
            return 1;
        }
        display.message(Info, "Retrieving firmware for device with serial number %08X",
                        params.serialNumber);
        // An empty build number asks Download_Firmware for the latest build.
        if (params.buildNumber.empty()) {
            display.message(Info, "No build specified");
            display.message(Info, "Using Latest build");
        } else {
            display.message(Info, "Retrieving firmware build %s", params.buildNumber.c_str());
        }
        const unsigned build = updater.Download_Firmware(params.serialNumber, params.buildNumber,
                                                         params.overrideModelCheck, false);
        // Download_Firmware returns the build it fetched, with 0 meaning failure.
        if (build != 0) {
            // Replacing the text with the fetched number, for example "" becoming "4800", makes a
            // following -U in the same run update to exactly that build rather than asking for
            // "the latest" again.
            params.buildNumber = std::to_string(build);
            pending = 0;
        } else {
            pending = 1;
        }
    }

    const int status = _run_command(display, params, updater);
    PhaseTrace::Mark("command-done");
    _release_params(&params);
    // For example, "-G -U" where the download fails but the update succeeds exits 0, because -U's
    // status replaces pending.
    return status >= 0 ? status : pending;
}
