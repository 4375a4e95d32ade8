// The status server's certificate and private key ([Set] StatusCertificate, StatusKey):
// PEM files read once at start-up into a TLS server configuration.
#pragma once

#include <QSslConfiguration>
#include <QString>

namespace orvex {

enum class TTlsFile { None, Certificate, Key };

// Reads the certificate (with any chain certificates after it) and the unencrypted private
// key. On failure gives false, which file failed and why.
bool LoadStatusTls(const QString& certificatePath, const QString& keyPath, QSslConfiguration* tls, TTlsFile* failed,
                   QString* reason);

}  // namespace orvex
