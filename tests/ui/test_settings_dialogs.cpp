// The settings dialogs opened from the main window over a running engine: what each
// shows, that OK writes exactly that dialog's keys to Agent.ini and cancel writes
// nothing, and the follow-up of each (port reopened, the mail library initialised again when
// its configuration changed, accounting poll started or stopped).
#include "EngineTestSeam.h"
#include "EngineFixture.h"
#include "IniSnapshot.h"
#include "MailTestSupport.h"
#include "Processes.h"
#include "ModalDriver.h"
#include "base/IniFile.h"
#include "mail/Mail602.h"
#include "ui/MainWindow.h"
#include "ui/SetDirDialog.h"
#include "ui/SetLogDialog.h"
#include "ui/SetM602Dialog.h"
#include "ui/SetPortDialog.h"
#include "ui/SetTrapDialog.h"
#include "ui/SetUctDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

using namespace orvex;
using namespace orvex::test;

// Each private slot is a Qt Test function, and each *_data slot supplies the rows for the slot of
// the same name without the suffix. The class has no fields. Every test builds the engine, window
// or dialog it needs as locals, so nothing carries from one test to the next.
class SettingsDialogsTest : public QObject {
    Q_OBJECT
private slots:
    void logDialog_data();
    void logDialog();
    void accountingDialog();
    void accountingFileChooser();
    void portRule_data();
    void portRule();
    void portDialogCom3();
    void portDialogReopensPort();
    void portDialogTakesADeviceServer();
    void portDialogCancelAndShortString();
    void portDialogAppliesThePort_data();
    void portDialogAppliesThePort();
    void mailDialog_data();
    void mailDialog();
    void mailDialogAppliesTheConnection_data();
    void mailDialogAppliesTheConnection();
    void mailDialogBrowse_data();
    void mailDialogBrowse();
    void trapDialog_data();
    void trapDialog();
    void directoryChooser();
    void unwritableConfiguration();
    void portDialogWithUnwritableConfiguration();
    void engineServedWhileDialogOpen();
};

namespace {

// Reads the whole file as raw bytes so cancel paths can be checked byte for byte, which also
// catches a rewrite that only reorders keys or changes formatting. A file that cannot be opened
// reads as an empty array, so two reads of a missing file still compare equal.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Searches all descendants for a push button with this object name. The result is not checked for
// null, so every name passed here must exist in the dialog before the caller clicks it.
QPushButton* button(QWidget* dialog, const char* name) { return dialog->findChild<QPushButton*>(name); }

// Without Qt::CustomizeWindowHint the window gets the default decorations, close button included,
// so it counts as closable. With the hint, only an explicit Qt::WindowCloseButtonHint adds the
// close button. For example, Dialog|CustomizeWindowHint|WindowTitleHint gives false.
bool hasCloseButton(const QWidget* w) { return !(w->windowFlags() & Qt::CustomizeWindowHint) || (w->windowFlags() & Qt::WindowCloseButtonHint); }

}  // namespace

// The single column chooses the button: true presses OK, false presses cancel. The same test body
// checks both outcomes.
void SettingsDialogsTest::logDialog_data()
{
    QTest::addColumn<bool>("ok");
    QTest::newRow("ok") << true;
    QTest::newRow("cancel") << false;
}

// Opens the log dialog from the main window's menu action, inverts all six check boxes, then
// closes the dialog with OK or cancel. The handler gets the dialog while trigger() is still
// running. Captions and states are copied out to locals and compared after trigger() returns. A
// QCOMPARE that fails inside the handler returns only from the lambda, so the checks after
// trigger() still run.
void SettingsDialogsTest::logDialog()
{
    QFETCH(bool, ok);
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    TForm1 w(e);
    // Two views of the file before any change: the key/value snapshot is the baseline for
    // IniChanges on OK, and the raw bytes let cancel be compared byte for byte.
    const auto before = IniSnapshot(fx.IniPath());
    const QByteArray beforeBytes = fileBytes(fx.IniPath());
    QStringList captions;
    QList<bool> shown;
    ModalDriver driver;
    driver.On<TFSetPis>([&](TFSetPis* d) {
        QCOMPARE(d->windowTitle(), QString("Nastavení Logu"));
        QCOMPARE(d->HelpContext(), 102);
        QVERIFY(!hasCloseButton(d));
        // This brace list sets the order in which captions and states are recorded (CheckBox1, 6,
        // 2, 5, 3, 4), and the expected lists below use the same order. Every box is clicked once,
        // so OK must write all six keys.
        for (QCheckBox* b : {d->CheckBox1, d->CheckBox6, d->CheckBox2, d->CheckBox5, d->CheckBox3, d->CheckBox4}) {
            captions << b->text();
            shown << b->isChecked();
            b->click();
        }
        // In this dialog BitBtn1 is OK and BitBtn2 is cancel. The mail and trap dialogs use the
        // opposite pair.
        button(d, ok ? "BitBtn1" : "BitBtn2")->click();
    });
    w.VpisuLogu1->trigger();
    // Ran() shows that the action really opened a TFSetPis. Without this check, a dialog that
    // never appeared would leave the lists empty, and the failure would show up later as a
    // confusing mismatch.
    QVERIFY(driver.Ran());
    QCOMPARE(captions, QStringList({"Příjmy dat", "Příjmy prázdné", "Výstupy dat z TCP/IP", "Výstupy lokálních dat", "Příjmy",
                                    "Výstupy"}));
    // The defaults of the test Agent.ini: Com_In, Com_PureIn and TCP/IP_In on.
    QCOMPARE(shown, QList<bool>({true, true, false, false, true, false}));
    // Cancel must leave both the file and the engine's six flags exactly as they were at start.
    if (!ok) {
        QCOMPARE(fileBytes(fx.IniPath()), beforeBytes);
        QVERIFY(e.ComIn && e.ComPureIn && !e.ComOut && !e.ComLocOut && e.TcpIpIn && !e.TcpIpOut);
        return;
    }
    QVERIFY(!e.ComIn && !e.ComPureIn && e.ComOut && e.ComLocOut && !e.TcpIpIn && e.TcpIpOut);
    // The expected entries are in code-point order of their keys, not in dialog order. The log
    // line below lists the same six keys in a different order, so both orders are pinned.
    QCOMPARE(IniChanges(before, IniSnapshot(fx.IniPath())),
             QStringList({"Log/Com_In=0", "Log/Com_LocOut=1", "Log/Com_Out=1", "Log/Com_PureIn=0", "Log/TCP/IP_In=0",
                          "Log/TCP/IP_Out=1"}));
    // Applied through the engine's one way of applying settings: the settings it runs with
    // are those of the file now, so a reload would find nothing changed.
    QVERIFY(fx.LogLines().contains("-OK- Nastavení změněno: [Log] Com_In, [Log] Com_PureIn, [Log] Com_Out, [Log] Com_LocOut, "
                                   "[Log] TCP/IP_In, [Log] TCP/IP_Out"));
    // An empty result means the engine's in-memory settings equal a fresh read of Agent.ini. The
    // dialog's changes therefore went through the engine's settings and did not only set the
    // fields.
    QCOMPARE(ChangedSettings(e.Settings(), TAgentSettings::FromFile(fx.IniPath())), QStringList());
    // The switches act from the next event: with "Příjmy dat" off no "<COM Compatibility".
    fx.Tick();
    const auto frames = fx.TakeFrames();
    // One tick sends exactly one request. Its first byte is passed to Answer together with the
    // reply body.
    QCOMPARE(frames.size(), 1);
    fx.Answer(uint8_t(frames[0][0]), Hex("00 00 00 00 00 01 00"));
    // With Com_In now off, the incoming traffic of this exchange is not logged, while the outgoing
    // side is.
    QVERIFY(!fx.LogLines().contains("<COM Compatibility"));
    QVERIFY(fx.LogLines().contains(">COM Compatibility"));  // Com_LocOut now on
}

