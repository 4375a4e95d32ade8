// The main window over a running engine: menus, the hide button and the tray, stop and
// resume, the layout, the About box and the help viewer.
#include "EngineFixture.h"
#include "ModalDriver.h"
#include "ui/AboutBox.h"
#include "ui/HelpViewer.h"
#include "ui/LogView.h"
#include "ui/MainWindow.h"
#include "ui/SetLogDialog.h"
#include "ui/TrayIcon.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>

using namespace orvex;
using namespace orvex::test;

// Each slot builds its own EngineFixture and TForm1, so no window, viewer or engine state carries
// from one test to the next; each _data slot feeds rows to the slot of the same name.
class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void menuItems_data();
    void menuItems();
    void menuOrder();
    void windowAndStatusBar();
    void enterHidesToTray();
    void withoutTrayWindowStays();
    void trayMouseAndMenu();
    void trayQuitEndsProgram();
    void closeButtonEndsProgram();
    void stopAndResumeByTickState();
    void layoutOnResize();
    void aboutBox();
    void helpCommands();
    void helpContexts_data();
    void helpContexts();
    void f1InDialogOpensItsTopic();
    void f1OnSettingsItemOpensItsTopic();
};

namespace {

// Looks up an action by object name and returns null when no child has that name, which menuItems
// checks before using the result.
QAction* action(TForm1& w, const QString& name) { return w.findChild<QAction*>(name); }

// Shows the window on a desktop that has a system tray; false when it never appears.
bool showWithTray(TForm1& w)
{
    // Replacing the availability check makes the window act as if a tray exists; without it the
    // offscreen platform reports none, as withoutTrayWindowStays relies on.
    w.Tray->SetAvailabilityCheck([] { return true; });
    w.show();
    return QTest::qWaitForWindowExposed(&w);
}

// Object names in menu order, separators included, so menuOrder can compare the whole layout of a
// menu.
QStringList names(const QMenu* menu)
{
    QStringList out;
    for (const QAction* a : menu->actions())
        out << a->objectName();
    return out;
}

}  // namespace

// One row per menu action: object name, caption with its & mnemonic, shortcut, help context
// number, tool tip and status tip. An empty short hint means the tool tip is not compared.
void MainWindowTest::menuItems_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QKeySequence>("shortcut");
    QTest::addColumn<int>("helpContext");
    QTest::addColumn<QString>("shortHint");
    QTest::addColumn<QString>("longHint");
    const QKeySequence none;
    QTest::newRow("hide") << "ShowOnTrayClick" << "&Skrýt" << none << 0 << "Do lišty" << "Skrýt okno do systémové lišty";
    QTest::newRow("quit") << "Ukonit1" << "&Ukončit" << none << 0 << "Ukončit program" << "Ukončit program";
    QTest::newRow("stop") << "Zastavit1" << "Zastavit" << none << 0 << "" << "";
    QTest::newRow("mail602") << "Mail6021" << "Mail&602" << none << 101 << "Nastavení Mail602" << "Nastavení Mail602";
    QTest::newRow("traps") << "LoklnTrapy1" << "&Lokální Trapy" << none << 104 << "" << "";
    QTest::newRow("port") << "Volbasriovhoportu1" << "&Volba sériového portu" << none << 103
                          << "Určení portu pro komunikaci s ústřednou" << "Určení portu pro komunikaci s ústřednou";
    QTest::newRow("log") << "VpisuLogu1" << "Výpisu Lo&gu" << none << 102 << "" << "";
    QTest::newRow("accounting") << "tovn1" << "Účtování" << none << 0 << "" << "";
    // Only the two help items have shortcuts: Shift+F1 for the contents and F1 for the keyword
    // index.
    QTest::newRow("contents") << "Obsah1" << "Obsah" << QKeySequence(Qt::SHIFT | Qt::Key_F1) << 0 << "" << "";
    QTest::newRow("keyword") << "Kontextovnpovda1" << "Kontextová nápověda" << QKeySequence(Qt::Key_F1) << 0 << "" << "";
    QTest::newRow("help on help") << "Jakpouvatnpovdu1" << "Používání nápovědu " << none << 0 << "" << "";
    QTest::newRow("about") << "Oaplikaci1" << "&O aplikaci..." << none << 0 << "O aplikaci" << "O aplikaci";
}

