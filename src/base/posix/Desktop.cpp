/*
 * True when the environment names an X11 or Wayland display or a Qt platform.
 */
#include "base/Desktop.h"

#include <QtGlobal>

namespace orvex {

bool DesktopAvailable()
{
    return qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")
           || qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
}

}  // namespace orvex