// Works through four openings of the accounting dialog: cancel after changing everything, OK with
// download and sending on, OK with download off, and a plain reopen. The first QVERIFY pins the
// starting state that every later check depends on: download off and the poll timer stopped.
void SettingsDialogsTest::accountingDialog()
{
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    TForm1 w(e);
    const QString oldFile = e.UctFile;
    // The path is only stored and compared. The test never creates this file.
    const QString newFile = QDir(QDir::tempPath()).filePath("ucty.txt");
    QVERIFY(!e.ReadUct && !Inside(e).TimerUR.isActive());

    // Cancel after changing everything leaves no trace.
    const QByteArray untouched = fileBytes(fx.IniPath());
    ModalDriver cancel;
    cancel.On<TFSetUct>([&](TFSetUct* d) {
        d->CheckBoxUR->click();
        d->CheckBoxIP->click();
        d->EditUR->setText(newFile);
        button(d, "BitBtnCancel")->click();
    });
    w.tovn1->trigger();
    QVERIFY(cancel.Ran());
    QCOMPARE(fileBytes(fx.IniPath()), untouched);
    QVERIFY(!e.ReadUct && !e.SendUct && e.UctFile == oldFile && !Inside(e).TimerUR.isActive());

    const auto before = IniSnapshot(fx.IniPath());
    // Each flag starts at the opposite of its expected value, so if the handler never reached a
    // line, the check after trigger() fails instead of passing by accident.
    bool editEnabledBefore = true, editEnabledAfter = false, searchEnabled = false;
    QString title;
    ModalDriver ok;
    ok.On<TFSetUct>([&](TFSetUct* d) {
        title = d->windowTitle();
        QCOMPARE(d->EditUR->text(), oldFile);
        // The edit follows CheckBoxUR: disabled while download is off, enabled after one click.
        // The three clicks go off→on→off→on, and Button1 is read while the box is off, to show
        // that the search button does not follow it.
        editEnabledBefore = d->EditUR->isEnabled();
        d->CheckBoxUR->click();
        editEnabledAfter = d->EditUR->isEnabled();
        d->CheckBoxUR->click();
        searchEnabled = d->Button1->isEnabled();  // "Vyhledat" stays usable
        d->CheckBoxUR->click();
        d->CheckBoxIP->click();
        d->EditUR->setText(newFile);
        button(d, "BitBtnOK")->click();
    });
    w.tovn1->trigger();
    QVERIFY(ok.Ran());
    QCOMPARE(title, QString("Nastavení účtování"));
    QVERIFY(!editEnabledBefore);
    QVERIFY(editEnabledAfter);
    QVERIFY(searchEnabled);
    // OK with download on starts the TimerUR poll at once, without waiting for a restart.
    QVERIFY(e.ReadUct && e.SendUct);
    QCOMPARE(e.UctFile, newFile);
    QVERIFY(Inside(e).TimerUR.isActive());
    QCOMPARE(IniChanges(before, IniSnapshot(fx.IniPath())),
             QStringList({"Set/ReadUct=1", "Set/SendUct=1", "Set/UctFile=" + newFile}));

    // Turning the download off stops the poll at once; the edit opens disabled next time.
    ModalDriver off;
    off.On<TFSetUct>([&](TFSetUct* d) {
        d->CheckBoxUR->click();
        button(d, "BitBtnOK")->click();
    });
    w.tovn1->trigger();
    // A single click turns download off. After OK the poll timer is stopped, and only Set/ReadUct
    // is checked in the file.
    QVERIFY(!e.ReadUct && !Inside(e).TimerUR.isActive());
    QCOMPARE(IniSnapshot(fx.IniPath()).value("Set/ReadUct"), QString("0"));
    bool enabledOnReopen = true;
    ModalDriver reopen;
    // reject() closes the dialog as a cancel. The disabled edit on reopen comes from the stored
    // ReadUct=0.
    reopen.On<TFSetUct>([&](TFSetUct* d) {
        enabledOnReopen = d->EditUR->isEnabled();
        d->reject();
    });
    w.tovn1->trigger();
    QVERIFY(!enabledOnReopen);
}

// Builds the dialog directly from three locals, with no engine or main window, and calls the
// browse slot by hand. The final check shows that choosing a file only changes the edit: file
// keeps its value while the dialog is neither accepted nor rejected.
void SettingsDialogsTest::accountingFileChooser()
{
    bool readUct = true, sendUct = false;
    QString file = "DATA.NEW";
    TFSetUct d(readUct, sendUct, file);
    const QString chosen = QDir(QDir::tempPath()).filePath("vyber.new");
    ModalDriver pick;
    pick.On<QFileDialog>([&](QFileDialog* f) {
        // AcceptSave lets the operator name a file that does not exist yet, as vyber.new here.
        QCOMPARE(f->acceptMode(), QFileDialog::AcceptSave);
        f->selectFile(chosen);
        // QFileDialog declares accept() protected. Calling it through QDialog* makes it reachable,
        // and virtual dispatch still runs the file dialog's own accept.
        static_cast<QDialog*>(f)->accept();
    });
    d.Button1Click();
    QVERIFY(pick.Ran());
    QCOMPARE(d.EditUR->text(), chosen);
    ModalDriver cancel;
    cancel.On<QFileDialog>([](QFileDialog* f) { f->reject(); });
    // A cancelled chooser leaves the previous choice in the edit.
    d.Button1Click();
    QCOMPARE(d.EditUR->text(), chosen);
    QCOMPARE(file, QString("DATA.NEW"));  // nothing reaches the engine before OK
}