void MainWindowTest::menuItems()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QKeySequence, shortcut);
    QFETCH(int, helpContext);
    QFETCH(QString, shortHint);
    QFETCH(QString, longHint);
    EngineFixture fx;
    TForm1 w(fx.E());
    QAction* a = action(w, name);
    QVERIFY(a);
    QCOMPARE(a->text(), caption);
    QCOMPARE(a->shortcut(), shortcut);
    // The help context is read from a dynamic property on the action; an action without that
    // property reads as 0.
    QCOMPARE(a->property(TForm1::HelpContextProperty).toInt(), helpContext);
    QCOMPARE(a->statusTip(), longHint);
    // QAction derives a tool tip from its text when none is set, so only rows with a short hint
    // compare it.
    if (!shortHint.isEmpty())
        QCOMPARE(a->toolTip(), shortHint);
}

void MainWindowTest::menuOrder()
{
    EngineFixture fx;
    TForm1 w(fx.E());
    QStringList titles;
    for (const QAction* a : w.menuBar()->actions())
        titles << a->text();
    // The menu bar captions in order, then each drop-down menu's items; N1 and N2 are separators,
    // as checked below.
    QCOMPARE(titles, QStringList({"&Agent", "Na&stavení", "&Nápověda"}));
    QCOMPARE(names(w.Agent1), QStringList({"ShowOnTrayClick", "N1", "Ukonit1", "Zastavit1"}));
    QCOMPARE(names(w.Nastaven1), QStringList({"Mail6021", "LoklnTrapy1", "Volbasriovhoportu1", "VpisuLogu1", "tovn1"}));
    QCOMPARE(names(w.Npovda1), QStringList({"Obsah1", "Kontextovnpovda1", "Jakpouvatnpovdu1", "N2", "Oaplikaci1"}));
    QVERIFY(action(w, "N1")->isSeparator());
    QVERIFY(action(w, "N2")->isSeparator());
    // A highlighted item puts its long hint into the status bar, over the status text.
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Sends the action's status tip to the window as highlighting it would; the bar shows it as a
    // temporary message, and clearing that message must leave the StatusText label visible.
    QVERIFY(w.ShowOnTrayClick->showStatusText(&w));
    QCOMPARE(w.statusBar()->currentMessage(), QString("Skrýt okno do systémové lišty"));
    w.statusBar()->clearMessage();
    QVERIFY(w.StatusText->isVisible());
}

void MainWindowTest::windowAndStatusBar()
{
    EngineFixture fx;
    TForm1 w(fx.E());
    QCOMPARE(w.windowTitle(), QString("Orvex Agent"));
    // The start sizes of the window and of its hide button are checked exactly.
    QCOMPARE(w.size(), QSize(493, 368));
    QCOMPARE(w.Button4->text(), QString("Skrýt"));
    QCOMPARE(w.Button4->size(), QSize(79, 25));
    // The start-up entries written before the window existed are shown, the newest selected.
    QCOMPARE(w.ListBox1->count(), fx.E().Log.Entries().size());
    QVERIFY(w.ListBox1->item(0)->text().endsWith("  ---- Start Orvex Agent ----"));
    QCOMPARE(w.StatusText->text(), fx.E().Log.StatusText());
    // A new log entry updates the status label (source, padding, then the message, as the expected
    // text shows) and appends to the list.
    fx.E().WriteLog("<COM", "Stav linek");
    QCOMPARE(w.StatusText->text(), QString("<COM     Stav linek"));
    // The newest entry stays selected, which is the last row after the append.
    QCOMPARE(w.ListBox1->SelectedIndex(), w.ListBox1->count() - 1);
    fx.E().Log.SetStatusText("OnListen");
    QCOMPARE(w.StatusText->text(), QString("OnListen"));
}

