/*
 * Parses the comma-separated line settings of a port string into LineSettings and turns baud
 * enumerators back into bit rates. Both directions use one table that has an entry for each of the
 * fifteen rates. Each field is read on its own by position, so a missing or unreadable field
 * leaves only its own setting untouched.
 */
#include "link/LineSettings.h"

#include <QStringList>

namespace orvex {

namespace {
struct BaudEntry {
    int Rate;
    TBaudRate Value;
};
constexpr BaudEntry BaudTable[] = {
    {110, br110},       {300, br300},       {600, br600},       {1200, br1200},     {2400, br2400},
    {4800, br4800},     {9600, br9600},     {14400, br14400},   {19200, br19200},   {38400, br38400},
    {56000, br56000},   {57600, br57600},   {115200, br115200}, {128000, br128000}, {256000, br256000},
};

// Expands two-digit shorthand for the classic rates; any other number passes through unchanged, so
// 96 and 9600 both give 9600. 15 gives 150, which the table lacks, so it changes nothing.
int expandBaud(int rate)
{
    switch (rate) {
    case 11: return 110;
    case 15: return 150;
    case 30: return 300;
    case 60: return 600;
    case 12: return 1200;
    case 24: return 2400;
    case 48: return 4800;
    case 96: return 9600;
    case 19: return 19200;
    default: return rate;
    }
}
}  // namespace

int BaudValue(TBaudRate b)
{
    for (const BaudEntry& e : BaudTable)
        if (e.Value == b)
            return e.Rate;
    // Every enumerator has a table entry, so 9600 is returned here only for a value outside the
    // enum.
    return 9600;
}

void ReadLineSettings(const QString& text, LineSettings& s)
{
    const QStringList f = text.split(QLatin1Char(','));
    // Fields past the end read as empty, which toInt rejects and no comparison matches.
    auto field = [&f](int i) { return i < f.size() ? f[i].trimmed() : QString(); };
    bool ok = false;
    const int rate = expandBaud(field(0).toInt(&ok));
    if (ok) {
        for (const BaudEntry& e : BaudTable)
            if (e.Rate == rate)
                s.BaudRate = e.Value;
    }
    const QString parity = field(1).toUpper();
    if (parity == QLatin1String("N"))
        s.Parity = paNone;
    else if (parity == QLatin1String("O"))
        s.Parity = paOdd;
    else if (parity == QLatin1String("E"))
        s.Parity = paEven;
    else if (parity == QLatin1String("M"))
        s.Parity = paMark;
    const int data = field(2).toInt(&ok);
    if (ok && data >= 4 && data <= 8)
        s.Databits = static_cast<TDatabits>(da4 + (data - 4));
    const QString stop = field(3);
    // The match is exact: "1.0" or "15" leaves the stop bits as they were.
    if (stop == QLatin1String("1"))
        s.Stopbits = sb10;
    else if (stop == QLatin1String("1.5"))
        s.Stopbits = sb15;
    else if (stop == QLatin1String("2"))
        s.Stopbits = sb20;
}

}  // namespace orvex