// Each row gives the port string before, the combo index (255 means no choice), edited device text
// (empty when none) and the expected string. For COM strings the digit becomes '1'+index with the
// prefix case kept: index 2 gives COM3, and index 3 on com2 gives com4. Device paths and device
// servers are replaced only by a COM choice or by new device text. The trailing line settings
// survive every change, even when the host part holds colons of its own.
void SettingsDialogsTest::portRule_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("after");
    QTest::newRow("COM 3") << "COM2:19200,N,8,1" << 2 << "" << "COM3:19200,N,8,1";
    QTest::newRow("COM 1 keeps the line settings") << "COM4:9600,E,7,2" << 0 << "" << "COM1:9600,E,7,2";
    QTest::newRow("lower case") << "com2:19200,N,8,1" << 3 << "" << "com4:19200,N,8,1";
    QTest::newRow("no choice gives digit 0") << "COM7:19200,N,8,1" << 255 << "" << "COM0:19200,N,8,1";
    QTest::newRow("device path to COM 2") << "/dev/pts/7:19200,N,8,1" << 1 << "" << "COM2:19200,N,8,1";
    QTest::newRow("device path, no choice") << "/dev/pts/7:19200,N,8,1" << 255 << "" << "/dev/pts/7:19200,N,8,1";
    QTest::newRow("system port") << "COM2:19200,N,8,1" << 255 << "/dev/ttyUSB0" << "/dev/ttyUSB0:19200,N,8,1";
    QTest::newRow("no line settings") << "COM1" << 1 << "" << "COM2";
    QTest::newRow("device to a device server") << "COM2:19200,N,8,1" << 255 << "rfc2217://[fd00::5]:2217"
                                               << "rfc2217://[fd00::5]:2217:19200,N,8,1";
    QTest::newRow("device server to another") << "rfc2217://pbx-gw:2217:9600,E,7,2" << 255 << "tcp://10.0.0.5:4001"
                                              << "tcp://10.0.0.5:4001:9600,E,7,2";
    QTest::newRow("device server to COM 1") << "tcp://10.0.0.5:4001:9600,E,7,2" << 0 << "" << "COM1:9600,E,7,2";
    QTest::newRow("device server, no choice") << "tcp://10.0.0.5:4001" << 255 << "" << "tcp://10.0.0.5:4001";
}

void SettingsDialogsTest::portRule()
{
    QFETCH(QString, before);
    QFETCH(int, index);
    QFETCH(QString, device);
    QFETCH(QString, after);
    // The int column is narrowed to the uint8_t the function takes, so 255 arrives as 255.
    QCOMPARE(PortSettingsAfterChoice(before, uint8_t(index), device), after);
    // The reverse mapping is checked only for upper-case COM strings; startsWith is
    // case-sensitive, so the com2 row is skipped. The index is the digit minus '1': COM2 gives 1
    // and COM7 gives 6.
    if (before.startsWith("COM"))
        QCOMPARE(int(PortIndexOf(before)), before.at(3).unicode() - '1');
}

// Starts from COM2 so that the preselected index (1) and the chosen index (2) differ, and OK then
// has exactly one key to write.
void SettingsDialogsTest::portDialogCom3()
{
    EngineFixture fx({"Set/Port=COM2:19200,N,8,1"});
    TAgentEngine& e = fx.E();
    TForm1 w(e);
    const auto before = IniSnapshot(fx.IniPath());
    QStringList items;
    int selected = -2;
    ModalDriver driver;
    driver.On<TFSetPort>([&](TFSetPort* d) {
        QCOMPARE(d->windowTitle(), QString("Serial port selection"));
        QCOMPARE(d->HelpContext(), 103);
        QVERIFY(!hasCloseButton(d));
        QCOMPARE(button(d, "BitBtn2")->text(), QString("Cancel"));
        // Only the first ComItems entries are read, so the check covers the fixed COM list and
        // ignores any other entries the combo might hold.
        for (int i = 0; i < TFSetPort::ComItems; ++i)
            items << d->ComboBox1->itemText(i);
        selected = d->ComboBox1->currentIndex();
        d->ComboBox1->setCurrentIndex(2);
        button(d, "BitBtn1")->click();
    });
    w.Volbasriovhoportu1->trigger();
    QVERIFY(driver.Ran());
    QCOMPARE(items, QStringList({"COM 1", "COM 2", "COM 3", "COM 4"}));
    QCOMPARE(selected, 1);
    QCOMPARE(e.PortSettings, QString("COM3:19200,N,8,1"));
    QCOMPARE(IniChanges(before, IniSnapshot(fx.IniPath())), QStringList({"Set/Port=COM3:19200,N,8,1"}));
    // COM3 is /dev/ttyS2 here; the status bar tells whether it could be opened.
    QCOMPARE(e.Log.StatusText(), Inside(e).CommPack1.Connected() ? QString() : QString("Nevhodný COM"));
    // The main window's status label must mirror the log's status text.
    QCOMPARE(w.StatusText->text(), e.Log.StatusText());
}

