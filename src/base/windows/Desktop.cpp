#include "base/Desktop.h"

namespace orvex {

bool DesktopAvailable() { return true; }

}  // namespace orvex