void MainWindowTest::enterHidesToTray()
{
    EngineFixture fx;
    TForm1 w(fx.E());
    QVERIFY(showWithTray(w));
    // Before hiding, the tray icon is not shown, even though a tray is available.
    QVERIFY(!w.Tray->Shown());
    w.ListBox1->setFocus();
    // Return in the list box hides the window and shows the tray icon with the program name as its
    // tip.
    QTest::keyClick(w.ListBox1, Qt::Key_Return);
    QVERIFY(!w.isVisible());
    QVERIFY(w.TrayIconShown);
    QVERIFY(w.Tray->Shown());
    QCOMPARE(w.Tray->Tip(), QString("Orvex Agent"));
    // The engine goes on while hidden.
    QVERIFY(fx.E().IsProcessing());
    // Showing the window again leaves the icon in the tray; keypad Enter on the focused hide
    // button then hides the window again.
    w.ShowOnClick();
    QVERIFY(w.isVisible());
    QVERIFY(w.Tray->Shown());  // the icon stays
    w.Button4->setFocus();
    QTest::keyClick(w.Button4, Qt::Key_Enter);
    QVERIFY(!w.isVisible());
}

void MainWindowTest::withoutTrayWindowStays()
{
    // The offscreen platform has no tray, as a bare desktop would not.
    EngineFixture fx;
    TForm1 w(fx.E());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Without the override from showWithTray the tray is unavailable, so both Return and the hide
    // action leave the window up, and the status shows the no-tray text.
    QVERIFY(!w.Tray->Available());
    QTest::keyClick(w.ListBox1, Qt::Key_Return);
    QVERIFY(w.isVisible());
    QVERIFY(!w.TrayIconShown);
    QVERIFY(!w.Tray->Shown());
    QCOMPARE(w.StatusText->text(), TForm1::NoTrayText);
    w.ShowOnTrayClick->trigger();
    QVERIFY(w.isVisible());
}

void MainWindowTest::trayMouseAndMenu()
{
    EngineFixture fx;
    TForm1 w(fx.E());
    QVERIFY(showWithTray(w));
    // Calling ShowOnTrayClickClick hides the window, as the hide item would.
    w.ShowOnTrayClickClick();
    QVERIFY(!w.isVisible());

    // The tray's pop-up menu holds show and quit, with show as its default action.
    QCOMPARE(names(w.Tray->PopupMenu1), QStringList({"Zobrazit1", "Ukonit2"}));
    QCOMPARE(w.Tray->Zobrazit1->text(), QString("&Zobrazit"));
    QCOMPARE(w.Tray->Ukonit2->text(), QString("&Ukončit"));
    QCOMPARE(w.Tray->PopupMenu1->defaultAction(), w.Tray->Zobrazit1);

    w.Tray->Activated(QSystemTrayIcon::Trigger);  // a single click does nothing
    QVERIFY(!w.isVisible());
    QVERIFY(!w.Tray->PopupMenu1->isVisible());
    w.Tray->Activated(QSystemTrayIcon::Context);  // right button: the pop-up menu
    QVERIFY(w.Tray->PopupMenu1->isVisible());
    QVERIFY(!w.isVisible());
    w.Tray->PopupMenu1->close();
    // A double click shows the window; after it is hidden again, the menu's show item does the
    // same, and the icon stays in the tray.
    w.Tray->Activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(w.isVisible());
    w.ShowOnTrayClickClick();
    w.Tray->Zobrazit1->trigger();
    QVERIFY(w.isVisible());
    QVERIFY(w.Tray->Shown());
}

void MainWindowTest::trayQuitEndsProgram()
{
    EngineFixture fx;
    TForm1 w(fx.E());
    QSignalSpy closed(&w, &TForm1::Closed);
    QVERIFY(showWithTray(w));
    w.ShowOnTrayClickClick();
    QVERIFY(w.Tray->Shown());
    // Quitting from the tray emits Closed exactly once, clears TrayIconShown and stops the
    // engine's tick; RemoveTrayIcon then takes the icon out of the tray.
    w.Tray->Ukonit2->trigger();
    QCOMPARE(closed.count(), 1);
    QVERIFY(!w.TrayIconShown);
    QVERIFY(!fx.E().IsProcessing());  // the close handler stopped the tick
    w.RemoveTrayIcon();
    QVERIFY(!w.Tray->Shown());
}