// A device server is typed into the editable combo and accepted. Unlike a missing local device,
// the status text stays empty right after OK. The failure to connect shows up only later in the
// log, which is why WaitUntil polls for it with a 5000 limit.
void SettingsDialogsTest::portDialogTakesADeviceServer()
{
    EngineFixture fx({"Set/Port=COM2:19200,N,8,1"});
    TAgentEngine& e = fx.E();
    TForm1 w(e);
    // Nothing listens there: the agent takes the port and tries it in the background.
    const QString server = QString("rfc2217://[::1]:%1").arg(FreePort());
    ModalDriver driver;
    driver.On<TFSetPort>([&](TFSetPort* d) {
        d->ComboBox1->setEditText(server);
        button(d, "BitBtn1")->click();
    });
    w.Volbasriovhoportu1->trigger();
    QVERIFY(driver.Ran());
    QCOMPARE(e.PortSettings, server + ":19200,N,8,1");
    QCOMPARE(IniSnapshot(fx.IniPath()).value("Set/Port"), e.PortSettings);
    QCOMPARE(e.Log.StatusText(), QString());
    QVERIFY(EngineFixture::WaitUntil([&] { return fx.LogLines().contains("!Err Chyba otevření sériového portu " + e.PortSettings); }, 5000));
    // Offered and selected the next time, and kept by OK.
    QString offered;
    ModalDriver again;
    again.On<TFSetPort>([&](TFSetPort* d) {
        // The combo shows the server part without the line settings, and OK with it unchanged
        // keeps the full string.
        offered = d->ComboBox1->currentText();
        button(d, "BitBtn1")->click();
    });
    w.Volbasriovhoportu1->trigger();
    QCOMPARE(offered, server);
    QCOMPARE(e.PortSettings, server + ":19200,N,8,1");
}

// Puts the engine mid-exchange, sets a nonzero error count, empties the request queue and starts
// both mail timers with a long interval. OK with the same port must then reset each of them,
// showing that OK reopens the port and restarts even when nothing changed.
void SettingsDialogsTest::portDialogReopensPort()
{
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    TForm1 w(e);
    const QString port = e.PortSettings;
    fx.Tick();  // 'C' sent, the engine waits for its answer
    QCOMPARE(fx.TakeFrames().size(), 1);
    QVERIFY(Inside(e).CommState != 0);
    Inside(e).ErrorCount = 1;
    Inside(e).RequestQueue->Clear();
    Inside(e).TimerMSG.start(3600000);
    Inside(e).TimerSMS.start(3600000);
    QString offered;
    ModalDriver driver;
    driver.On<TFSetPort>([&](TFSetPort* d) {
        // The port in use, a pseudo-terminal, is offered and selected.
        offered = d->ComboBox1->currentData().toString();
        button(d, "BitBtn1")->click();
    });
    w.Volbasriovhoportu1->trigger();
    QCOMPARE(offered, fx.Pty().SlavePath());
    QCOMPARE(e.PortSettings, port);
    QCOMPARE(IniSnapshot(fx.IniPath()).value("Set/Port"), port);
    QVERIFY(Inside(e).CommPack1.Connected());
    QVERIFY(!Inside(e).TimerMSG.isActive() && !Inside(e).TimerSMS.isActive());
    QCOMPARE(Inside(e).CommState, 0);
    QCOMPARE(Inside(e).ErrorCount, 0);
    QCOMPARE(Inside(e).RequestQueue->Count(), 3);
    // Joining the three keys checks both which start-up requests were queued and their order.
    QCOMPARE(Inside(e).RequestQueue->At(0).Key + Inside(e).RequestQueue->At(1).Key + Inside(e).RequestQueue->At(2).Key, QString("CIV"));
    QCOMPARE(e.Log.StatusText(), QString());
    // The reopened port carries the next request.
    fx.Tick();
    const auto frames = fx.TakeFrames();
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames[0].mid(1).toHex(' '), QByteArray("0d"));
}

void SettingsDialogsTest::portDialogCancelAndShortString()
{
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    TForm1 w(e);
    const QString port = e.PortSettings;
    const QByteArray untouched = fileBytes(fx.IniPath());
    ModalDriver cancel;
    // Escape on a QDialog rejects it, so the index change to the first COM entry must be
    // discarded.
    cancel.On<TFSetPort>([](TFSetPort* d) {
        d->ComboBox1->setCurrentIndex(0);
        QTest::keyClick(d, Qt::Key_Escape);
    });
    w.Volbasriovhoportu1->trigger();
    QVERIFY(cancel.Ran());
    QCOMPARE(e.PortSettings, port);
    QVERIFY(Inside(e).CommPack1.Connected());
    QCOMPARE(fileBytes(fx.IniPath()), untouched);

    // A port string without a fourth character: an error, no dialog, no change.
    e.PortSettings = "CO";
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    ModalDriver error;
    error.On<QDialog>([&](QDialog* d) {
        title = d->metaObject()->className();
        if (auto* box = qobject_cast<QMessageBox*>(d))
            icon = box->icon();
        d->reject();
    });
    w.Volbasriovhoportu1->trigger();
    QVERIFY(error.Ran());
    QCOMPARE(title, QString("QMessageBox"));
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(e.PortSettings, QString("CO"));
    // The port that was already open stays connected, and the file is untouched.
    QVERIFY(Inside(e).CommPack1.Connected());
    QCOMPARE(fileBytes(fx.IniPath()), untouched);
}

void SettingsDialogsTest::portDialogAppliesThePort_data()
{
    QTest::addColumn<bool>("opens");  // a second pseudo-terminal, or a device that is not there
    QTest::newRow("second line") << true;
    QTest::newRow("missing device") << false;
}

// Switches from the fixture's line either to a second pseudo-terminal or to a path in a temporary
// directory that is never created. OK must store the port in both cases. Only opening it differs.
void SettingsDialogsTest::portDialogAppliesThePort()
{
    QFETCH(bool, opens);
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    TForm1 w(e);
    PtyPair other;
    QTemporaryDir tmp;
    const QString device = opens ? other.SlavePath() : tmp.filePath("ttyGone");
    const QString port = device + ":19200,N,8,1";
    // Drains what the old line has already sent, so the final isEmpty check sees only traffic
    // after the switch.
    fx.TakeFrames(20);
    ModalDriver driver;
    driver.On<TFSetPort>([&](TFSetPort* d) {
        d->ComboBox1->setEditText(device);
        button(d, "BitBtn1")->click();
    });
    w.Volbasriovhoportu1->trigger();
    QVERIFY(driver.Ran());
    QCOMPARE(e.PortSettings, port);
    // The running settings hold the new port and equal the file: a reload changes nothing.
    QCOMPARE(e.Settings().ReadString("Set", "Port", QString()), port);
    QCOMPARE(ChangedSettings(e.Settings(), TAgentSettings::FromFile(fx.IniPath())), QStringList());
    const QStringList log = fx.LogLines();
    QVERIFY2(log.contains("-OK- Nastavení změněno: [Set] Port"), qPrintable(log.join('\n')));
    if (!opens) {
        QVERIFY(log.contains("!Err Chyba otevření sériového portu " + port));
        QCOMPARE(e.Log.StatusText(), QString("Nevhodný COM"));
        QCOMPARE(w.StatusText->text(), QString("Nevhodný COM"));
        // It waits for the operator's next choice, not retried behind the status bar.
        QVERIFY(!Inside(e).TimerReopen.isActive());
        // After a failed open the engine stays disconnected with no reopen timer running; only
        // another choice in the dialog tries again.
        QVERIFY(!e.SerialPort().Connected());
        return;
    }
    QVERIFY(log.contains("-OK- Otevření sériového portu " + port));
    QCOMPARE(e.Log.StatusText(), QString());
    QVERIFY(e.SerialPort().Connected());
    // The start-up requests go to the new line; the old one hears nothing more.
    fx.Tick();
    const auto frames = EngineFixture::FramesFrom(other);
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames[0].mid(1).toHex(' '), QByteArray("0d"));
    QVERIFY(fx.TakeFrames().isEmpty());
}

