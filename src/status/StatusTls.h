// The status server's certificate and private key ([Set] StatusCertificate, StatusKey):
// PEM files read into a TLS server configuration, at start-up or whenever the settings are
// applied again. The configuration offers TLS 1.2 only with forward secrecy and
// authenticated encryption (ECDHE with GCM or ChaCha20-Poly1305), and TLS 1.3 as it is.
#pragma once

#include <QDateTime>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

namespace orvex {

enum class TTlsFile { None, Certificate, Key };

// Reads the certificate (with any chain certificates after it) and the unencrypted RSA or
// EC private key, and checks that the key is the certificate's. On failure gives false,
// which file failed and why (a key of another certificate names both files).
bool LoadStatusTls(const QString& certificatePath, const QString& keyPath, QSslConfiguration* tls, TTlsFile* failed,
                   QString* reason);

// What is wrong with the certificate's dates at `now`: not valid yet or expired, with its
// dates; empty when it is valid. Such a certificate is still served (clients decide).
QString CertificateDateProblem(const QSslCertificate& certificate, const QDateTime& now);

// Whether a cipher suite (by its OpenSSL name) is one the status server offers.
bool IsOfferedCipher(const QString& name);

}  // namespace orvex
