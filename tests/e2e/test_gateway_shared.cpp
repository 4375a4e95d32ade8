// Clients that ask the same share one trip to the exchange: the real agent on the real
// simulator, its clients over TCP, the exchange slow to answer.
#include "Bytes.h"
#include "HttpClient.h"
#include "Processes.h"
#include "TcpClient.h"

#include <QRegularExpression>
#include <QTest>
#include <memory>
#include <vector>

using namespace orvex::test;

namespace {

struct Setup : AgentOnSimulator {
    quint16 statusPort = FreePort();
    bool start(const QStringList& keys = {})
    {
        // The engine waits 8 s for an answer: well beyond the exchange's delay.
        return AgentOnSimulator::start(QStringList{"Log/TCP/IP_Out=1", "Log/Com_Out=1", "Timer/MaxTick=400",
                                                   "Set/StatusPort=" + QString::number(statusPort)}
                                       + keys);
    }
    // Sends and waits until the agent has logged the request, so that each is a read event
    // of its own and all have arrived before the exchange answers.
    bool ask(TcpClient& c, const QByteArray& bytes, const QString& described)
    {
        const int from = agent.Lines().size();
        c.Send(bytes);
        const QRegularExpression logged("<IP:127\\.0\\.0\\.1:\\d+ " + QRegularExpression::escape(described) + "$");
        return agent.WaitForMatch(logged, 5000, from) >= 0;
    }
    double metric(const QString& answeredBy)
    {
        const HttpReply r = HttpGet(statusPort, "/metrics");
        const QRegularExpression line("\\norvex_client_requests_total\\{answered_by=\"" + answeredBy + "\"\\} (\\d+)\\n");
        const auto m = line.match(QString::fromUtf8(r.Body));
        return m.hasMatch() ? m.captured(1).toDouble() : -1;
    }
};
}  // namespace

class GatewaySharedE2E : public QObject {
    Q_OBJECT
private slots:
    void clientsAskingAtOnce_data();
    void clientsAskingAtOnce();
    void queuedRequestAnsweredFromTheCacheSendsNothing_data();
    void queuedRequestAnsweredFromTheCacheSendsNothing();
};

void GatewaySharedE2E::clientsAskingAtOnce_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<bool>("lineBusy");   // another client's read is on its way when they ask
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("described");
    QTest::addColumn<int>("clients");
    QTest::addColumn<int>("trips");       // frames of the request the exchange receives
    const QByteArray read = Hex("00 0C 05"), write = Hex("01 0C 05 11 22");
    QTest::newRow("read, the first on its way") << QStringList{} << false << read << "Čtení Čísla služeb[5]" << 10 << 1;
    QTest::newRow("read, the first waiting in the queue") << QStringList{} << true << read << "Čtení Čísla služeb[5]" << 10 << 1;
    QTest::newRow("write") << QStringList{} << false << write << "Zápis Čísla služeb[5]" << 2 << 2;
    QTest::newRow("read, sharing off") << QStringList{"Set/ShareReads=0"} << false << read << "Čtení Čísla služeb[5]" << 3 << 3;
}

void GatewaySharedE2E::clientsAskingAtOnce()
{
    QFETCH(QStringList, keys);
    QFETCH(bool, lineBusy);
    QFETCH(QByteArray, request);
    QFETCH(QString, described);
    QFETCH(int, clients);
    QFETCH(int, trips);
    Setup s;
    QVERIFY(s.start(keys));
    std::vector<std::unique_ptr<TcpClient>> c;
    for (int i = 0; i < clients + 1; ++i) {
        c.push_back(std::make_unique<TcpClient>());
        QVERIFY(c.back()->Connect(s.port));
    }
    TcpClient& other = *c.back();
    const QString commandHex = QString::fromLatin1(request.toHex(' ').toUpper());
    const int mark = s.sim.Lines().size();
    // The exchange is slow to answer while the clients ask, then answers at once.
    QVERIFY(s.sim.Command("delay 2500"));
    if (lineBusy)
        QVERIFY(s.ask(other, Hex("00 0C 09"), "Čtení Čísla služeb[9]"));
    for (int i = 0; i < clients; ++i)
        QVERIFY(s.ask(*c[size_t(i)], request, described));
    QVERIFY(s.sim.Command("delay 0"));

    QList<QByteArray> answers;
    for (int i = 0; i < clients; ++i)
        answers << c[size_t(i)]->Receive(2 * 2500 + 3000);
    QCOMPARE(s.sim.CountReceived(commandHex, mark), trips);
    QVERIFY2(answers.first().startsWith(Hex("00 0C 05")), answers.first().toHex(' ').constData());
    for (const QByteArray& a : answers)
        QCOMPARE(a.toHex(' '), answers.first().toHex(' '));
    const QString answerText = described.mid(described.indexOf(' ') + 1);
    QCOMPARE(s.agent.Count("<CCH " + answerText), clients - trips);
    QCOMPARE(s.agent.Entries().filter(QRegularExpression("^>IP:127\\.0\\.0\\.1:\\d+ ")).size(), clients + (lineBusy ? 1 : 0));
    QCOMPARE(s.metric("shared"), double(clients - trips));
    QCOMPARE(s.metric("exchange"), double(trips + (lineBusy ? 1 : 0)));
}

void GatewaySharedE2E::queuedRequestAnsweredFromTheCacheSendsNothing_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<bool>("fromCache");
    QTest::newRow("sharing on") << QStringList{} << true;
    QTest::newRow("sharing off") << QStringList{"Set/ShareReads=0"} << false;
}

void GatewaySharedE2E::queuedRequestAnsweredFromTheCacheSendsNothing()
{
    QFETCH(QStringList, keys);
    QFETCH(bool, fromCache);
    Setup s;
    QVERIFY(s.start(keys));
    TcpClient a, b;
    QVERIFY(a.Connect(s.port));
    QVERIFY(b.Connect(s.port));
    const int mark = s.sim.Lines().size();
    QVERIFY(s.sim.Command("delay 1000"));
    QVERIFY(s.ask(a, Hex("00 0B 03"), "Čtení Skupiny[3]"));
    // Two bytes: nothing stored answers them yet, so they wait for the line; once the
    // three-byte read's answer is stored it answers them (only their two bytes are compared).
    QVERIFY(s.ask(b, Hex("00 0B"), "Čtení Skupiny"));
    QVERIFY(s.sim.Command("delay 0"));
    const QByteArray first = a.Receive(5000);
    QVERIFY(first.startsWith(Hex("00 0B 03")));
    const QByteArray second = b.Receive(5000);
    QCOMPARE(s.sim.CountReceived("00 0B", mark), fromCache ? 0 : 1);
    if (fromCache)
        QCOMPARE(second.toHex(' '), first.toHex(' '));
    else
        QCOMPARE(second.toHex(' '), QByteArray("01"));  // the exchange's own answer to the short read
    QCOMPARE(s.metric("cache"), fromCache ? 1.0 : 0.0);
}

QTEST_GUILESS_MAIN(GatewaySharedE2E)
#include "test_gateway_shared.moc"
