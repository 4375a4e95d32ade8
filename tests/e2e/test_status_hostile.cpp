// The running agent's status server under hostile peers: connections that trickle a byte
// every few seconds from one address or from eight, a flood of wrong passwords from eight
// addresses, and a Host header of a foreign name. Meanwhile the operator's client, logged in
// from 127.0.0.1, is answered at once every time.
#include "HttpClient.h"
#include "Processes.h"

#include "status/PasswordHash.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <memory>
#include <vector>

using namespace orvex;
using namespace orvex::test;

namespace {

const QByteArray Password = "heslo-operatora";

// A peer that keeps a connection open by sending one byte of a request head every few
// seconds, and opens a new one shortly after the agent closes it.
class SlowPeer {
public:
    SlowPeer(quint16 port, const QHostAddress& from, int byteEveryMs) : Port(port), From(from)
    {
        Bytes.setInterval(byteEveryMs);
        QObject::connect(&Bytes, &QTimer::timeout, &Bytes, [this] { sendByte(); });
        Bytes.start();
        open();
    }
    int Closed = 0;    // connections the agent closed
    int MostSent = 0;  // the most bytes one connection got in before it was closed

private:
    void open()
    {
        Socket = std::make_unique<QTcpSocket>();
        Sent = 0;
        Socket->bind(From, 0);
        QObject::connect(Socket.get(), &QTcpSocket::disconnected, Socket.get(), [this] {
            ++Closed;
            MostSent = std::max(MostSent, Sent);
            Socket.release()->deleteLater();
            QTimer::singleShot(500, &Bytes, [this] { open(); });
        });
        Socket->connectToHost(QHostAddress::LocalHost, Port);
    }
    void sendByte()
    {
        static const QByteArray head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: aaaaaaaaaaaaaaaaaaaaaaaa\r\n";
        if (Socket && Socket->state() == QAbstractSocket::ConnectedState)
            Socket->write(head.mid(Sent++ % head.size(), 1));
    }
    quint16 Port;
    QHostAddress From;
    QTimer Bytes;
    std::unique_ptr<QTcpSocket> Socket;
    int Sent = 0;
};

HttpReply operatorGet(quint16 port, QElapsedTimer* took)
{
    HttpOptions o;
    o.From = QHostAddress("127.0.0.1");
    o.Headers = {{"Authorization", BasicAuthorization("operator", Password)}};
    o.TimeoutMs = 5000;
    took->start();
    return HttpRequest(port, "GET", "/metrics", o);
}

}  // namespace

class StatusHostileE2E : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void slowPeersDoNotKeepTheOperatorOut_data();
    void slowPeersDoNotKeepTheOperatorOut();
    void aFloodOfWrongPasswordsDoesNotLockOutTheRightOne();
    void aForeignHostIsMisdirectedWithoutUsers_data();
    void aForeignHostIsMisdirectedWithoutUsers();

private:
    QString Users;
};

void StatusHostileE2E::initTestCase()
{
    QString error;
    const QByteArray hash = HashPassword(Password, &error);
    QVERIFY2(!hash.isEmpty(), qPrintable(error));
    Users = "operator:" + QString::fromLatin1(hash);
}

void StatusHostileE2E::slowPeersDoNotKeepTheOperatorOut_data()
{
    QTest::addColumn<int>("addresses");  // 127.0.0.2 and on
    QTest::addColumn<int>("perAddress");
    QTest::newRow("40 from one address") << 1 << 40;
    QTest::newRow("32 from eight addresses") << 8 << 4;
}

