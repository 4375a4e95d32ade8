/*
 * Turns the status server's PEM certificate and private key into a Qt TLS server configuration.
 * LoadStatusTls reads both files and lets Qt parse the certificate chain. checkKey then uses
 * libcrypto to check the key's type and that it matches the certificate, before Qt builds its own
 * key object. Each failure reports which file is at fault and a reason. The configuration needs
 * TLS 1.2 or later and offers only the suites IsOfferedCipher accepts.
 */
#include "status/StatusTls.h"

#include <QFile>
#include <QSslCipher>
#include <QSslKey>
#include <QSslSocket>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace orvex {

namespace {

// On failure the reason is QFile's error text and data is left as it was.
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

// One deleter with one overload per type, so OpenSslPtr frees each object with its matching
// OpenSSL free function.
struct OpenSslFree {
    void operator()(BIO* b) const { BIO_free(b); }
    void operator()(X509* x) const { X509_free(x); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
template <typename T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

// The memory BIO reads the array's buffer in place, so the array must outlive the BIO.
OpenSslPtr<BIO> memoryOf(const QByteArray& data) { return OpenSslPtr<BIO>(BIO_new_mem_buf(data.constData(), static_cast<int>(data.size()))); }

// A key locked with a passphrase is not opened: no passphrase is asked for.
int noPassphrase(char*, int, int, void*) { return 0; }

// Gives readable names for key types used in the "unsupported" message; other types fall back to
// OpenSSL's short name.
QString keyTypeName(int id)
{
    switch (id) {
    case EVP_PKEY_ED25519: return QStringLiteral("Ed25519");
    case EVP_PKEY_ED448: return QStringLiteral("Ed448");
    case EVP_PKEY_DSA: return QStringLiteral("DSA");
    case EVP_PKEY_DH: return QStringLiteral("DH");
    default: return QString::fromLatin1(OBJ_nid2sn(id));
    }
}

// The private key as libcrypto reads it, of a type the TLS layer can serve (RSA, EC), and
// the certificate's; false with the reason.
bool checkKey(const QByteArray& certificatePem, const QString& certificatePath, const QByteArray& keyPem, QString* reason)
{
    auto keyIn = memoryOf(keyPem);
    OpenSslPtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, noPassphrase, nullptr));
    if (!key) {
        *reason = QStringLiteral("není to nešifrovaný soukromý klíč ve formátu PEM");
        return false;
    }
    const int type = EVP_PKEY_get_base_id(key.get());
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) {
        *reason = QStringLiteral("klíč typu %1 stavový server nepodporuje (jen RSA a EC)").arg(keyTypeName(type));
        return false;
    }
    auto certificateIn = memoryOf(certificatePem);
    OpenSslPtr<X509> certificate(PEM_read_bio_X509(certificateIn.get(), nullptr, noPassphrase, nullptr));
    // Only the first certificate in the PEM is read, so the key is matched against the leaf. A
    // certificate that cannot be read is reported the same way as a mismatch.
    if (!certificate || X509_check_private_key(certificate.get(), key.get()) != 1) {
        *reason = QStringLiteral("klíč nepatří k certifikátu %1 ([Set] StatusCertificate)").arg(certificatePath);
        return false;
    }
    return true;
}

QList<QSslCipher> offeredCiphers()
{
    QList<QSslCipher> offered;
    for (const QSslCipher& c : QSslConfiguration::supportedCiphers())
        if (IsOfferedCipher(c.name()))
            offered << c;
    return offered;
}

}  // namespace

bool IsOfferedCipher(const QString& name)
{
    // TLS 1.3 suites ("TLS_AES_128_GCM_SHA256") all have both.
    if (name.startsWith(QLatin1String("TLS_")))
        return true;
    // For example, "ECDHE-RSA-AES128-GCM-SHA256" and "ECDHE-ECDSA-CHACHA20-POLY1305" pass, but
    // "DHE-RSA-AES128-GCM-SHA256" (no ECDHE) and "ECDHE-RSA-AES128-SHA" (no AEAD) do not.
    return name.startsWith(QLatin1String("ECDHE-"))
           && (name.contains(QLatin1String("-GCM-")) || name.endsWith(QLatin1String("-CHACHA20-POLY1305")));
}

QString CertificateDateProblem(const QSslCertificate& certificate, const QDateTime& now)
{
    const QDateTime from = certificate.effectiveDate(), until = certificate.expiryDate();
    const QString dates = QStringLiteral("platný od %1 do %2").arg(from.toUTC().toString(Qt::ISODate), until.toUTC().toString(Qt::ISODate));
    // The comparisons are strict, so a certificate is still valid at exactly its start or expiry
    // instant.
    if (now < from)
        return QStringLiteral("certifikát ještě neplatí (%1)").arg(dates);
    if (now > until)
        return QStringLiteral("certifikátu skončila platnost (%1)").arg(dates);
    return QString();
}

bool LoadStatusTls(const QString& certificatePath, const QString& keyPath, QSslConfiguration* tls, TTlsFile* failed,
                   QString* reason)
{
    *failed = TTlsFile::None;
    // A missing TLS library is blamed on the certificate.
    if (!QSslSocket::supportsSsl()) {
        *failed = TTlsFile::Certificate;
        *reason = QStringLiteral("knihovna TLS není k dispozici");
        return false;
    }
    QByteArray certificateData;
    if (!readFile(certificatePath, &certificateData, reason)) {
        *failed = TTlsFile::Certificate;
        return false;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificateData, QSsl::Pem);
    // fromData keeps the PEM order: the first certificate is the server's own, and the rest are
    // sent as its chain.
    if (chain.isEmpty() || chain.first().isNull()) {
        *failed = TTlsFile::Certificate;
        *reason = QStringLiteral("není to certifikát ve formátu PEM");
        return false;
    }
    QByteArray data;
    if (!readFile(keyPath, &data, reason)) {
        *failed = TTlsFile::Key;
        return false;
    }
    // libcrypto checks the key before Qt parses it, so a wrong type or a mismatch gets its own
    // reason instead of a generic parse failure.
    if (!checkKey(certificateData, certificatePath, data, reason)) {
        *failed = TTlsFile::Key;
        return false;
    }
    QSslKey key;
    // QSslKey needs the algorithm up front, so RSA is tried, then EC; these are the only two types
    // checkKey lets through.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec}) {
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
    c.setProtocol(QSsl::TlsV1_2OrLater);
    c.setCiphers(offeredCiphers());
    *tls = c;
    return true;
}

}  // namespace orvex
