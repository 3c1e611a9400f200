/*
 * Gives the user the steps for installing and reloading the udev rule, and prints them through an
 * UpdaterDisplayInterface, either for a permission error code or when discovery counted USB
 * devices it could not open. Each show function returns whether it printed anything.
 */
#include "updater/PermissionHint.h"

#include "common/discovery/cvDiscovery.h"
#include "updater_version.h"

std::string _permission_hint_text() {
    return std::string("Insufficient permissions to open the device: install the udev rule ") +
           UPDATER_UDEV_RULE +
           " (see 'man updater'), reload it with 'udevadm control --reload' and 'udevadm trigger', "
           "then plug the device in again";
}

bool _show_permission_hint(UpdaterDisplayInterface& display, cvErr rc) {
    if (rc != cvErrPermission) return false;
    // The text is passed as a "%s" argument so it is never read as a format string.
    display.message(UpdaterDisplayInterface::error, "%s", _permission_hint_text().c_str());
    return true;
}

bool _show_usb_refused_hint(UpdaterDisplayInterface& display) {
    const uint32_t refused = cvDiscovery_GetUSBRefusedCount();
    // A count of zero prints nothing; otherwise the suffix pluralises, so 1 gives "device" and 2
    // gives "devices".
    if (refused == 0) return false;
    display.message(UpdaterDisplayInterface::error, "%u Corvel USB device%s could not be opened", refused,
                    refused == 1 ? "" : "s");
    display.message(UpdaterDisplayInterface::error, "%s", _permission_hint_text().c_str());
    return true;
}
