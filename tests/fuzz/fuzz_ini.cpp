// The Agent.ini layer: load a file made from the input, read every key it seems to have,
// write one key, load the file again. Every key that was not written reads as before, and
// the written key reads back its value (line breaks turned to blanks, blanks around it gone).
//
// Input: the file's bytes, then a NUL, then section, key and value, separated by NULs,
// in Windows-1250 (any byte is a character there).
#include "FuzzCheck.h"
#include "base/Cp1250.h"
#include "base/IniFile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QPair>
#include <QTemporaryDir>

#include <memory>

using namespace orvex;

namespace {

const QString Missing = QStringLiteral("\x01missing\x01");

// Sections and keys as a reader of the file would guess them, plus the usual ones.
QList<QPair<QString, QString>> candidates(const QByteArray& file)
{
    QList<QPair<QString, QString>> names = {{QStringLiteral("Set"), QStringLiteral("Port")},
                                            {QStringLiteral("Timer"), QStringLiteral("MaxTick")}};
    QString section;
    for (const QString& text : {FromCp1250(file), QString::fromUtf8(file)}) {
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            const QString t = line.trimmed();
            if (t.startsWith(QLatin1Char('[')) && t.contains(QLatin1Char(']'))) {
                section = t.mid(1, t.indexOf(QLatin1Char(']')) - 1);
                continue;
            }
            const qsizetype eq = line.indexOf(QLatin1Char('='));
            if (eq > 0)
                names.append({section, line.left(eq)});
        }
    }
    return names;
}

QStringList readAll(const QString& path, const QList<QPair<QString, QString>>& names)
{
    IniFile ini(path);
    ini.Load();
    QStringList values;
    for (const auto& [s, k] : names)
        values.append(ini.ReadString(s, k, Missing));
    return values;
}

bool sameName(const QString& a, const QString& b) { return a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One directory per process, on tmpfs where there is one (the layer syncs what it saves);
    // each run overwrites the same file.
    static QTemporaryDir dir(QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                                 ? QStringLiteral("/dev/shm/orvex-fuzz-ini-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/orvex-fuzz-ini-XXXXXX"));
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QList<QByteArray> parts = input.split('\0');
    const QByteArray file = parts.value(0);
    const QString section = parts.size() > 1 ? FromCp1250(parts.at(1)) : QStringLiteral("Set");
    const QString key = parts.size() > 2 ? FromCp1250(parts.at(2)) : QStringLiteral("Port");
    const QString value = parts.size() > 3 ? FromCp1250(parts.at(3)) : QStringLiteral("COM1:9600,N,8,1");

    const QString path = dir.filePath(QStringLiteral("Agent.ini"));
    {
        QFile f(path);
        FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(f.write(file) == file.size());
    }
    const auto names = candidates(file);
    const QStringList before = readAll(path, names);

    IniFile ini(path);
    ini.Load();
    const bool written = ini.WriteString(section, key, value);

    const QStringList after = readAll(path, names);
    for (qsizetype i = 0; i < names.size(); ++i) {
        const bool isWritten = written && sameName(names.at(i).first, section) && sameName(names.at(i).second, key);
        if (!isWritten && after.at(i) != before.at(i)) {
            fprintf(stderr, "[%s] %s: '%s' became '%s'\n", qPrintable(names.at(i).first), qPrintable(names.at(i).second),
                    qPrintable(before.at(i)), qPrintable(after.at(i)));
            FUZZ_CHECK(!"a key that was not written reads differently");
        }
    }
    if (written) {
        QString expected = value;
        expected.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
        IniFile again(path);
        again.Load();
        const QString got = again.ReadString(section, key, Missing);
        if (got != expected.trimmed()) {
            fprintf(stderr, "[%s] %s written as '%s' reads '%s'\n", qPrintable(section), qPrintable(key),
                    qPrintable(expected), qPrintable(got));
            FUZZ_CHECK(!"the written key does not read back its value");
        }
    }
    return 0;
}
