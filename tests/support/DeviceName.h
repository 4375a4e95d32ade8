// A serial device name that tests point at one pseudo-terminal after another, as a USB
// adapter pulled and put back under the same name.
#pragma once

#include "PtyPair.h"

#include <QFile>
#include <QTemporaryDir>

namespace orvex::test {

// The symbolic link the engine's port names, pointed at one pty after another.
struct DeviceName {
    QTemporaryDir Dir;
    QString Path = Dir.filePath("exchange");
    QString Port() const { return Path + ":19200,N,8,1"; }
    bool PointAt(const PtyPair& pty)
    {
        Remove();
        return QFile::link(pty.SlavePath(), Path);
    }
    void Remove() { QFile::remove(Path); }
};

}  // namespace orvex::test
