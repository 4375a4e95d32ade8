/*
 * A dialog for the mail library's connection settings: the configuration file, the work directory,
 * the user and the password. The edits start from the TMailConnection it was given, cut to
 * TextLimit (PasswordLimit for the password). Two browse buttons fill the path edits from a file
 * chooser and a directory chooser. accept copies the edits back into Settings, cut to the same
 * limits, before the base class closes the dialog as accepted.
 */
#include "ui/SetM602Dialog.h"

#include "ui/HelpViewer.h"
#include "ui/SetDirDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace orvex {

namespace {

// The same limit is set on the edit and applied to the starting text, so the edit and accept agree
// on the length.
QLineEdit* edit(const char* name, const QString& text, int limit)
{
    auto* e = new QLineEdit;
    e->setObjectName(QLatin1String(name));
    e->setMaxLength(limit);
    e->setText(text.left(limit));
    return e;
}

}  // namespace

TFSetM602::TFSetM602(TMailConnection settings, QWidget* parent)
    : TSettingsDialog(parent, false, HelpMail602), Settings(settings)
{
    setObjectName(QStringLiteral("FSetM602"));
    setWindowTitle(QStringLiteral("Nastavení Mail602"));
    resize(336, 358);

    MaskEdit1 = edit("MaskEdit1", Settings.ConfigPath, TextLimit);
    MaskEdit2 = edit("MaskEdit2", Settings.WorkDir, TextLimit);
    MaskEdit3 = edit("MaskEdit3", Settings.User, TextLimit);
    MaskEdit4 = edit("MaskEdit4", Settings.Password, PasswordLimit);
    MaskEdit4->setEchoMode(QLineEdit::Password);
    MaskEdit4->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));  // '*' whatever the style
    BitBtn3 = new QPushButton(style()->standardIcon(QStyle::SP_FileIcon), QString());
    BitBtn3->setObjectName(QStringLiteral("BitBtn3"));
    BitBtn3->setToolTip(QStringLiteral("Vybrat soubor"));
    BitBtn4 = new QPushButton(style()->standardIcon(QStyle::SP_DirOpenIcon), QString());
    BitBtn4->setObjectName(QStringLiteral("BitBtn4"));
    BitBtn4->setToolTip(QStringLiteral("Vybrat adresář"));
    // With auto-default off, Enter in an edit goes to the OK button and does not open a chooser.
    for (QPushButton* b : {BitBtn3, BitBtn4})
        b->setAutoDefault(false);
    connect(BitBtn3, &QPushButton::clicked, this, &TFSetM602::BitBtn3Click);
    connect(BitBtn4, &QPushButton::clicked, this, &TFSetM602::BitBtn4Click);

    auto* paths = new QGridLayout;
    auto* configLabel = new QLabel(QStringLiteral("Cesta na základní konfigurační soubor:"));
    configLabel->setBuddy(MaskEdit1);
    auto* workLabel = new QLabel(QStringLiteral("Pracovní adresář"));
    workLabel->setBuddy(MaskEdit2);
    // Each label spans both columns above its edit and browse button; row 2 stays empty as a
    // 10-pixel gap.
    paths->addWidget(configLabel, 0, 0, 1, 2);
    paths->addWidget(MaskEdit1, 1, 0);
    paths->addWidget(BitBtn3, 1, 1);
    paths->setRowMinimumHeight(2, 10);
    paths->addWidget(workLabel, 3, 0, 1, 2);
    paths->addWidget(MaskEdit2, 4, 0);
    paths->addWidget(BitBtn4, 4, 1);

    auto* user = new QGroupBox(QStringLiteral("Uživatel"));
    auto* userGrid = new QGridLayout(user);
    auto* nameLabel = new QLabel(QStringLiteral("Jméno:"));
    nameLabel->setBuddy(MaskEdit3);
    auto* passwordLabel = new QLabel(QStringLiteral("Heslo:"));
    passwordLabel->setBuddy(MaskEdit4);
    userGrid->addWidget(nameLabel, 0, 0);
    userGrid->addWidget(MaskEdit3, 0, 1);
    userGrid->addWidget(passwordLabel, 1, 0);
    userGrid->addWidget(MaskEdit4, 1, 1);

    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
    // MakeButtons fills in ok and cancel, so their object names can only be set after this call.
    QWidget* buttons = MakeButtons(ok, cancel, QStringLiteral("Zrušit"));
    ok->setObjectName(QStringLiteral("BitBtn2"));
    cancel->setObjectName(QStringLiteral("BitBtn1"));

    // The tab order goes from each path edit to its browse button, then on to the user fields.
    setTabOrder(MaskEdit1, BitBtn3);
    setTabOrder(BitBtn3, MaskEdit2);
    setTabOrder(MaskEdit2, BitBtn4);
    setTabOrder(BitBtn4, MaskEdit3);
    setTabOrder(MaskEdit3, MaskEdit4);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(paths);
    layout->addSpacing(12);
    layout->addWidget(user);
    layout->addStretch();
    layout->addWidget(buttons);
}

