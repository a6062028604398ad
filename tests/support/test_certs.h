#pragma once
// Certificates for TLS tests, made with the openssl program in a temporary folder: a test CA
// and what it issues (for given names and dates), and self-signed ones.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class TestCertificates {
public:
    struct Pair {
        QString cert; // PEM
        QString key;  // PEM, unencrypted
        bool valid() const { return !cert.isEmpty(); }
    };

    // Makes the CA; isValid() tells whether openssl did.
    TestCertificates();
    bool isValid() const { return !m_caCert.isEmpty(); }
    QString caFile() const { return m_caCert; }
    QString error() const { return m_error; }

    // A certificate of the CA for the DNS names (the first also its common name), valid from
    // notBefore to notAfter (YYYYMMDDHHMMSSZ; empty: from yesterday for 30 days).
    Pair issue(const QString& tag, const QStringList& names, const QString& notBefore = {},
               const QString& notAfter = {});
    // A self-signed certificate for the names, valid for 30 days.
    Pair selfSigned(const QString& tag, const QStringList& names);
    // The SHA-256 fingerprint openssl gives for the certificate, lower-case hex.
    QString fingerprint(const QString& certFile);

private:
    bool run(const QStringList& arguments);
    QString path(const QString& name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
    QString m_caCert;
    QString m_caKey;
    QString m_error;
    int m_serial = 1;
};