void SettingsDialogsTest::mailDialog_data()
{
    QTest::addColumn<bool>("ok");
    QTest::newRow("ok") << true;
    QTest::newRow("cancel") << false;
}

void SettingsDialogsTest::mailDialog()
{
    QFETCH(bool, ok);
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    // The mail object must exist before its fields are seeded, or the dialog would have nothing to
    // show.
    QVERIFY(Inside(e).Mail602);
    TMail602& mail = fx.Mail();
    mail.User = "novak";
    mail.Password = "tajne";
    TForm1 w(e);
    const auto before = IniSnapshot(fx.IniPath());
    const QByteArray untouched = fileBytes(fx.IniPath());
    // Longer than the password field's 20-character limit, so the typed text shows the cut.
    const QString longPassword = "abcdefghijKLMNOPQRSTuvwxy";  // 25 characters
    QString shownUser, shownPassword, typed;
    bool masked = false;
    int limit = 0, pathLimit = 0;
    ModalDriver driver;
    driver.On<TFSetM602>([&](TFSetM602* d) {
        QCOMPARE(d->windowTitle(), QString("Nastavení Mail602"));
        QCOMPARE(d->HelpContext(), 101);
        QVERIFY(!hasCloseButton(d));
        shownUser = d->MaskEdit3->text();
        shownPassword = d->MaskEdit4->text();
        masked = d->MaskEdit4->echoMode() == QLineEdit::Password
                 && d->MaskEdit4->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, d->MaskEdit4) == '*';
        limit = d->MaskEdit4->maxLength();
        pathLimit = d->MaskEdit1->maxLength();
        // Cleared first, because keyClicks types at the cursor and would otherwise add to the
        // existing password.
        d->MaskEdit4->clear();
        // Typed key by key so the length limit cuts the text the way an operator would see it:
        // only the first 20 of the 25 characters stay.
        QTest::keyClicks(d->MaskEdit4, longPassword);
        typed = d->MaskEdit4->text();
        d->MaskEdit1->setText("/srv/602/mail.cfg");
        d->MaskEdit2->setText("/var/tmp/602");
        d->MaskEdit3->setText("dvorak");
        // In this dialog BitBtn2 is OK and BitBtn1 is cancel.
        button(d, ok ? "BitBtn2" : "BitBtn1")->click();
    });
    w.Mail6021->trigger();
    QVERIFY(driver.Ran());
    QCOMPARE(shownUser, QString("novak"));
    QCOMPARE(shownPassword, QString("tajne"));  // the plain password, masked on screen
    QVERIFY(masked);
    QCOMPARE(limit, 20);
    QCOMPARE(pathLimit, 100);
    QCOMPARE(typed, longPassword.left(20));
    if (!ok) {
        QCOMPARE(fileBytes(fx.IniPath()), untouched);
        QCOMPARE(mail.User, QString("novak"));
        QCOMPARE(mail.Password, QString("tajne"));
        return;
    }
    QCOMPARE(mail.ConfigPath, QString("/srv/602/mail.cfg"));
    QCOMPARE(mail.WorkDir, QString("/var/tmp/602"));
    QCOMPARE(mail.User, QString("dvorak"));
    QCOMPARE(mail.Password, longPassword.left(20));
    const auto after = IniSnapshot(fx.IniPath());
    // The stored password is read back from the file itself, so the expected diff only checks that
    // Heslo changed. Its value is checked separately below.
    QString stored = after.value("M602/Heslo");
    QCOMPARE(IniChanges(before, after),
             QStringList({"M602/CestaKPracovnimuAdresari=/var/tmp/602", "M602/CestaKeKonfiguraciMail602=/srv/602/mail.cfg",
                          "M602/Heslo=" + stored, "M602/Uzivatel=dvorak"}));
    // Stored scrambled, and it reads back as typed.
    QVERIFY(stored != mail.Password);
    QCOMPARE(stored.size(), 20);
    // Called with false, it reverses the scrambling in place. The stored 20 characters must then
    // equal the typed 20.
    TMail602::ScramblePassword(stored, false);
    QCOMPARE(stored, longPassword.left(20));
}

void SettingsDialogsTest::mailDialogAppliesTheConnection_data()
{
    // What OK changes: "" nothing, "user", "file" another configuration file the library
    // takes, "refused" a file that is not there.
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("initialised");  // the library initialised again
    QTest::addColumn<bool>("applied");      // the running settings equal the file
    QTest::newRow("nothing changed") << "" << false << true;
    QTest::newRow("user") << "user" << true << true;
    QTest::newRow("another file") << "file" << true << true;
    QTest::newRow("file not there") << "refused" << false << false;
}

