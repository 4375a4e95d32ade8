// CPU time of a process as the kernel counts it, for tests that a process stays idle.
#pragma once

#include <QtGlobal>

namespace orvex::test {

// User plus system time the process has used so far, in seconds (from /proc/PID/stat);
// -1 when it cannot be read.
double CpuSeconds(qint64 pid);

}  // namespace orvex::test