namespace {

// The nearest directory that exists, walking up from dir; the current directory when none does.
QString existingDirectory(const QString& dir)
{
    QString d = QDir::cleanPath(QDir(dir).absolutePath());
    // Walks up one level at a time. When cleaning "/.." no longer changes the path, the root is
    // reached without finding a directory, and the current directory is used instead.
    while (!QFileInfo(d).isDir()) {
        const QString up = QDir::cleanPath(d + QStringLiteral("/.."));
        if (up == d)
            return QDir::currentPath();
        d = up;
    }
    return d;
}

}  // namespace

// The library reads a file: the chooser picks one, opening where the current one is, with
// that file selected.
void TFSetM602::BitBtn3Click()
{
    QFileDialog OpenDialog1(this, QStringLiteral("Konfigurační soubor Mail602"));
    OpenDialog1.setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1.setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1.setFileMode(QFileDialog::ExistingFile);
    // Native separators are turned into '/' so QFileInfo and QDir compare paths the same way.
    const QString current = QDir::fromNativeSeparators(MaskEdit1->text().trimmed());
    const QFileInfo file(current);
    if (current.isEmpty()) {
        OpenDialog1.setDirectory(QDir::currentPath());
    } else if (file.isDir()) {
        OpenDialog1.setDirectory(file.absoluteFilePath());
    } else {
        OpenDialog1.setDirectory(existingDirectory(file.absolutePath()));
        // The file is preselected only when the chooser opened in the file's own directory, not in
        // an ancestor it fell back to.
        if (QDir::cleanPath(file.absolutePath()) == QDir::cleanPath(OpenDialog1.directory().absolutePath()))
            OpenDialog1.selectFile(file.fileName());
    }
    if (OpenDialog1.exec() == QDialog::Accepted && !OpenDialog1.selectedFiles().isEmpty())
        MaskEdit1->setText(QDir::toNativeSeparators(OpenDialog1.selectedFiles().constFirst()).left(TextLimit));
}

void TFSetM602::BitBtn4Click()
{
    QString path = MaskEdit2->text();
    TFSetDir chooser(path, this);
    chooser.exec();
    // The edit is set from path after the chooser closes, whatever its result; path can only
    // change through TFSetDir.
    MaskEdit2->setText(path.left(TextLimit));
}

void TFSetM602::accept()
{
    // The edits are cut to their limits again before the base class closes the dialog as accepted.
    Settings.ConfigPath = MaskEdit1->text().left(TextLimit);
    Settings.WorkDir = MaskEdit2->text().left(TextLimit);
    Settings.User = MaskEdit3->text().left(TextLimit);
    Settings.Password = MaskEdit4->text().left(PasswordLimit);
    TSettingsDialog::accept();
}

}  // namespace orvex