// Writes one mail box and two library configurations that differ only in Timeout (7 in the
// second), so switching files is a real configuration change. Each row counts the library
// initialisations in the log: one at start, and a second only when OK applies a change the library
// accepts.
void SettingsDialogsTest::mailDialogAppliesTheConnection()
{
    QFETCH(QString, change);
    QFETCH(bool, initialised);
    QFETCH(bool, applied);
    QTemporaryDir tmp;
    const QString box = tmp.filePath("box21");
    QVERIFY(mailtest::MakeMaildir(box));
    mailtest::AgentqxConfig lib;
    lib.Boxes = {{"Recepce", "21", box}};
    const QString first = tmp.filePath("agentqx.ini"), second = tmp.filePath("druhy.ini");
    QVERIFY(mailtest::WriteConfig(first, lib));
    lib.Timeout = 7;
    QVERIFY(mailtest::WriteConfig(second, lib));
    EngineFixture fx({"M602/CestaKeKonfiguraciMail602=" + first, "M602/CestaKPracovnimuAdresari=" + tmp.path(), "M602/Uzivatel=novak"},
                     true, mailtest::LibraryFile("agentqx"));
    TAgentEngine& e = fx.E();
    TMail602& mail = fx.Mail();
    // Counts log lines instead of reading a flag, so every initialisation since start is seen,
    // including one the dialog should not cause.
    const auto initialisations = [&fx] { return fx.LogLines().count("-OK- Inicializace Mail602"); };
    QCOMPARE(initialisations(), 1);
    QVERIFY(mail.IsActive());
    TForm1 w(e);
    const QString missing = tmp.filePath("nikde.ini");
    ModalDriver driver;
    driver.On<TFSetM602>([&](TFSetM602* d) {
        if (change == "user")
            d->MaskEdit3->setText("dvorak");
        else if (change == "file")
            d->MaskEdit1->setText(second);
        else if (change == "refused")
            d->MaskEdit1->setText(missing);
        button(d, "BitBtn2")->click();
    });
    w.Mail6021->trigger();
    QVERIFY(driver.Ran());
    const QStringList log = fx.LogLines();
    QCOMPARE(initialisations(), initialised ? 2 : 1);
    // The library stays active in every row, including the refused file.
    QVERIFY(mail.IsActive());
    // Names the keys where the running settings differ from a fresh read of Agent.ini.
    const QStringList changed = ChangedSettings(e.Settings(), TAgentSettings::FromFile(fx.IniPath()));
    if (applied) {
        QCOMPARE(changed, QStringList());
        QVERIFY2(log.filter("!Err").isEmpty(), qPrintable(log.join('\n')));
        QCOMPARE(log.filter("-OK- Nastavení změněno: ").size(), 1);
    } else {
        // Refused whole: the log says why, the library goes on with what it had, and the
        // file keeps the operator's choice for a later reload.
        QVERIFY(changed.contains("[M602] CestaKeKonfiguraciMail602"));
        QCOMPARE(e.Settings().ReadString("M602", "CestaKeKonfiguraciMail602", QString()), first);
        QCOMPARE(log.filter("!Err Nastavení nepoužito: ").size(), 1);
        QVERIFY(log.filter("-OK- Nastavení změněno").isEmpty());
        QCOMPARE(IniSnapshot(fx.IniPath()).value("M602/CestaKeKonfiguraciMail602"), missing);
    }
    // With nothing changed OK still logs, but as "beze změny" and without any key.
    if (change.isEmpty())
        QVERIFY(log.contains("-OK- Nastavení změněno: beze změny"));
    if (change == "user")
        QVERIFY(log.contains("-OK- Nastavení změněno: [M602] Uzivatel"));
    // Only the user row changes the mail object's user, so a refused file does not apply the other
    // fields either.
    QCOMPARE(mail.User, change == "user" ? QString("dvorak") : QString("novak"));
}

void SettingsDialogsTest::mailDialogBrowse_data()
{
    // Each row gives the path in MaskEdit1 when the chooser opens, the folder and selection it
    // should show, and the file picked (empty to cancel). When the current file or folder is gone,
    // the chooser falls back to the nearest existing folder, here 602. A row whose current path is
    // itself a folder shows no selection.
    QTest::addColumn<QString>("current");   // MaskEdit1 on open, relative to the test directory
    QTest::addColumn<QString>("opensIn");   // the folder the chooser shows first
    QTest::addColumn<QString>("selected");  // the file it shows selected, empty for none
    QTest::addColumn<QString>("pick");      // the file chosen, empty to cancel
    QTest::newRow("current file") << "602/mail.cfg" << "602" << "602/mail.cfg" << "602/jiny.ini";
    QTest::newRow("current file, cancelled") << "602/mail.cfg" << "602" << "602/mail.cfg" << "";
    QTest::newRow("file gone, folder there") << "602/zmizel.cfg" << "602" << "602/zmizel.cfg" << "602/mail.cfg";
    QTest::newRow("folder gone") << "602/pryc/mail.cfg" << "602" << "" << "602/mail.cfg";
    QTest::newRow("a folder, as the directory chooser left it") << "602" << "602" << "" << "602/mail.cfg";
}

