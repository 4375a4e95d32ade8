// The mail agent library's figures of its spool (StavOdchoziFronty), loaded from the built
// .so: they follow the mails as they are accepted, delivered and set aside, start from what
// an earlier run left, follow files removed by hand, and come back at once even while a
// transfer hangs on a server that never answers.
#include "MailTestSupport.h"
#include "Processes.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using namespace mailtest;

class TestMailAgentSpoolFigures : public QObject, private SpoolTestGround {
    Q_OBJECT

private:
    agentqx::StavOdchoziFrontyFn Figures = nullptr;

    QString Config(const QString& giveUp = {}, bool smtp = true) { return WriteSpoolConfig(30, "0.3", giveUp, smtp); }

    agentqx::SpoolFigures Read(int32_t* result = nullptr)
    {
        agentqx::SpoolFigures f{};
        f.Size = sizeof f;
        const int32_t rc = Figures(&f);
        if (result)
            *result = rc;
        return f;
    }

    int32_t Send(const char* address) { return Lib.Send(address, 'I', "subject", "text", 1); }

    static bool WriteFile(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }

    static QByteArray SpooledMail(const char* to)
    {
        return QByteArray("AGENTQX-SPOOL 1\nMAIL FROM:<agent@orvex.test>\nRCPT TO:<") + to
               + ">\n\nSubject: left\r\n\r\nleft\r\n";
    }

private slots:
    void initTestCase()
    {
        QVERIFY(Tmp.isValid());
        QVERIFY2(Lib.Load(), qPrintable(Lib.Lib.errorString()));
        Figures = reinterpret_cast<agentqx::StavOdchoziFrontyFn>(Lib.Lib.resolve("StavOdchoziFronty"));
        QVERIFY(Figures);
        if (PythonWithAiosmtpd().isEmpty())
            QSKIP("python3 with aiosmtpd (Debian package python3-aiosmtpd) is not installed");
    }

    void init() { QVERIFY(PrepareTest()); }

    void cleanup() { Lib.Done(); }

    // With the server away the mails wait and the oldest grows older; once it is back,
    // every figure returns to 0.
    void figuresFollowTheMailsWhileTheServerIsAway()
    {
        QCOMPARE(Lib.InitWith(Config()), 0);
        agentqx::SpoolFigures f = Read();
        QCOMPARE(f.Waiting, 0u);
        QCOMPARE(f.Failed, 0u);
        QCOMPARE(f.OldestAgeMs, uint64_t(0));
        for (const char* to : {"a@orvex.test", "b@orvex.test", "c@orvex.test"})
            QCOMPARE(Send(to), 0);
        f = Read();
        QCOMPARE(f.Waiting, 3u);
        const uint64_t first = f.OldestAgeMs;
        QTest::qWait(400);  // the thread meets the closed port a few times meanwhile
        f = Read();
        QCOMPARE(f.Waiting, 3u);
        QVERIFY2(f.OldestAgeMs >= first + 350, qPrintable(QStringLiteral("%1 then %2").arg(first).arg(f.OldestAgeMs)));
        QCOMPARE(SpoolFiles(Spool).size(), 3);

        SmtpServer smtp;
        QVERIFY2(smtp.Start(Root + "/received", Port), qPrintable(smtp.Proc.StdErr()));
        QTRY_COMPARE_WITH_TIMEOUT(smtp.Messages().size(), 3, 10000);
        QTRY_COMPARE(Read().Waiting, 0u);
        f = Read();
        QCOMPARE(f.OldestAgeMs, uint64_t(0));
        QCOMPARE(f.Failed, 0u);
        QVERIFY(SpoolFiles(Spool).isEmpty());
    }

    // Mails an earlier run left count from the start with the age their names carry; what
    // the operator removes by hand (a waiting mail, failed/ emptied) is followed.
    void startsFromWhatWasLeftAndFollowsTheDirectory()
    {
        const qint64 hourAgo = QDateTime::currentSecsSinceEpoch() - 3600;
        QVERIFY(QDir().mkpath(Spool + "/failed"));
        const QString older = QStringLiteral("000000000003-%1-1.mail").arg(hourAgo);
        const QString newer = QStringLiteral("000000000004-%1-1.mail").arg(hourAgo + 600);
        QVERIFY(WriteFile(Spool + "/" + older, SpooledMail("a@orvex.test")));
        QVERIFY(WriteFile(Spool + "/" + newer, SpooledMail("b@orvex.test")));
        QVERIFY(WriteFile(Spool + "/failed/000000000001-1700000000-1.mail", SpooledMail("c@orvex.test")));
        QVERIFY(WriteFile(Spool + "/failed/000000000002-1700000000-1.mail", SpooledMail("d@orvex.test")));
        QVERIFY(WriteFile(Spool + "/notes.txt", "not a mail"));

        QCOMPARE(Lib.InitWith(Config()), 0);  // nothing listens: they stay
        agentqx::SpoolFigures f = Read();
        QCOMPARE(f.Waiting, 2u);
        QCOMPARE(f.Failed, 2u);
        QVERIFY2(f.OldestAgeMs >= 3595 * 1000 && f.OldestAgeMs <= 3700 * 1000, qPrintable(QString::number(f.OldestAgeMs)));

        QVERIFY(QFile::remove(Spool + "/" + older));
        for (const QString& name : FailedFiles(Spool))
            QVERIFY(QFile::remove(Spool + "/failed/" + name));
        // The thread lists the directory again at its next attempt (perhaps between the
        // removals above: the figures then follow at the attempt after).
        QTRY_VERIFY_WITH_TIMEOUT(Read().Waiting == 1 && Read().Failed == 0, 5000);
        f = Read();
        QVERIFY2(f.OldestAgeMs >= 2995 * 1000 && f.OldestAgeMs <= 3100 * 1000, qPrintable(QString::number(f.OldestAgeMs)));
    }

