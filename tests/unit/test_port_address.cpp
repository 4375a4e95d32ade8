// Port strings as the operator writes them in [Set] Port: a device with its line settings,
// or a serial device server on the network.
#include "link/PortAddress.h"

#include <QtTest>

using namespace orvex;

class PortAddressTest : public QObject {
    Q_OBJECT
private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("tcpPort");
        QTest::addColumn<QString>("settings");
        QTest::addColumn<bool>("usable");
        // The kinds are stored as int because the data column is declared int.
        const int dev = int(PortKind::Device), raw = int(PortKind::RawTcp), tel = int(PortKind::Rfc2217);
        QTest::newRow("device") << "COM2:19200,N,8,1" << dev << "COM2" << "" << 0 << "19200,N,8,1" << true;
        // Only the first colon splits a device name from its settings; everything after it, ":x"
        // included, stays in Settings.
        QTest::newRow("device, first colon splits") << "/dev/pts/3:9600,E,7,2:x" << dev << "/dev/pts/3" << "" << 0 << "9600,E,7,2:x" << true;
        QTest::newRow("raw, IPv4") << "tcp://10.0.0.5:4001" << raw << "tcp://10.0.0.5:4001" << "10.0.0.5" << 4001 << "" << true;
        // Target keeps the scheme, host and port without the settings, and the settings follow the
        // port's colon.
        QTest::newRow("raw, name and settings") << "tcp://pbx-gw.example:4001:19200,N,8,1" << raw << "tcp://pbx-gw.example:4001"
                                                 << "pbx-gw.example" << 4001 << "19200,N,8,1" << true;
        QTest::newRow("rfc2217, IPv6") << "rfc2217://[fd00::5]:2217:9600,E,7,2" << tel << "rfc2217://[fd00::5]:2217" << "fd00::5" << 2217
                                       << "9600,E,7,2" << true;
        // The scheme is recognised in either case, and Target keeps the operator's spelling.
        QTest::newRow("rfc2217, no settings") << "RFC2217://[::1]:7000" << tel << "RFC2217://[::1]:7000" << "::1" << 7000 << "" << true;
        QTest::newRow("no port number") << "tcp://10.0.0.5" << raw << "tcp://10.0.0.5" << "10.0.0.5" << 0 << "" << false;
        QTest::newRow("port 0") << "tcp://10.0.0.5:0" << raw << "tcp://10.0.0.5:0" << "10.0.0.5" << 0 << "" << false;
        // A port outside 1–65535 gives TcpPort 0 and an Error, yet Target and Settings are still
        // split out.
        QTest::newRow("port too large") << "rfc2217://h:65536:9600" << tel << "rfc2217://h:65536" << "h" << 0 << "9600" << false;
        QTest::newRow("port not a number") << "tcp://h:telnet" << raw << "tcp://h:telnet" << "h" << 0 << "" << false;
        QTest::newRow("no host") << "tcp://:4001" << raw << "tcp://:4001" << "" << 0 << "" << false;
        // Without brackets the host ends at the first colon: host "fd00", an empty port piece, and
        // "5:4001" as settings.
        QTest::newRow("bare IPv6 not taken apart") << "tcp://fd00::5:4001" << raw << "tcp://fd00:" << "fd00" << 0 << "5:4001" << false;
        QTest::newRow("unclosed bracket") << "rfc2217://[fd00::5:2217" << tel << "rfc2217://[fd00::5:2217" << "" << 0 << "" << false;
        QTest::newRow("junk after bracket") << "tcp://[::1]x:1" << raw << "tcp://[::1]x:1" << "::1" << 0 << "" << false;
    }
    void parse()
    {
        QFETCH(QString, port);
        QFETCH(int, kind);
        QFETCH(QString, target);
        QFETCH(QString, host);
        QFETCH(int, tcpPort);
        QFETCH(QString, settings);
        QFETCH(bool, usable);
        // Even an unusable network address returns a value with Error set; only a device string
        // with no colon returns nothing.
        const std::optional<PortAddress> a = ParsePortAddress(port);
        QVERIFY(a.has_value());
        QCOMPARE(int(a->Kind), kind);
        QCOMPARE(a->Target, target);
        QCOMPARE(a->Settings, settings);
        // An address is usable exactly when Error is empty.
        QCOMPARE(a->Error.isEmpty(), usable);
        // Host and port are compared only for usable rows, so the values listed for failing rows
        // are not checked.
        if (usable) {
            QCOMPARE(a->Host, host);
            QCOMPARE(int(a->TcpPort), tcpPort);
        }
    }

    // Without a colon there is no address at all, so the caller keeps the port it already has.
    void deviceWithoutColonChangesNothing() { QVERIFY(!ParsePortAddress(QStringLiteral("COM2 19200,N,8,1")).has_value()); }
};

QTEST_APPLESS_MAIN(PortAddressTest)
#include "test_port_address.moc"