// The configuration path names the file the mail library reads: its browse button picks a
// file, opening in the current file's folder with that file selected. The working
// directory's button keeps the directory chooser.
void SettingsDialogsTest::mailDialogBrowse()
{
    QFETCH(QString, current);
    QFETCH(QString, opensIn);
    QFETCH(QString, selected);
    QFETCH(QString, pick);
    QTemporaryDir root;
    // mkpath also creates 602, so the folder has a subdirectory beside the two files.
    QVERIFY(QDir(root.path()).mkpath("602/podadresar"));
    for (const char* name : {"602/mail.cfg", "602/jiny.ini"}) {
        QFile f(root.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[smtp]\n");
    }
    // cleanPath on both sides, so the comparisons do not fail on doubled separators or dot
    // segments.
    const auto full = [&](const QString& relative) { return QDir::cleanPath(root.filePath(relative)); };
    QString config = full(current), work, user, password;
    // Only the configuration path is given a value. The working directory, user and password start
    // empty.
    TFSetM602 d({config, work, user, password});
    QCOMPARE(d.MaskEdit1->text(), full(current));

    QString shownDir;
    QStringList shownSelection;
    bool picksExistingFile = false;
    bool directoryChooser = false;
    {
        ModalDriver driver;
        driver.On<QFileDialog>([&](QFileDialog* f) {
            shownDir = QDir::cleanPath(f->directory().absolutePath());
            shownSelection = f->selectedFiles();
            // An existing file opened for reading: a save dialog or a directory mode would let the
            // operator name something the library cannot read.
            picksExistingFile = f->fileMode() == QFileDialog::ExistingFile && f->acceptMode() == QFileDialog::AcceptOpen;
            if (pick.isEmpty()) {
                f->reject();
                return;
            }
            f->selectFile(full(pick));
            static_cast<QDialog*>(f)->accept();
        });
        // A directory chooser would return a folder: closed at once, so the test fails fast.
        ModalDriver wrong;
        wrong.On<TFSetDir>([&](TFSetDir* chooser) {
            directoryChooser = true;
            chooser->reject();
        });
        d.BitBtn3Click();
        QVERIFY(!directoryChooser);
        QVERIFY(driver.Ran());
    }
    QVERIFY(picksExistingFile);
    QCOMPARE(shownDir, full(opensIn));
    if (!selected.isEmpty())
        QCOMPARE(shownSelection, QStringList({full(selected)}));
    else
        QVERIFY(!shownSelection.contains(full(current)));
    QCOMPARE(d.MaskEdit1->text(), pick.isEmpty() ? full(current) : full(pick));
    // The browse button changes only the edit. The string the dialog was built from changes only
    // on OK.
    QCOMPARE(config, full(current));  // the setting itself waits for OK

    ModalDriver pickDir;
    pickDir.On<TFSetDir>([&](TFSetDir* chooser) {
        // MatchEndsWith allows for padding in the list entries, the same padding the directory
        // test trims.
        const auto found = chooser->DirectoryListBox1->findItems("602", Qt::MatchEndsWith);
        QCOMPARE(found.size(), 1);
        chooser->DirectoryListBox1->setCurrentItem(found.first());
        chooser->accept();
    });
    // Starting the chooser at the root lists 602 as a child, so it can be selected by name.
    d.MaskEdit2->setText(root.path());
    d.BitBtn4Click();
    QVERIFY(pickDir.Ran());
    QCOMPARE(d.MaskEdit2->text(), full("602"));
    ModalDriver cancel;
    cancel.On<TFSetDir>([](TFSetDir* chooser) { chooser->reject(); });
    d.BitBtn4Click();
    QVERIFY(cancel.Ran());
    QCOMPARE(d.MaskEdit2->text(), full("602"));
}

void SettingsDialogsTest::trapDialog_data()
{
    // Each row gives the stored address type, the index selected on open (-1 when the type is not
    // offered), the item to choose, the button, and the TypAdresyPrijemce expected after OK. F is
    // not offered, yet it survives an OK with no choice. Choosing the dashes writes an empty type.
    // The cancel row's written value is never read.
    QTest::addColumn<char>("stored");
    QTest::addColumn<int>("shown");       // selected item on open
    QTest::addColumn<QString>("choose");  // item to choose, empty for none
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("written"); // TypAdresyPrijemce after OK
    QTest::newRow("fax not offered") << 'F' << -1 << "" << true << "F";
    QTest::newRow("fax, choose Sms") << 'F' << -1 << "Sms" << true << "Q";
    QTest::newRow("internet to none") << 'I' << 1 << "--------" << true << "";
    QTest::newRow("none to local") << char(0) << 0 << "Mail602-lokální" << true << "L";
    QTest::newRow("zmodem, cancel") << 'Z' << 5 << "Internet" << false << "";
}

void SettingsDialogsTest::trapDialog()
{
    QFETCH(char, stored);
    QFETCH(int, shown);
    QFETCH(QString, choose);
    QFETCH(bool, ok);
    QFETCH(QString, written);
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    TMail602& mail = fx.Mail();
    mail.AddressType = stored;
    mail.RecipientAddress = "dispecink@example.cz";
    TForm1 w(e);
    const auto before = IniSnapshot(fx.IniPath());
    const QByteArray untouched = fileBytes(fx.IniPath());
    // "Ústředna " has 9 characters, so 12 repeats give 108, and left(100) cuts it to 100.
    const QString subject = QString("Ústředna ").repeated(12).left(100);  // 100 characters
    QStringList items;
    int selected = -2;
    ModalDriver driver;
    driver.On<TFSetTrap>([&](TFSetTrap* d) {
        QCOMPARE(d->windowTitle(), QString("Nastavení lokálních TRAPů"));
        QCOMPARE(d->HelpContext(), 104);
        for (int i = 0; i < d->ComboBox1->count(); ++i)
            items << d->ComboBox1->itemText(i) + ":" + QChar(d->ComboBox1->itemData(i).toInt() ? d->ComboBox1->itemData(i).toInt() : '0');
        selected = d->ComboBox1->currentIndex();
        QCOMPARE(d->MaskEdit3->text(), QString("dispecink@example.cz"));
        QCOMPARE(d->MaskEdit1->text(), mail.TextComOn);
        QCOMPARE(d->MaskEdit2->text(), mail.TextComOff);
        if (!choose.isEmpty())
            d->ComboBox1->setCurrentIndex(d->ComboBox1->findText(choose));
        d->MaskEdit4->setText(subject);
        d->MaskEdit2->setText("Ústředna neodpovídá");
        d->MaskEdit1->setText("Ústředna opět odpovídá");
        button(d, ok ? "BitBtn2" : "BitBtn1")->click();
    });
    w.LoklnTrapy1->trigger();
    QVERIFY(driver.Ran());
    QCOMPARE(items, QStringList({"--------:0", "Internet:I", "Sms:Q", "Mail602-vnější:V", "Mail602-lokální:L", "Zmodem:Z"}));
    QCOMPARE(selected, shown);
    if (!ok) {
        QCOMPARE(fileBytes(fx.IniPath()), untouched);
        QCOMPARE(mail.AddressType, stored);
        // The fixture starts with an empty subject, so a non-empty one here would mean cancel
        // applied it.
        QVERIFY(mail.Subject.isEmpty());
        return;
    }
    QCOMPARE(mail.Subject, subject);
    QCOMPARE(IniChanges(before, IniSnapshot(fx.IniPath())),
             QStringList({"Trapy/AdresaPrijemce=dispecink@example.cz", "Trapy/Subject=" + subject,
                          "Trapy/TypAdresyPrijemce=" + written, "Trapy/ZpravaComOff=Ústředna neodpovídá",
                          "Trapy/ZpravaComOn=Ústředna opět odpovídá"}));
    // The running settings hold what the file holds now: a reload would change nothing.
    QCOMPARE(ChangedSettings(e.Settings(), TAgentSettings::FromFile(fx.IniPath())), QStringList());
}

// Uses the directory chooser alone on a temporary tree: listing, moving into a folder, OK and
// cancel, and the start folder for an empty path and for a path that does not exist.
void SettingsDialogsTest::directoryChooser()
{
    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkpath("alfa/vnitrni"));
    QVERIFY(QDir(root.path()).mkpath("beta"));
    const QString base = QDir::cleanPath(root.path());

    QString path = base;
    TFSetDir d(path);
    QCOMPARE(d.windowTitle(), QString("Výběr adresáře"));
    QCOMPARE(d.Directory(), base);
    QCOMPARE(d.SelectedPath(), base);
    QVERIFY(d.DriveComboBox1->count() >= 1);
    QStringList children;
    // The entries after the current row are the subdirectories of the shown directory; the rows
    // before it are not compared.
    for (int i = d.DirectoryListBox1->currentRow() + 1; i < d.DirectoryListBox1->count(); ++i)
        children << d.DirectoryListBox1->item(i)->text().trimmed();
    QCOMPARE(children, QStringList({"alfa", "beta"}));
    // Opening a directory lists its subdirectories; OK takes the selected entry.
    emit d.DirectoryListBox1->itemActivated(d.DirectoryListBox1->findItems("alfa", Qt::MatchEndsWith).first());
    QCOMPARE(d.Directory(), base + "/alfa");
    d.DirectoryListBox1->setCurrentItem(d.DirectoryListBox1->findItems("vnitrni", Qt::MatchEndsWith).first());
    // OK takes the selected entry, vnitrni, not the shown directory alfa.
    d.accept();
    QCOMPARE(path, base + "/alfa/vnitrni");

    QString kept = base + "/beta";
    TFSetDir cancelled(kept);
    cancelled.SetDirectory(base + "/alfa");
    // Cancel keeps the caller's string even after the shown directory changed.
    cancelled.reject();
    QCOMPARE(kept, base + "/beta");

    QString empty;
    TFSetDir current(empty);
    // An empty path opens at the process's current directory.
    QCOMPARE(current.Directory(), QDir::cleanPath(QDir::currentPath()));
    QString gone = base + "/beta/zmizel/hluboko";
    TFSetDir nearest(gone);
    // A path whose last two parts do not exist opens at beta, its nearest existing ancestor.
    QCOMPARE(nearest.Directory(), base + "/beta");
}

