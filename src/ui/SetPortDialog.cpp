/*
 * Lets the user pick the serial port for the exchange line and maps that choice back onto the port
 * string. The menu passes in the COM index from PortIndexOf and the device from PortDeviceOf. The
 * dialog writes the chosen index and device back through the references it was given, and
 * PortSettingsAfterChoice then rebuilds the string while keeping its line settings. The combo box
 * lists COM 1..4 first, without item data, so a position below ComItems is the COM index; system
 * ports and written-in devices follow, with their path as item data.
 */
#include "ui/SetPortDialog.h"

#include "link/CommPack.h"
#include "link/PortAddress.h"
#include "ui/HelpViewer.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSerialPortInfo>

namespace orvex {

namespace {

bool namesComPort(const QString& portSettings) { return portSettings.startsWith(QLatin1String("COM"), Qt::CaseInsensitive); }

}  // namespace

uint8_t PortIndexOf(const QString& portSettings)
{
    // There is no bounds check, so at(3) needs four characters. A '2' gives 1, and a '0' gives -1,
    // which the cast turns into 255.
    return static_cast<uint8_t>(portSettings.at(3).unicode() - u'1');
}

QString PortDeviceOf(const QString& portSettings)
{
    const std::optional<PortAddress> a = ParsePortAddress(portSettings);
    return a ? a->Target : portSettings;
}

QString PortSettingsAfterChoice(const QString& portSettings, uint8_t index, const QString& device)
{
    const std::optional<PortAddress> a = ParsePortAddress(portSettings);
    // Whatever device the result names, these settings follow it with their colon put back, or
    // nothing is added if the string had none.
    const QString lineSettings = a && a->HasSettings ? QLatin1Char(':') + a->Settings : QString();
    if (!device.isEmpty())
        return device + lineSettings;
    if (namesComPort(portSettings) && portSettings.size() >= 4) {
        QString out = portSettings;
        // Only the digit changes, so "COM2:19200,N,8,1" with index 0 becomes "COM1:19200,N,8,1".
        // Index 255 wraps to 0 and writes '0'.
        out[3] = QChar(static_cast<char16_t>(static_cast<uint8_t>(index + 1) + u'0'));
        return out;
    }
    if (index < TFSetPort::ComItems)
        return QStringLiteral("COM") + QString::number(index + 1) + lineSettings;
    return portSettings;
}

TFSetPort::TFSetPort(uint8_t& index, QString& device, const QString& currentDevice, QWidget* parent)
    : TSettingsDialog(parent, false, HelpPort), Index(index), Device(device)
{
    setObjectName(QStringLiteral("FSetPort"));
    setWindowTitle(QStringLiteral("Serial port selection"));
    resize(314, 201);

    ComboBox1 = new QComboBox;
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    // A device path or a serial device server (tcp://HOST:PORT, rfc2217://HOST:PORT) may be
    // written in by hand.
    ComboBox1->setEditable(true);
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    QStringList comDevices;
    // The system names of COM1..COM4 are collected so that the scan below does not list those
    // ports a second time.
    for (int n = 1; n <= ComItems; ++n) {
        ComboBox1->addItem(QStringLiteral("COM %1").arg(n));
        comDevices << SystemDeviceName(QStringLiteral("COM%1").arg(n));
    }
    // The ports the system has, beyond COM1..COM4: USB adapters and the like.
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        const QString location = info.systemLocation();
        if (comDevices.contains(location) || ComboBox1->findData(location) >= 0)
            continue;
        const QString text = info.description().isEmpty() ? location : location + QStringLiteral(" (") + info.description() + QLatin1Char(')');
        ComboBox1->addItem(text, location);
    }
    // A device path or server written in earlier stays selectable even when the system does not
    // report it.
    if (!currentDevice.isEmpty() && !namesComPort(currentDevice) && ComboBox1->findData(currentDevice) < 0
        && ComboBox1->findData(SystemDeviceName(currentDevice)) < 0)
        ComboBox1->addItem(currentDevice, currentDevice);

    // A COM string selects its index item, or nothing when the index is 4 or more. Any other
    // device is looked up by its item data, first as given and then by its system name, and stays
    // unselected when not found.
    if (Index < ComItems && namesComPort(currentDevice))
        ComboBox1->setCurrentIndex(Index);
    else if (!namesComPort(currentDevice)) {
        int i = ComboBox1->findData(currentDevice);
        if (i < 0)
            i = ComboBox1->findData(SystemDeviceName(currentDevice));
        ComboBox1->setCurrentIndex(i);
    } else
        ComboBox1->setCurrentIndex(-1);

    auto* label = new QLabel(QStringLiteral("&Port:"));
    label->setBuddy(ComboBox1);
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
    QWidget* buttons = MakeButtons(ok, cancel, QStringLiteral("Cancel"));
    ok->setObjectName(QStringLiteral("BitBtn1"));
    cancel->setObjectName(QStringLiteral("BitBtn2"));

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(24, 24, 24, 16);
    grid->addWidget(label, 0, 0);
    grid->addWidget(ComboBox1, 0, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(1, 1);
    grid->addWidget(buttons, 2, 0, 1, 2);
}

void TFSetPort::accept()
{
    const QString written = ComboBox1->currentText().trimmed();
    // Text that matches no item's caption is taken as a device written in by hand; otherwise the
    // current item decides.
    const int i = written.isEmpty() || ComboBox1->findText(written) < 0 ? -1 : ComboBox1->currentIndex();
    if (i < 0 && !written.isEmpty()) {
        Index = 255;
        Device = written;
        TSettingsDialog::accept();
        return;
    }
    if (i >= 0 && i < ComItems) {
        Index = static_cast<uint8_t>(i);
        Device.clear();
    } else {
        Index = 255;
        // When the text is empty, i is -1, so Device is left empty and Index is 255.
        Device = i < 0 ? QString() : ComboBox1->itemData(i).toString();
    }
    TSettingsDialog::accept();
}

}  // namespace orvex
