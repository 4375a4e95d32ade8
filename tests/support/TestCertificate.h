// A self-signed certificate and its key for "localhost" and 127.0.0.1, made by the openssl
// program for each test run (nothing of it is kept in the sources).
#pragma once

#include <QSslCertificate>
#include <QString>

namespace orvex::test {

struct TestCertificate {
    QString CertificatePath;
    QString KeyPath;
    QSslCertificate Certificate;  // to trust it in a client
    // Writes cert.pem and key.pem into the directory; false with openssl's words otherwise.
    bool Make(const QString& directory, QString* error);
};

}  // namespace orvex::test