void MainWindowTest::closeButtonEndsProgram()
{
    EngineFixture fx;
    TForm1 w(fx.E());
    QSignalSpy closed(&w, &TForm1::Closed);
    QVERIFY(showWithTray(w));
    // close() returning true means the close was accepted; the window emits Closed once, leaves no
    // tray icon and stops the engine, unlike hiding.
    QVERIFY(w.close());
    QCOMPARE(closed.count(), 1);
    QVERIFY(!w.isVisible());
    QVERIFY(!w.Tray->Shown());  // closing is not hiding
    QVERIFY(!fx.E().IsProcessing());
}

void MainWindowTest::stopAndResumeByTickState()
{
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    TForm1 w(e);
    QVERIFY(e.IsProcessing());
    // Each trigger toggles processing, and the caption switches between Obnovit and Zastavit.
    w.Zastavit1->trigger();
    QVERIFY(!e.IsProcessing());
    QCOMPARE(w.Zastavit1->text(), QString("&Obnovit"));
    w.Zastavit1->trigger();
    QVERIFY(e.IsProcessing());
    QCOMPARE(w.Zastavit1->text(), QString("&Zastavit"));
    // Stopped behind the item's back (the version check): the click goes by the tick.
    e.SetProcessing(false);
    QCOMPARE(w.Zastavit1->text(), QString("&Zastavit"));
    // With the caption still Zastavit but the engine stopped, this trigger resumes rather than
    // stops, and the caption stays Zastavit.
    w.Zastavit1->trigger();
    QVERIFY(e.IsProcessing());
    QCOMPARE(w.Zastavit1->text(), QString("&Zastavit"));
}

void MainWindowTest::layoutOnResize()
{
    EngineFixture fx;
    TForm1 w(fx.E());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The start size, a larger size and a smaller one.
    for (const QSize size : {QSize(493, 368), QSize(800, 600), QSize(300, 250)}) {
        w.resize(size);
        // QTRY_COMPARE keeps retrying, because the window system may apply the resize later.
        QTRY_COMPARE(w.size(), size);
        const int clientWidth = w.centralWidget()->width();
        const int clientHeight = w.height() - w.centralWidget()->y();  // below the menu bar
        // The list keeps 7 px on the left and 9 px on the right and leaves 70 px free at the
        // bottom. For example, a client width of 493 gives a list 477 wide starting at x 7.
        QCOMPARE(w.ListBox1->geometry(), QRect(7, 0, clientWidth - 16, clientHeight - 70));
        // The button is 79 px wide and sits 8 px from the right edge and 8 px below the list's
        // bottom. At a client width of 493 its x is 406.
        QCOMPARE(w.Button4->pos(), QPoint(clientWidth - 79 - 8, clientHeight - 70 + 8));
        // The status bar stays at the very bottom of the window at every size.
        QVERIFY(w.statusBar()->geometry().bottom() == w.rect().bottom());
    }
}

void MainWindowTest::aboutBox()
{
    EngineFixture fx;
    TForm1 w(fx.E());
    // The box is parented to the window and handed to it, so the About item shows this same
    // instance each time.
    TAboutBox about(&w);
    w.SetAboutBox(&about);
    QCOMPARE(about.windowTitle(), QString("O aplikaci"));
    QCOMPARE(about.size(), QSize(348, 227));
    QCOMPARE(about.Label3->text(), QString("Orvex Agent"));
    QCOMPARE(about.Version->text(), QString("1.75"));
    QCOMPARE(about.LabelInfo->width(), 185);
    QVERIFY(about.LabelInfo->text().isEmpty());
    QVERIFY(!(about.windowFlags() & Qt::WindowSystemMenuHint));

    ModalDriver driver;
    // ModalDriver runs this handler on the box while it is modal: a double click on Label2, then
    // the OK button. After the box has been shown and closed, the info label, empty before, holds
    // the build time stamp.
    driver.On<TAboutBox>([](TAboutBox* box) {
        QTest::mouseDClick(box->Label2, Qt::LeftButton);
        box->findChild<QPushButton*>("Button1")->click();
    });
    w.Oaplikaci1->trigger();
    QVERIFY(driver.Ran());
    // A three-letter month, a space-padded day, a four-digit year, a comma, then hh:mm:ss.
    const QRegularExpression stamp("^[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4},[0-9]{2}:[0-9]{2}:[0-9]{2}$");
    QVERIFY2(stamp.match(about.LabelInfo->text()).hasMatch(), qPrintable(about.LabelInfo->text()));
    QCOMPARE(about.LabelInfo->text(), BuildDateTime());
    // The box is kept, and so is its text, for the next time it is shown.
    ModalDriver again;
    QString kept;
    again.On<TAboutBox>([&kept](TAboutBox* box) {
        kept = box->LabelInfo->text();
        box->reject();
    });
    w.Oaplikaci1->trigger();
    QCOMPARE(kept, BuildDateTime());
}

