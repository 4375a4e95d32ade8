// The line settings of a port string ("BAUD,PARITY,DATA,STOP") as pure code.
#pragma once

#include <QString>

namespace orvex {

enum TBaudRate { br110, br300, br600, br1200, br2400, br4800, br9600, br14400, br19200, br38400,
                 br56000, br57600, br115200, br128000, br256000 };
enum TParity { paNone, paOdd, paEven, paMark, paSpace };
enum TStopbits { sb10, sb15, sb20 };
enum TDatabits { da4, da5, da6, da7, da8 };

struct LineSettings {
    TBaudRate BaudRate = br9600;
    TParity Parity = paNone;
    TStopbits Stopbits = sb10;
    TDatabits Databits = da8;
};

// Reads "BAUD,PARITY,DATA,STOP" into s; an empty or unreadable field leaves its setting as
// it was. Two digits stand for the classic rates ("96" is 9600); "S" (space) is understood
// but deliberately not applied.
void ReadLineSettings(const QString& text, LineSettings& s);

// Bits per second of a rate (9600 for br9600).
int BaudValue(TBaudRate b);

}  // namespace orvex
