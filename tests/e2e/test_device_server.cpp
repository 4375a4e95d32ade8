// The real agent reaching the exchange through a serial device server: Debian's ser2net,
// started here on loopback ports with the simulator's pseudo-terminal as its serial side,
// once as raw TCP and once as Telnet with COM port control. And the faults of such a
// server: it dies and comes back, it is not there yet, it accepts and never answers.
#include "Bytes.h"
#include "HttpClient.h"
#include "MailTestSupport.h"
#include "ProcStat.h"
#include "Processes.h"
#include "Ser2net.h"
#include "SilentServer.h"
#include "TcpClient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace orvex::test;
using namespace mailtest;

namespace {

// The speed and the stop bits the pseudo-terminal's line has now.
struct Line {
    speed_t Speed = 0;
    bool TwoStopBits = false;
};
Line lineOf(const QString& device)
{
    Line l;
    const int fd = ::open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    if (fd >= 0 && ::tcgetattr(fd, &t) == 0) {
        l.Speed = ::cfgetospeed(&t);
        l.TwoStopBits = (t.c_cflag & CSTOPB) != 0;
    }
    if (fd >= 0)
        ::close(fd);
    return l;
}

enum class Form { Tcp, Rfc2217 };

// The simulator behind ser2net, an SMTP server and the mail library for TRAPs and status
// mails, and the agent on one of the server's ports.
struct Setup {
    QTemporaryDir tmp;
    Simulator sim;
    Ser2net server;
    SmtpServer smtp;
    Agent agent;
    quint16 ipPort = FreePort();
    QString port;

    bool startExchange() { return sim.Start() && server.Start(sim.Device()); }

    QStringList mailKeys()
    {
        AgentqxConfig lib;
        lib.SmtpHost = "127.0.0.1";
        lib.SmtpPort = smtp.Port;
        if (!QDir().mkpath(tmp.filePath("smtp")) || !WriteConfig(tmp.filePath("agentqx.ini"), lib))
            return {};
        return {"M602/CestaKeKonfiguraciMail602=" + tmp.filePath("agentqx.ini"), "M602/CestaKPracovnimuAdresari=" + tmp.path(),
                "Trapy/AdresaPrijemce=operator@orvex.test", "Trapy/TypAdresyPrijemce=I", "Trapy/Subject=Ústředna",
                "Timer/TrapInterval=100", "Timer/MSGInterval=150"};
    }

    // The agent on `portString`; with mail, an SMTP server and the library first.
    bool startAgent(const QString& portString, bool mail, const QStringList& keys = {})
    {
        port = portString;
        QStringList all{"Set/Port=" + portString, "Set/ReadUct=1", "Timer/URInterval=40", "Timer/URIntervalBezDat=60"};
        if (mail) {
            if (!QDir().mkpath(tmp.filePath("smtp")) || !smtp.Start(tmp.filePath("smtp")))
                return false;
            all += mailKeys();
        }
        return agent.Start(TestIni(sim.Device(), ipPort, all + keys));
    }

    bool waitMessages(int n, int ms = 10000)
    {
        QElapsedTimer t;
        t.start();
        while (smtp.Messages().size() < n && t.elapsed() < ms)
            agent.Pump(50);
        return smtp.Messages().size() >= n;
    }

    QString simState()
    {
        const int from = sim.Lines().size();
        sim.Send("status");
        const int i = sim.WaitFor("STATE ", 3000, from);
        return i < 0 ? QString() : sim.Lines().at(i);
    }

    // The payload the simulator last sent that starts with these bytes, without its
    // sequence byte.
    QByteArray lastSent(const QByteArray& start)
    {
        sim.Pump(100);
        const QStringList tx = sim.Lines().filter(QRegularExpression("^TX "));
        for (qsizetype i = tx.size() - 1; i >= 0; --i) {
            const QByteArray payload = QByteArray::fromHex(tx[i].mid(6).toLatin1().replace(' ', ""));
            if (payload.startsWith(start))
                return payload;
        }
        return {};
    }
};

QString portFor(Form form, const Ser2net& server, const QString& settings)
{
    return form == Form::Tcp ? server.TcpPortString() + ":" + settings : server.Rfc2217PortString(settings);
}

}  // namespace

Q_DECLARE_METATYPE(Form)

