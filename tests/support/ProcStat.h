// CPU time of a process as the kernel counts it, for tests that a process stays idle.
#pragma once

#include <QtGlobal>

namespace orvex::test {

class LineProcess;

// User plus system time the process has used so far, in seconds (from /proc/PID/stat);
// -1 when it cannot be read.
double CpuSeconds(qint64 pid);

// Share of one core the process uses while the test's event loop runs for ms milliseconds
// (collecting the process's output meanwhile).
double CpuShareWhile(LineProcess& process, int ms);

}  // namespace orvex::test
