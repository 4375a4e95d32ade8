// Standard error of this process, written into a file while the capture lasts: what a
// library loaded into the test writes there (its reports and traces).
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace orvex::test {

class StderrCapture {
public:
    explicit StderrCapture(const QString& path) : Path(path)
    {
        std::fflush(stderr);
        Saved = ::dup(2);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    QByteArray Finish()
    {
        std::fflush(stderr);
        if (Saved >= 0) {
            ::dup2(Saved, 2);
            ::close(Saved);
            Saved = -1;
        }
        QFile f(Path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    ~StderrCapture() { Finish(); }

private:
    QString Path;
    int Saved = -1;
};

}  // namespace orvex::test
