/*
 * Generates the certificate by running openssl req with a fresh P-256 key, an unencrypted key
 * file, two days of validity and names for localhost and 127.0.0.1. It then loads the written PEM
 * back as a QSslCertificate.
 */
#include "TestCertificate.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace orvex::test {

bool TestCertificate::Make(const QString& directory, QString* error)
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    // Every failure path writes a reason into *error and returns false, so error must not be null.
    if (openssl.isEmpty()) {
        *error = QStringLiteral("openssl is missing: scripts/deps.sh installs it");
        return false;
    }
    CertificatePath = QDir(directory).filePath(QStringLiteral("cert.pem"));
    KeyPath = QDir(directory).filePath(QStringLiteral("key.pem"));
    QProcess p;
    // Merged channels put openssl's messages and errors into one stream, which becomes the error
    // text on failure.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      KeyPath, "-out", CertificatePath, "-days", "2", "-subj", "/CN=localhost", "-addext",
                      "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    // Waits up to 30 s; both a timeout and a non-zero exit code count as failure.
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        *error = QString::fromUtf8(p.readAll()) + p.errorString();
        return false;
    }
    QFile f(CertificatePath);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = f.errorString();
        return false;
    }
    // A file that does not parse as a certificate gives a null QSslCertificate, which is reported
    // as a failure.
    Certificate = QSslCertificate(f.readAll(), QSsl::Pem);
    if (Certificate.isNull()) {
        *error = QStringLiteral("openssl wrote no certificate");
        return false;
    }
    return true;
}

}  // namespace orvex::test