void MainWindowTest::helpCommands()
{
    EngineFixture fx;
    TForm1 w(fx.E());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The contents command creates the viewer as a child of the window, opens the introduction
    // topic on the first tab and fills the contents list.
    w.Obsah1->trigger();
    auto* viewer = w.findChild<THelpViewer*>();
    QVERIFY(viewer);
    QVERIFY(viewer->isVisible());
    QCOMPARE(viewer->CurrentTopic(), QString("uvod.html"));
    QCOMPARE(viewer->Tabs()->currentIndex(), 0);
    QVERIFY(viewer->Browser()->toPlainText().contains("Orvex Agent"));
    QVERIFY(viewer->ContentsList()->count() >= 8);

    // The keyword command reuses that viewer and switches to the index tab with an empty search
    // field.
    w.Kontextovnpovda1->trigger();
    QCOMPARE(w.findChildren<THelpViewer*>().size(), 1);  // the same viewer
    QCOMPARE(viewer->Tabs()->currentIndex(), 1);
    QVERIFY(viewer->SearchEdit()->text().isEmpty());
    // Partial keys narrow the index; Enter opens the first match.
    const auto shown = [viewer](const QString& key) {
        int visible = 0;
        for (int i = 0; i < viewer->IndexList()->count(); ++i)
            if (!viewer->IndexList()->item(i)->isHidden()) {
                ++visible;
                if (!viewer->IndexList()->item(i)->text().startsWith(key, Qt::CaseInsensitive))
                    return -1;
            }
        return visible;
    };
    // Both setText and typed keys filter the index; each search here leaves one entry, and Return
    // opens its topic.
    viewer->SearchEdit()->setText("sériov");
    QCOMPARE(shown("sériov"), 1);
    QTest::keyClick(viewer->SearchEdit(), Qt::Key_Return);
    QCOMPARE(viewer->CurrentTopic(), QString("port.html"));
    viewer->SearchEdit()->clear();
    QTest::keyClicks(viewer->SearchEdit(), "heslo");
    QCOMPARE(shown("heslo"), 1);
    QTest::keyClick(viewer->SearchEdit(), Qt::Key_Return);
    QCOMPARE(viewer->CurrentTopic(), QString("mail602.html"));
    // A key that matches nothing hides every entry, and Return then leaves the current topic
    // unchanged.
    viewer->SearchEdit()->setText("xyz");
    QCOMPARE(shown("xyz"), 0);
    QTest::keyClick(viewer->SearchEdit(), Qt::Key_Return);  // nothing to open
    QCOMPARE(viewer->CurrentTopic(), QString("mail602.html"));

    // The help-on-help command opens the topic that describes the viewer itself.
    w.Jakpouvatnpovdu1->trigger();
    QCOMPARE(viewer->CurrentTopic(), QString("napoveda.html"));
    QVERIFY(viewer->Browser()->toPlainText().contains("Rejstřík"));

    // Links between topics resolve within the help.
    viewer->ShowContents();
    // Setting a relative URL on the browser updates CurrentTopic, as following a link would.
    viewer->Browser()->setSource(QUrl("log.html"));
    QCOMPARE(viewer->CurrentTopic(), QString("log.html"));
    QVERIFY(viewer->Browser()->toPlainText().contains("Příjmy prázdné"));
}

