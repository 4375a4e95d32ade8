// A serial port that fails in service: the engine closes it, opens it again every few
// seconds under the same name, and starts over as on a new port. Real pseudo-terminals
// behind a symbolic link stand for a USB adapter pulled and put back.
#include "DeviceName.h"
#include "EngineFixture.h"

#include <QTest>

using namespace orvex;
using namespace orvex::test;

class PortReopenTest : public QObject {
    Q_OBJECT
private slots:
    void lostPortIsReopenedUnderItsName();
    void operatorPortChangeEndsThePendingReopen_data();
    void operatorPortChangeEndsThePendingReopen();
    void portMissingAtStartUpIsOpenedWhenItAppears();
};

void PortReopenTest::lostPortIsReopenedUnderItsName()
{
    DeviceName name;
    PtyPair first;
    QVERIFY(first.IsOpen() && name.PointAt(first));
    EngineFixture fx({"Set/Port=" + name.Port()});
    TAgentEngine& e = fx.E();
    QVERIFY(e.CommPack1.Connected());
    fx.Tick(3);  // 'C' goes out; the engine waits for its answer
    QCOMPARE(EngineFixture::FramesFrom(first).size(), 1);
    QCOMPARE(e.CommState, 1);
    QCOMPARE(e.TickCount, 2);
    e.ErrorCount = 1;
    e.TimerMSG.start();
    e.TimerSMS.start();

    first.CloseMaster();
    QTRY_VERIFY_WITH_TIMEOUT(fx.LogLines().contains("!Err Chyba sériového portu " + name.Port()), 5000);
    QVERIFY(!e.CommPack1.Connected());
    QVERIFY(!e.TimerMSG.isActive());
    QVERIFY(!e.TimerSMS.isActive());
    QVERIFY(e.TimerReopen.isActive());
    QCOMPARE(e.TimerReopen.interval(), TAgentEngine::ReopenInterval);
    // While the port is closed the tick keeps its state.
    fx.Tick(20);
    QCOMPARE(e.CommState, 1);
    QCOMPARE(e.TickCount, 2);
    QCOMPARE(e.ErrorCount, 1);

    // The device is away for many attempts: nothing more is logged, the port stays closed.
    name.Remove();
    e.TimerReopen.setInterval(20);
    const int logged = fx.LogLines().size();
    QTest::qWait(400);
    QCOMPARE(fx.LogLines().size(), logged);
    QVERIFY(!e.CommPack1.Connected());

    PtyPair second;
    QVERIFY(second.IsOpen() && name.PointAt(second));
    QTRY_VERIFY_WITH_TIMEOUT(e.CommPack1.Connected(), 5000);
    QCOMPARE(fx.LogLines().mid(logged), QStringList{"-OK- Otevření sériového portu " + name.Port()});
    QVERIFY(!e.TimerReopen.isActive());
    // As on a new port: ready, no errors counted, the start-up requests waiting.
    QCOMPARE(e.CommState, 0);
    QCOMPARE(e.ErrorCount, 0);
    QStringList keys;
    for (int i = 0; i < e.RequestQueue->Count(); ++i)
        keys << e.RequestQueue->At(i).Key;
    QVERIFY2(keys.contains("C") && keys.contains("I") && keys.contains("V"), qPrintable(keys.join(',')));
    fx.Tick();
    QCOMPARE(EngineFixture::FramesFrom(second).size(), 1);
    QCOMPARE(fx.LogLines().filter("Chyba sériového portu").size(), 1);
}

void PortReopenTest::operatorPortChangeEndsThePendingReopen_data()
{
    QTest::addColumn<bool>("workingPort");
    QTest::newRow("to a port that opens") << true;
    QTest::newRow("to a port that does not open") << false;
}

void PortReopenTest::operatorPortChangeEndsThePendingReopen()
{
    QFETCH(bool, workingPort);
    DeviceName name;
    PtyPair first, chosen, back;
    QVERIFY(first.IsOpen() && chosen.IsOpen() && back.IsOpen() && name.PointAt(first));
    EngineFixture fx({"Set/Port=" + name.Port()});
    TAgentEngine& e = fx.E();
    first.CloseMaster();
    QTRY_VERIFY_WITH_TIMEOUT(e.TimerReopen.isActive(), 5000);
    e.TimerReopen.setInterval(20);

    const QString port = workingPort ? chosen.PortString() : name.Dir.filePath("none") + ":19200,N,8,1";
    QCOMPARE(e.ChangePort(port), workingPort);
    QVERIFY(!e.TimerReopen.isActive());
    // The old name works again: the operator's choice stands all the same.
    QVERIFY(name.PointAt(back));
    QTest::qWait(300);
    QCOMPARE(e.PortSettings, port);
    QCOMPARE(fx.LogLines().filter("Otevření sériového portu " + name.Port()).size(), 1);  // the start-up line only
    QCOMPARE(e.CommPack1.Connected(), workingPort);
    if (!workingPort)
        QCOMPARE(e.Log.StatusText(), QString("Nevhodný COM"));
    fx.Tick();
    QCOMPARE(EngineFixture::FramesFrom(chosen).size(), workingPort ? 1 : 0);
    QVERIFY(EngineFixture::FramesFrom(back).isEmpty());
}

void PortReopenTest::portMissingAtStartUpIsOpenedWhenItAppears()
{
    DeviceName name;  // nothing behind the name yet
    EngineFixture fx({"Set/Port=" + name.Port()});
    TAgentEngine& e = fx.E();
    QVERIFY(fx.LogLines().contains("!Err Chyba otevření sériového portu " + name.Port()));
    QVERIFY(!e.CommPack1.Connected());
    QVERIFY(e.TimerReopen.isActive());
    e.TimerReopen.setInterval(20);
    const int logged = fx.LogLines().size();
    QTest::qWait(200);
    QCOMPARE(fx.LogLines().size(), logged);

    PtyPair plugged;
    QVERIFY(plugged.IsOpen() && name.PointAt(plugged));
    QTRY_VERIFY_WITH_TIMEOUT(e.CommPack1.Connected(), 5000);
    QCOMPARE(fx.LogLines().mid(logged), QStringList{"-OK- Otevření sériového portu " + name.Port()});
    fx.Tick();
    const auto frames = EngineFixture::FramesFrom(plugged);
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames[0].toHex(' '), QByteArray("01 0d"));
}

QTEST_GUILESS_MAIN(PortReopenTest)
#include "test_port_reopen.moc"
