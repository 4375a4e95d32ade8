// The real agent outliving what it depends on: the serial device that goes away and comes
// back under the same name, and the process's descriptors running out under a flood of
// TCP clients. CPU time is read from /proc: the agent must idle while it waits.
#include "Bytes.h"
#include "ProcStat.h"
#include "Processes.h"
#include "TcpClient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <memory>
#include <sys/resource.h>
#include <vector>

using namespace orvex::test;

namespace {
}  // namespace

class LinkOutagesE2E : public QObject {
    Q_OBJECT
private slots:
    void serialDeviceGoneAndBackUnderTheSameName();
    void descriptorsExhaustedByAFloodOfClients();
};

void LinkOutagesE2E::serialDeviceGoneAndBackUnderTheSameName()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("exchange");
    const QString port = link + ":19200,N,8,1";
    Simulator first;
    QVERIFY(first.Start({"--link", link}));
    Agent agent;
    const quint16 tcp = FreePort();
    QVERIFY(agent.Start(TestIni(link, tcp)));
    QVERIFY(agent.WaitFor("Načtena čísla linek", 10000) >= 0);
    TcpClient client;
    QVERIFY(client.Connect(tcp));
    QVERIFY(client.Ask(Hex("00 0B 03")).startsWith(Hex("00 0B 03")));

    // The device goes away at once, as a pulled adapter does; nothing stands behind the name.
    first.Process().kill();
    QVERIFY(first.Process().waitForFinished(5000));
    QFile::remove(link);
    QElapsedTimer outage;
    outage.start();
    agent.Pump(300);
    // A client asks meanwhile: the agent has something to write to the device that is gone;
    // the read waits for the port.
    client.Send(Hex("00 0D 01"));
    const double idle = CpuShareWhile(agent, 3000);
    qInfo("agent CPU while the device is gone: %.1f %% of a core", idle * 100);
    QVERIFY2(idle < 0.05, qPrintable(QString("%1 % of a core").arg(idle * 100)));
    QCOMPARE(agent.Count("!Err Chyba sériového portu " + port), 1);

    const int mark = agent.Lines().size();
    Simulator second;
    QVERIFY(second.Start({"--link", link}));
    QElapsedTimer back;
    back.start();
    QVERIFY(agent.WaitFor("-OK- Otevření sériového portu " + port, 10000, mark) >= 0);
    qInfo("port open again %lld ms after the device came back, %lld ms after it went",
          back.elapsed(), outage.elapsed());
    QVERIFY(agent.WaitFor("Načtena čísla linek", 10000, mark) >= 0);
    // As on a new port: compatibility, information and line numbers, in this order; then
    // the read the client sent during the outage, which waited for the port.
    QVERIFY(client.Receive(5000).startsWith(Hex("00 0D 01")));
    second.Pump(100);  // the answer can reach the client before the simulator's line about it reaches us
    QStringList asked;
    for (const QString& r : second.Received())
        asked << r.mid(3);
    QCOMPARE(asked.mid(0, 4), QStringList({"0D", "02", "00 0E 00", "00 0D 01"}));

    // The client that stayed connected is answered by the exchange behind the new device.
    const int simMark = second.Lines().size();
    QVERIFY(client.Ask(Hex("00 0C 01"), 5000).startsWith(Hex("00 0C 01")));
    second.Pump(100);
    QVERIFY(second.Received(simMark).filter(QRegularExpression("^[0-9A-F]{2} 00 0C 01$")).size() == 1);
    QCOMPARE(agent.Count("Chyba sériového portu"), 1);
    QCOMPARE(agent.Count("Chyba otevření sériového portu"), 0);
    QVERIFY(agent.Terminate());
}

void LinkOutagesE2E::descriptorsExhaustedByAFloodOfClients()
{
    Simulator sim;
    QVERIFY(sim.Start());
    Agent agent;
    agent.Process().setChildProcessModifier([] {
        const rlimit few{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &few);
    });
    const quint16 tcp = FreePort();
    QVERIFY(agent.Start(TestIni(sim.Device(), tcp)));
    QVERIFY(agent.WaitFor("Načtena čísla linek", 10000) >= 0);
    TcpClient early;
    QVERIFY(early.Connect(tcp));
    QVERIFY(early.Ask(Hex("00 0B 03")).startsWith(Hex("00 0B 03")));

    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < 200; ++i) {
        flood.push_back(std::make_unique<QTcpSocket>());
        flood.back()->connectToHost("127.0.0.1", tcp);
    }
    // 64 descriptors hold far fewer than 200 clients; the rest wait in the listen queue.
    agent.Pump(1000);
    const double idle = CpuShareWhile(agent, 3000);
    qInfo("agent CPU while descriptors are exhausted: %.1f %% of a core", idle * 100);
    QVERIFY2(idle < 0.05, qPrintable(QString("%1 % of a core").arg(idle * 100)));
    QVERIFY(agent.WaitFor("!Err Nedostatek deskriptorů: přijímání spojení TCP/IP pozastaveno", 5000) >= 0);
    // A few descriptors stay free for the agent's own files, devices and libraries.
    const qint64 pid = agent.Process().processId();
    const auto open = QDir(QString("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    QVERIFY2(open.size() > 32 && open.size() <= 60, qPrintable(QString("%1 descriptors open").arg(open.size())));
    // A client connected before keeps being served.
    QVERIFY(early.Ask(Hex("00 0C 01"), 5000).startsWith(Hex("00 0C 01")));

    for (auto& s : flood)
        s->abort();
    flood.clear();
    // Accepting resumes by itself once descriptors are free again.
    QElapsedTimer resume;
    resume.start();
    TcpClient late;
    QVERIFY(late.Connect(tcp, 5000));
    QVERIFY(late.Ask(Hex("00 0B 04"), 5000).startsWith(Hex("00 0B 04")));
    qInfo("a new client served %lld ms after the flood closed", resume.elapsed());
    QCOMPARE(agent.Count("Nedostatek deskriptorů"), 1);
    QCOMPARE(agent.Process().state(), QProcess::Running);
    QVERIFY(agent.Terminate());
}

QTEST_GUILESS_MAIN(LinkOutagesE2E)
#include "test_link_outages.moc"