void MainWindowTest::helpContexts_data()
{
    // Each row holds a help context number, the topic's document title and phrases its text must
    // contain. The numbers 101 to 104 are the ones the settings items carry in menuItems_data.
    QTest::addColumn<int>("context");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("mentions");  // the settings the topic explains
    QTest::newRow("101") << 101 << "Nastavení Mail602"
                         << QStringList{"Cesta na základní konfigurační soubor", "Pracovní adresář", "Heslo", "20 znaků"};
    QTest::newRow("102") << 102 << "Nastavení výpisu logu"
                         << QStringList{"Příjmy dat", "Příjmy prázdné", "Výstupy dat z TCP/IP", "Výstupy lokálních dat"};
    QTest::newRow("103") << 103 << "Volba sériového portu" << QStringList{"COM 1", "Nevhodný COM", "COM3:19200,N,8,1"};
    QTest::newRow("104") << 104 << "Nastavení lokálních TRAPů"
                         << QStringList{"Typ adresy", "Mail602-lokální", "Chyba komunikace s ústřednou"};
}

void MainWindowTest::helpContexts()
{
    QFETCH(int, context);
    QFETCH(QString, title);
    QFETCH(QStringList, mentions);
    THelpViewer viewer;
    // A standalone viewer without a parent window checks how context numbers map to topics; an
    // unknown context such as 105 returns false.
    QVERIFY(viewer.ShowContext(context));
    QCOMPARE(viewer.Browser()->documentTitle(), title);
    for (const QString& m : mentions)
        QVERIFY2(viewer.Browser()->toPlainText().contains(m), qPrintable(m));
    QVERIFY(!viewer.ShowContext(105));
}

void MainWindowTest::f1InDialogOpensItsTopic()
{
    EngineFixture fx;
    TForm1 w(fx.E());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QString topic;
    bool usable = false;
    ModalDriver driver;
    // F1 on a control of the log settings dialog opens log.html in a viewer parented to the
    // dialog. The results are copied into captured variables because this handler runs inside the
    // dialog's modal loop.
    driver.On<TFSetPis>([&](TFSetPis* dialog) {
        QTest::keyClick(dialog->CheckBox1, Qt::Key_F1);
        // The dialog's own viewer: a window of the modal dialog is not blocked by it.
        auto* viewer = dialog->findChild<THelpViewer*>();
        if (viewer) {
            topic = viewer->CurrentTopic();
            usable = viewer->isVisible() && viewer->parentWidget() == dialog;
        }
        dialog->reject();
    });
    // The log item opens the dialog modally; Ran confirms that the handler actually ran.
    w.VpisuLogu1->trigger();
    QVERIFY(driver.Ran());
    QCOMPARE(topic, QString("log.html"));
    QVERIFY(usable);
}

void MainWindowTest::f1OnSettingsItemOpensItsTopic()
{
    EngineFixture fx;
    TForm1 w(fx.E());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The settings menu is popped up and an item is made active as if highlighted; F1 then opens
    // that item's topic and closes the menu.
    w.Nastaven1->popup(w.mapToGlobal(QPoint(40, 20)));
    QVERIFY(QTest::qWaitForWindowExposed(w.Nastaven1));
    w.Nastaven1->setActiveAction(w.Volbasriovhoportu1);
    QTest::keyClick(w.Nastaven1, Qt::Key_F1);
    auto* viewer = w.findChild<THelpViewer*>();
    QVERIFY(viewer);
    QCOMPARE(viewer->CurrentTopic(), QString("port.html"));
    QVERIFY(!w.Nastaven1->isVisible());
    // An item without a help context opens no topic of its own.
    w.Nastaven1->popup(w.mapToGlobal(QPoint(40, 20)));
    // The accounting item has help context 0, so F1 leaves the viewer on the port topic.
    w.Nastaven1->setActiveAction(w.tovn1);
    QTest::keyClick(w.Nastaven1, Qt::Key_F1);
    QCOMPARE(viewer->CurrentTopic(), QString("port.html"));
    w.Nastaven1->close();
}

// QTEST_MAIN creates the application object the widgets need; the included moc file provides the
// code for the Q_OBJECT class defined in this source file.
QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
