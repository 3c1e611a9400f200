// What the user is told when the system will not let them open a device: the
// cause and the fix (the udev rule installed with the tool), so a refusal is
// not mistaken for a missing or busy device.
#pragma once

#include <string>

#include "common/base/cvErrors.h"
#include "output/UpdaterDisplayInterface.h"

// The line shown (error level) after a refused open.
std::string _permission_hint_text();

// Shows the hint when rc is cvErrPermission; true when it was shown. Called
// after the step's own message, which names the device and the step.
bool _show_permission_hint(UpdaterDisplayInterface& display, cvErr rc);

// After a USB discovery: when the enumeration skipped devices this user may not
// open, says how many and shows the hint; true when it did.
bool _show_usb_refused_hint(UpdaterDisplayInterface& display);