    // A mail the server refuses for [spool] give_up leaves the waiting ones for failed/.
    void aMailSetAsideCountsAsFailed()
    {
        SmtpServer smtp;
        QVERIFY2(smtp.Start(Root + "/received", Port), qPrintable(smtp.Proc.StdErr()));
        QCOMPARE(Lib.InitWith(Config("1")), 0);
        QCOMPARE(Send("refuse-a@orvex.test"), 0);
        QCOMPARE(Send("b@orvex.test"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(smtp.Messages().size(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(Read().Failed, 1u, 10000);
        const agentqx::SpoolFigures f = Read();
        QCOMPARE(f.Waiting, 0u);
        QCOMPARE(f.OldestAgeMs, uint64_t(0));
        QCOMPARE(FailedFiles(Spool).size(), 1);
    }

    // A server that takes the connection and never says a word holds the delivery thread in
    // its transfer; the figures do not wait for it.
    void answersAtOnceDuringAHangingTransfer()
    {
        BadSmtpServer silent;
        QVERIFY(silent.Listen(Port));
        QCOMPARE(Lib.InitWith(Config()), 0);
        QCOMPARE(Send("boss@orvex.test"), 0);
        QTRY_VERIFY(silent.Connections >= 1);
        QList<qint64> ns;
        for (int i = 0; i < 200; ++i) {
            QElapsedTimer t;
            t.start();
            const agentqx::SpoolFigures f = Read();
            ns << t.nsecsElapsed();
            QCOMPARE(f.Waiting, 1u);
        }
        std::sort(ns.begin(), ns.end());
        qInfo("StavOdchoziFronty during a hanging transfer: median %lld us, longest %lld us", ns[ns.size() / 2] / 1000,
              ns.last() / 1000);
        QVERIFY2(ns[ns.size() / 2] < 1'000'000, qPrintable(QString::number(ns[ns.size() / 2])));
        QVERIFY2(ns.last() < 50'000'000, qPrintable(QString::number(ns.last())));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("state");  // "uninitialised", "outbox"
        QTest::addColumn<int>("size");       // Size field; -1: no record at all
        QTest::addColumn<int>("result");
        QTest::newRow("no record") << "spool" << -1 << int(agentqx::ErrBadArgument);
        QTest::newRow("record too small") << "spool" << 16 << int(agentqx::ErrBadArgument);
        QTest::newRow("not initialised") << "uninitialised" << int(sizeof(agentqx::SpoolFigures))
                                         << int(agentqx::ErrNotInitialised);
        QTest::newRow("outbox, no spool") << "outbox" << int(sizeof(agentqx::SpoolFigures)) << int(agentqx::ErrNoSpool);
        QTest::newRow("larger record of a later caller") << "spool" << 64 << int(agentqx::ResultOk);
    }

    void refusals()
    {
        QFETCH(QString, state);
        QFETCH(int, size);
        QFETCH(int, result);
        if (state != "uninitialised")
            QCOMPARE(Lib.InitWith(Config({}, state == "spool")), 0);
        struct {
            agentqx::SpoolFigures F;
            uint8_t Beyond[40];
        } room{};
        room.F.Size = uint32_t(std::max(size, 0));
        room.F.Waiting = 77;
        std::fill(std::begin(room.Beyond), std::end(room.Beyond), uint8_t(0xAB));
        QCOMPARE(Figures(size < 0 ? nullptr : &room.F), result);
        QCOMPARE(room.F.Waiting, result == agentqx::ResultOk ? 0u : 77u);  // untouched when refused
        QVERIFY(std::all_of(std::begin(room.Beyond), std::end(room.Beyond), [](uint8_t b) { return b == 0xAB; }));
    }
};

QTEST_GUILESS_MAIN(TestMailAgentSpoolFigures)
#include "test_mailagent_spool_figures.moc"
