// Whether a window can be opened: on Windows always, elsewhere only with a display server
// (or a Qt platform named) to show it on.
#pragma once

namespace orvex {

bool DesktopAvailable();

}  // namespace orvex