void SettingsDialogsTest::unwritableConfiguration()
{
    // Agent.ini "inside" a plain file cannot be written, whoever runs the test.
    QTemporaryFile blocker;
    QVERIFY(blocker.open());
    EngineOptions options;
    // The path runs through a regular file, so no write to it can succeed.
    options.ConfigPath = blocker.fileName() + "/Agent.ini";
    TAgentEngine e(options, StandardPorts());
    TForm1 w(e);
    // Set on so that unchecking CheckBox1 is a real change that the dialog tries to save.
    e.ComIn = true;
    QString text;
    ModalDriver dialog;
    ModalDriver error;
    dialog.On<TFSetPis>([&](TFSetPis* d) {
        // Registered from inside the dialog handler, so it is in place before accept() tries the
        // write.
        error.On<QMessageBox>([&](QMessageBox* box) {
            text = box->text();
            box->accept();
        }, d);
        d->CheckBox1->setChecked(false);
        d->accept();
    });
    w.VpisuLogu1->trigger();
    QVERIFY(error.Ran());
    QCOMPARE(text, "Unable to write to " + options.ConfigPath);
    // The failed write does not undo the flag: the running agent keeps the dialog's value.
    QVERIFY(!e.ComIn);  // the running agent keeps what the dialog set
}

void SettingsDialogsTest::portDialogWithUnwritableConfiguration()
{
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    TForm1 w(e);
    QVERIFY(e.SerialPort().Connected());
    const QString before = e.PortSettings;
    // Both mail timers are started with a long interval, so their stop after the failed save is
    // visible.
    Inside(e).TimerMSG.start(3600000);
    Inside(e).TimerSMS.start(3600000);
    // Agent.ini replaced by a directory: no write reaches it, whoever runs the test.
    QVERIFY(QFile::remove(fx.IniPath()));
    QVERIFY(QDir().mkdir(fx.IniPath()));
    PtyPair other;
    const QString port = other.SlavePath() + ":19200,N,8,1";
    QString text;
    ModalDriver dialog;
    ModalDriver error;
    dialog.On<TFSetPort>([&](TFSetPort* d) {
        error.On<QMessageBox>([&](QMessageBox* box) {
            text = box->text();
            box->accept();
        });
        d->ComboBox1->setEditText(other.SlavePath());
        button(d, "BitBtn1")->click();
    });
    w.Volbasriovhoportu1->trigger();
    QVERIFY(dialog.Ran());
    QVERIFY(error.Ran());
    QCOMPARE(text, "Unable to write to " + fx.IniPath());
    // The agent keeps the operator's port, closed; the mail polls stop; the running
    // settings are not told of a port the file does not hold.
    QVERIFY(e.PortSettings != before);
    QCOMPARE(e.PortSettings, port);
    QVERIFY(!e.SerialPort().Connected());
    QVERIFY(!Inside(e).TimerMSG.isActive() && !Inside(e).TimerSMS.isActive());
    QCOMPARE(e.Settings().ReadString("Set", "Port", QString()), before);
    // No traffic reaches the new line, because the port was never opened.
    QVERIFY(EngineFixture::FramesFrom(other).isEmpty());
}

void SettingsDialogsTest::engineServedWhileDialogOpen()
{
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    TForm1 w(e);
    // A 10 interval lets the tick fire while the dialog's own modal loop is running.
    Inside(e).TimerTick.setInterval(10);
    Inside(e).TimerTick.start();
    QByteArray sentMeanwhile;
    QStringList loggedMeanwhile;
    ModalDriver driver;
    driver.On<TFSetPis>([&](TFSetPis* d) {
        // The tick sends 'C' and the answer is handled, all inside the dialog's loop.
        const auto frames = fx.TakeFrames(100);
        // If no frame arrived in time, sentMeanwhile stays empty and the comparison after
        // trigger() fails.
        if (!frames.isEmpty()) {
            sentMeanwhile = frames[0];
            fx.Answer(uint8_t(frames[0][0]), Hex("00 00 00 00 00 01 00"));
            loggedMeanwhile = fx.LogLines();
        }
        // Rejected, so the dialog itself changes nothing and only the traffic during its loop is
        // checked.
        d->reject();
    });
    w.VpisuLogu1->trigger();
    QVERIFY(driver.Ran());
    QCOMPARE(sentMeanwhile.mid(1).toHex(' '), QByteArray("0d"));
    QVERIFY(loggedMeanwhile.contains("<COM Compatibility"));
}

QTEST_MAIN(SettingsDialogsTest)
#include "test_settings_dialogs.moc"
