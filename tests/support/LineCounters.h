// The mailbox counters of one of the exchange's lines as one value: compared whole, and
// shown whole when a comparison fails.
#pragma once

#include "link/Data.h"

#include <QString>
#include <QTest>

namespace mailtest {

struct Counters {
    int Sms, Voice, Fax;
    bool operator==(const Counters& o) const { return Sms == o.Sms && Voice == o.Voice && Fax == o.Fax; }
};

inline char* toString(const Counters& c)
{
    return QTest::toString(QStringLiteral("sms %1 voice %2 fax %3").arg(c.Sms).arg(c.Voice).arg(c.Fax));
}

// Line i's counters as the agent keeps them for the exchange.
inline Counters LineCounters(const orvex::TData& pbx, int i)
{
    return {pbx.Lines[i].Other, pbx.Lines[i].Voice, pbx.Lines[i].Fax};
}

}  // namespace mailtest
