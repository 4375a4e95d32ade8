#include "ProcStat.h"

#include "Processes.h"

#include <QElapsedTimer>
#include <QFile>
#include <QList>

#include <unistd.h>

namespace orvex::test {

double CpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // The command name in parentheses may hold blanks; the fields count from after it.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    // Fields 14 and 15 of the file (utime, stime) are 11 and 12 after the name.
    const double ticks = fields[11].toDouble() + fields[12].toDouble();
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double CpuShareWhile(LineProcess& process, int ms)
{
    const qint64 pid = process.Process().processId();
    const double before = CpuSeconds(pid);
    QElapsedTimer t;
    t.start();
    process.Pump(ms);
    return (CpuSeconds(pid) - before) / (double(t.elapsed()) / 1000.0);
}

}  // namespace orvex::test