void StatusHostileE2E::slowPeersDoNotKeepTheOperatorOut()
{
    QFETCH(int, addresses);
    QFETCH(int, perAddress);
    AgentWithStatusServer s;
    QVERIFY(s.start({"Set/StatusUsers=" + Users}));
    std::vector<std::unique_ptr<SlowPeer>> slow;
    for (int a = 0; a < addresses; ++a)
        for (int i = 0; i < perAddress; ++i)
            slow.push_back(std::make_unique<SlowPeer>(s.statusPort, QHostAddress(QString("127.0.0.%1").arg(2 + a)), 5000));
    // For longer than the deadline of a request head, the operator asks once a second.
    QElapsedTimer running, took;
    running.start();
    qint64 slowest = 0;
    int asked = 0;
    while (running.elapsed() < 14000) {
        QTest::qWait(1000);
        const HttpReply r = operatorGet(s.statusPort, &took);
        ++asked;
        slowest = std::max(slowest, took.elapsed());
        QVERIFY2(r.Status == 200 && r.Body.contains("orvex_link_up"), qPrintable(QString("answer %1 after %2 ms").arg(r.Status).arg(took.elapsed())));
        QVERIFY2(took.elapsed() < 2000, qPrintable(QString::number(took.elapsed())));
    }
    // No slow connection outlived the deadline, however it trickled.
    int closed = 0, mostSent = 0;
    for (const auto& p : slow) {
        closed += p->Closed;
        mostSent = std::max(mostSent, p->MostSent);
    }
    QVERIFY2(mostSent <= 3, qPrintable(QString::number(mostSent)));  // a byte at 0 s, 5 s and 10 s at most
    QVERIFY(closed >= static_cast<int>(slow.size()));
    qInfo("%d slow connections from %d address(es): operator answered %d times, slowest %lld ms; %d closes",
          static_cast<int>(slow.size()), addresses, asked, static_cast<long long>(slowest), closed);
    slow.clear();
    QVERIFY(s.agent.Terminate());
}

void StatusHostileE2E::aFloodOfWrongPasswordsDoesNotLockOutTheRightOne()
{
    AgentWithStatusServer s;
    QVERIFY(s.start({"Set/StatusUsers=" + Users}));
    HttpOptions guess;
    int throttled = 0, refused = 0, n = 0;
    const auto floodRound = [&] {
        for (int a = 2; a <= 9; ++a) {
            guess.From = QHostAddress(QString("127.0.0.%1").arg(a));
            guess.Headers = {{"Authorization", BasicAuthorization("operator", "guess-" + QByteArray::number(++n))}};
            const int status = HttpRequest(s.statusPort, "GET", "/metrics", guess).Status;
            throttled += status == 429;
            refused += status == 401;
        }
    };
    for (int round = 0; round < 5; ++round)
        floodRound();
    // The operator's first login, amid the flood: checked at once.
    QElapsedTimer took;
    const HttpReply first = operatorGet(s.statusPort, &took);
    QCOMPARE(first.Status, 200);
    QVERIFY2(took.elapsed() < 2000, qPrintable(QString::number(took.elapsed())));
    for (int round = 0; round < 5; ++round) {
        floodRound();
        QCOMPARE(operatorGet(s.statusPort, &took).Status, 200);
    }
    QVERIFY2(throttled > 0 && refused >= 8, qPrintable(QString("%1 throttled, %2 refused").arg(throttled).arg(refused)));
    // One line per guessing address within the minute, none for the operator.
    const QStringList lines = s.agent.Entries().filter("Neúspěšné přihlášení ke stavovému serveru");
    QCOMPARE(lines.size(), 8);
    QVERIFY(lines.filter("127.0.0.1").isEmpty());
    qInfo("80 guesses from 8 addresses: %d refused after a check, %d told to wait", refused, throttled);
    QVERIFY(s.agent.Terminate());
}

void StatusHostileE2E::aForeignHostIsMisdirectedWithoutUsers_data()
{
    QTest::addColumn<bool>("users");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<int>("status");
    QTest::newRow("no users, foreign name") << false << QByteArray("evil.example") << 421;
    QTest::newRow("no users, listed name") << false << QByteArray("agent.office.example:9100") << 200;
    QTest::newRow("no users, localhost") << false << QByteArray("localhost") << 200;
    QTest::newRow("users, foreign name") << true << QByteArray("evil.example") << 401;
}

void StatusHostileE2E::aForeignHostIsMisdirectedWithoutUsers()
{
    QFETCH(bool, users);
    QFETCH(QByteArray, host);
    QFETCH(int, status);
    AgentWithStatusServer s;
    QStringList keys{"Set/StatusHostNames=agent.office.example, bad/name"};
    if (users)
        keys << "Set/StatusUsers=" + Users;
    QVERIFY(s.start(keys));
    QVERIFY(s.agent.Entries().contains("!Err Neplatná položka [Set] StatusHostNames: bad/name"));
    HttpOptions o;
    o.HostHeader = host;
    const HttpReply r = HttpRequest(s.statusPort, "GET", "/console/state", o);
    QCOMPARE(r.Status, status);
    QCOMPARE(r.Body.contains("\"link\""), status == 200);
    QVERIFY(s.agent.Terminate());
}

QTEST_GUILESS_MAIN(StatusHostileE2E)
#include "test_status_hostile.moc"