class DeviceServerE2E : public QObject {
    Q_OBJECT
private slots:
    void exchangeServedThroughTheServer_data();
    void exchangeServedThroughTheServer();
    void serverGoneAndBack_data() { exchangeServedThroughTheServer_data(); }
    void serverGoneAndBack();
    void nothingListensAtStartUp();
    void serverThatNeverAnswersIsAnExchangeThatDoesNotAnswer();
};

void DeviceServerE2E::exchangeServedThroughTheServer_data()
{
    QTest::addColumn<Form>("form");
    QTest::newRow("tcp://") << Form::Tcp;
    QTest::newRow("rfc2217://") << Form::Rfc2217;
}

void DeviceServerE2E::exchangeServedThroughTheServer()
{
    QFETCH(Form, form);
    Setup s;
    QVERIFY(s.startExchange());
    const Line before = lineOf(s.sim.Device());
    // ser2net's own line is 19200 8N1; the agent asks for 9600 7E2 where it can.
    QVERIFY(s.startAgent(portFor(form, s.server, "9600,E,7,2"), true));
    QVERIFY(s.agent.WaitFor("-OK- Otevření sériového portu " + s.port, 10000) >= 0);
    QVERIFY(s.agent.WaitFor("Načtena čísla linek", 10000) >= 0);
    QVERIFY(s.agent.WaitFor("-OK- Inicializace Mail602", 5000) >= 0);

    const Line after = lineOf(s.sim.Device());
    if (form == Form::Rfc2217) {
        // The server acknowledged every setting; Linux keeps a pty at 8 bits without parity,
        // so data bits and parity show in the acknowledgement, speed and stop bits in the line.
        QVERIFY(s.agent.WaitFor("-OK- Převodník " + s.port.section(':', 0, 2) + " nastavil linku 9600,E,7,2", 3000) >= 0);
        QCOMPARE(after.Speed, speed_t(B9600));
        QVERIFY(after.TwoStopBits);
        QCOMPARE(s.agent.Count("se nepoužije"), 0);
    } else {
        QCOMPARE(s.agent.Count("!Err Nastavení linky v " + s.port + " se nepoužije"), 1);
        QCOMPARE(after.Speed, before.Speed);
        QCOMPARE(after.Speed, speed_t(B19200));
        QVERIFY(!after.TwoStopBits);
    }

    TcpClient client;
    QVERIFY(client.Connect(s.ipPort));
    // Uncached, then the same read from the cache: the exchange is asked once.
    const QByteArray first = client.Ask(Hex("00 0B 03"), 5000);
    QVERIFY(first.startsWith(Hex("00 0B 03")) && first.size() > 3);
    QCOMPARE(first, s.lastSent(Hex("00 0B 03")));
    QCOMPARE(client.Ask(Hex("00 0B 03"), 5000), first);
    QCOMPARE(s.sim.CountReceived("00 0B 03"), 1);

    // 0xFF (Telnet's command byte) and 0xEE (the frame marker) both ways.
    const QByteArray ff = client.Ask(Hex("00 0F 0F"), 5000);
    QVERIFY2(ff.contains(char(0xFF)), ff.toHex(' ').constData());
    QCOMPARE(ff, s.lastSent(Hex("00 0F 0F")));
    const QByteArray write = Hex("01 0B 05 FF FF EE FF 00 FF FF");
    QCOMPARE(client.Ask(write, 5000), Hex("00 0B 05"));
    QCOMPARE(s.sim.CountReceived("01 0B 05 FF FF EE FF 00 FF FF"), 1);

    // A TRAP goes out as mail and is cleared; accounting lines land in the file.
    QVERIFY(s.sim.Command("trap 1 I someone@orvex.test\\nUpozornění\\nText"));
    QVERIFY(s.waitMessages(1));
    QTRY_VERIFY_WITH_TIMEOUT(s.simState().contains("traps=-"), 5000);
    QVERIFY(s.sim.Command("uct LINE-ONE"));
    QVERIFY(s.sim.Command("uct LINE-TWO"));
    const auto accounting = [&s] {
        QFile f(s.agent.Dir() + "/DATA.NEW");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    QTRY_COMPARE_WITH_TIMEOUT(accounting(), QByteArray("LINE-ONE\r\nLINE-TWO\r\n"), 10000);
    QVERIFY(s.agent.Terminate());
}

void DeviceServerE2E::serverGoneAndBack()
{
    QFETCH(Form, form);
    Setup s;
    QVERIFY(s.startExchange());
    QVERIFY(s.startAgent(portFor(form, s.server, "19200,N,8,1"), false));
    QVERIFY(s.agent.WaitFor("Načtena čísla linek", 10000) >= 0);
    TcpClient client;
    QVERIFY(client.Connect(s.ipPort));
    QVERIFY(client.Ask(Hex("00 0B 03"), 5000).startsWith(Hex("00 0B 03")));

    QVERIFY(s.server.Kill());
    QVERIFY(s.agent.WaitFor("!Err Chyba sériového portu " + s.port, 5000) >= 0);
    // Reopen attempts meet a refused connection every few seconds: no busy loop.
    const double idle = CpuShareWhile(s.agent, 6000);
    qInfo("agent CPU while the server is gone: %.1f %% of a core", idle * 100);
    QVERIFY2(idle < 0.05, qPrintable(QString("%1 % of a core").arg(idle * 100)));

    const int mark = s.agent.Lines().size();
    QVERIFY(s.server.Start(s.sim.Device()));
    QElapsedTimer back;
    back.start();
    QVERIFY(s.agent.WaitFor("-OK- Otevření sériového portu " + s.port, 10000, mark) >= 0);
    qInfo("link open again %lld ms after the server came back", back.elapsed());
    QVERIFY(s.agent.WaitFor("Načtena čísla linek", 10000, mark) >= 0);
    QVERIFY(client.Ask(Hex("00 0C 01"), 5000).startsWith(Hex("00 0C 01")));
    QCOMPARE(s.agent.Count("Chyba sériového portu"), 1);
    QCOMPARE(s.agent.Count("Chyba otevření sériového portu"), 0);
    QCOMPARE(s.agent.Count("Start Orvex Agent"), 1);
    QVERIFY(s.agent.Terminate());
}

void DeviceServerE2E::nothingListensAtStartUp()
{
    Setup s;
    QVERIFY(s.sim.Start());
    const quint16 statusPort = FreePort();
    QVERIFY(s.startAgent(s.server.Rfc2217PortString(), false, {"Set/StatusPort=" + QString::number(statusPort)}));
    QVERIFY(s.agent.WaitFor("!Err Chyba otevření sériového portu " + s.port, 10000) >= 0);
    QVERIFY(s.agent.WaitFor("Otevření stavového serveru HTTP", 5000) >= 0);
    TcpClient client;
    QVERIFY(client.Connect(s.ipPort));
    const HttpReply status = HttpGet(statusPort, "/status");
    QCOMPARE(status.Status, 200);
    const QJsonObject json = QJsonDocument::fromJson(status.Body).object();
    QCOMPARE(json.value("PortSettings").toString(), s.port);
    QCOMPARE(json.value("linkUp"), QJsonValue(false));
    const double idle = CpuShareWhile(s.agent, 6000);  // past at least one quiet attempt
    QVERIFY2(idle < 0.05, qPrintable(QString("%1 % of a core").arg(idle * 100)));

    QVERIFY(s.server.Start(s.sim.Device()));
    QVERIFY(s.agent.WaitFor("-OK- Otevření sériového portu " + s.port, 10000) >= 0);
    QVERIFY(s.agent.WaitFor("Načtena čísla linek", 10000) >= 0);
    QVERIFY(client.Ask(Hex("00 0B 03"), 5000).startsWith(Hex("00 0B 03")));
    QCOMPARE(s.agent.Count("Chyba otevření sériového portu"), 1);
    QVERIFY(s.agent.Terminate());
}

void DeviceServerE2E::serverThatNeverAnswersIsAnExchangeThatDoesNotAnswer()
{
    Setup s;
    QVERIFY(s.sim.Start());  // only for the test Agent.ini; the agent never reaches it
    SilentServer silent;
    QVERIFY(silent.Port != 0);
    QVERIFY(s.startAgent(QString("tcp://127.0.0.1:%1").arg(silent.Port), true));
    QVERIFY(s.agent.WaitFor("-OK- Otevření sériového portu " + s.port, 10000) >= 0);
    QVERIFY(s.agent.WaitFor("!Err Ústředna není dostupná", 20000) >= 0);
    QVERIFY(s.waitMessages(1, 15000));
    QVERIFY(DecodedMail(s.smtp.Messages().at(0)).contains("Chyba komunikace s ústřednou"));
    QCOMPARE(s.agent.Count("Chyba sériového portu"), 0);  // the connection itself stays up
    QVERIFY(s.agent.Terminate());
}

QTEST_GUILESS_MAIN(DeviceServerE2E)
#include "test_device_server.moc"
