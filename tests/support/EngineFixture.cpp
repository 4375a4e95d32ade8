/*
 * Builds an engine on a pseudo-terminal with a clock the test sets, and gives tests ways to talk
 * to it. It decodes the frames the engine writes, and encodes answer frames and runs the event
 * loop until the engine has read them. It runs ticks by hand and connects TCP clients to the
 * engine's gateway. The constructor writes Agent.ini before creating the engine. The destructor
 * destroys the engine before clearing the clock hook, because that hook captures this.
 */
#include "EngineFixture.h"

#include "TestIni.h"

#include "base/Clock.h"
#include "link/FrameCodec.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

namespace orvex::test {


EngineFixture::EngineFixture(const QStringList& iniKeys, bool openPort, const QString& mailLibrary)
{
    // The lambda returns the Clock member on every call, so a test moves time just by changing
    // Clock.
    SetClock([this] { return Clock; });
    QFile f(IniPath());
    f.open(QIODevice::WriteOnly);
    // Without openPort, the port names a device path inside the temporary directory that never
    // exists.
    const QString port = openPort ? Line.PortString() : Dir.filePath("no-such-device") + ":19200,N,8,1";
    const QString ini = BuildIni(QStringList{"Set/Port=" + port, "Set/IPPort=0", "Set/ReadUct=0",
                                             "Set/UctFile=" + Dir.filePath("DATA.NEW"), "Timer/Interval=3600000",
                                             "Timer/MaxTick=3", "Timer/MaxError=2", "Timer/MaxErrorTick=5"}
                                 + iniKeys);
    f.write(ini.toUtf8());
    f.close();
    EngineOptions o;
    o.ConfigPath = IniPath();
    // An empty mailLibrary becomes a library path in the temporary directory that is never
    // created.
    o.MailLibraryPath = mailLibrary.isEmpty() ? Dir.filePath("no-mail-library.so") : mailLibrary;
    Engine = std::make_unique<TAgentEngine>(o, StandardPorts(), &Prompt);
    Engine->FormCreate();
}

EngineFixture::~EngineFixture()
{
    // The engine goes first because it may still read the clock, which refers to this fixture.
    Engine.reset();
    SetClock({});
}

QString EngineFixture::IniPath() const { return Dir.filePath("Agent.ini"); }

// Each call uses a fresh reader, so bytes of an unfinished frame at the end of the read are
// dropped. Each complete frame's n bytes are copied out of InCom as soon as Feed reports them.
QList<QByteArray> EngineFixture::FramesFrom(PtyPair& line, int quietMs)
{
    const QByteArray raw = line.ReadAvailable(quietMs, 2000);
    QList<QByteArray> frames;
    FrameReader reader;
    const auto* p = reinterpret_cast<const uint8_t*>(raw.constData());
    size_t left = static_cast<size_t>(raw.size());
    while (left > 0) {
        size_t used = 0;
        const int n = reader.Feed(p, left, &used);
        if (n > 0)
            frames << QByteArray(reinterpret_cast<const char*>(reader.InCom), n);
        p += used;
        left -= used;
    }
    return frames;
}

void EngineFixture::AnswerOn(PtyPair& line, uint8_t seq, const QByteArray& commandBytes)
{
    // The buffer is sized for the encoding of a payload of up to 4096 bytes.
    uint8_t out[MaxEncodedFrameSize(4096)];
    const size_t n = EncodeFrame(seq, reinterpret_cast<const uint8_t*>(commandBytes.constData()),
                                 static_cast<int>(commandBytes.size()), out);
    int events = 0;
    // Counts receive events. The wait ends once at least one event has run and the port holds no
    // unread bytes, or after 3 s.
    const auto c = QObject::connect(&Engine->SerialPort(), &TCommPack::RxChar, [&events] { ++events; });
    line.Write(QByteArray(reinterpret_cast<const char*>(out), static_cast<int>(n)));
    // The receive event runs from the event loop once the bytes reach the slave end.
    QElapsedTimer t;
    t.start();
    while ((events == 0 || Engine->SerialPort().BytesWaiting() > 0) && t.elapsed() < 3000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // One more pass runs work the handler queued, before the counter is disconnected.
    QCoreApplication::processEvents();
    QObject::disconnect(c);
}

void EngineFixture::Tick(int n)
{
    for (int i = 0; i < n; ++i)
        Engine->TimerTickTimer();
}

std::unique_ptr<QTcpSocket> EngineFixture::ConnectClient()
{
    auto client = std::make_unique<QTcpSocket>();
    const int before = Gateway().ClientCount();
    client->connectToHost(QStringLiteral("127.0.0.1"), Gateway().Port());
    // Connected alone is not enough; the gateway must also count one more client. Otherwise the
    // result is nullptr after WaitUntil's default 3 s.
    if (!WaitUntil([&] { return client->state() == QAbstractSocket::ConnectedState && Gateway().ClientCount() > before; }))
        return nullptr;
    return client;
}

QByteArray EngineFixture::Receive(QTcpSocket& client, int ms)
{
    QByteArray got;
    QElapsedTimer t;
    t.start();
    // Always runs the full ms, collecting whatever arrives meanwhile.
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        got += client.readAll();
    }
    return got;
}

bool EngineFixture::WaitUntil(const std::function<bool()>& condition, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

QStringList EngineFixture::LogLines() const
{
    QStringList out;
    // Keeps the text after the first double space, which separates the time stamp.
    for (const QString& e : Engine->Log.Entries())
        out << e.mid(e.indexOf("  ") + 2);
    return out;
}

}  // namespace orvex::test
