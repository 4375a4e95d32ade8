#include "status/StatusTls.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

namespace orvex {

namespace {

bool readFile(const QString& path, QByteArray* data, QString* reason)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *reason = f.errorString();
        return false;
    }
    *data = f.readAll();
    return true;
}

}  // namespace

bool LoadStatusTls(const QString& certificatePath, const QString& keyPath, QSslConfiguration* tls, TTlsFile* failed,
                   QString* reason)
{
    *failed = TTlsFile::None;
    if (!QSslSocket::supportsSsl()) {
        *failed = TTlsFile::Certificate;
        *reason = QStringLiteral("knihovna TLS není k dispozici");
        return false;
    }
    QByteArray data;
    if (!readFile(certificatePath, &data, reason)) {
        *failed = TTlsFile::Certificate;
        return false;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(data, QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull()) {
        *failed = TTlsFile::Certificate;
        *reason = QStringLiteral("není to certifikát ve formátu PEM");
        return false;
    }
    if (!readFile(keyPath, &data, reason)) {
        *failed = TTlsFile::Key;
        return false;
    }
    QSslKey key;
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        key = QSslKey(data, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            break;
    }
    if (key.isNull()) {
        *failed = TTlsFile::Key;
        *reason = QStringLiteral("není to nešifrovaný soukromý klíč ve formátu PEM");
        return false;
    }
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setLocalCertificateChain(chain);
    c.setPrivateKey(key);
    c.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients prove themselves with a password
    c.setProtocol(QSsl::SecureProtocols);
    *tls = c;
    return true;
}

}  // namespace orvex
