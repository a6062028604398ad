/*
 * Makes throw-away certificates for TLS tests by running the openssl command-line tool. The
 * constructor creates a CA, issue() signs server certificates with it, selfSigned() makes ones
 * outside it, and fingerprint() reads the digest of a finished file. File names are built from the
 * caller's tag, so using a tag again overwrites the earlier files. When an openssl run fails,
 * run() keeps the command and its error output in m_error, and the issuing methods return an empty
 * Pair.
 */
#include "test_certs.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>

namespace {

QString altNames(const QStringList& names) {
    QStringList entries;
    for (const QString& n : names)
        entries << (n.contains(QLatin1Char(':')) || n.front().isDigit() ? QStringLiteral("IP:")
                                                                        : QStringLiteral("DNS:")) +
                       n;
    return QStringLiteral("subjectAltName=") + entries.join(QLatin1Char(','));
}

} // namespace

TestCertificates::TestCertificates() {
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    const QString cert = path(QStringLiteral("ca.pem"));
    const QString key = path(QStringLiteral("ca.key"));
    // -nodes leaves the key unencrypted, so openssl asks for no passphrase. The CA paths are
    // stored after success alone.
    if (run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
             QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), key,
             QStringLiteral("-out"), cert, QStringLiteral("-subj"),
             QStringLiteral("/CN=corvane test CA"), QStringLiteral("-days"), QStringLiteral("30"),
             QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
             QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")})) {
        m_caCert = cert;
        m_caKey = key;
    }
}

bool TestCertificates::run(const QStringList& arguments) {
    QProcess p;
    p.setWorkingDirectory(m_dir.path());
    p.start(QStringLiteral("openssl"), arguments);
    // waitForFinished() is also false when openssl could not be started. The exit status is tested
    // before the code because the code means nothing after a crash.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1: %2")
                      .arg(arguments.join(QLatin1Char(' ')),
                           QString::fromLocal8Bit(p.readAllStandardError()));
        return false;
    }
    return true;
}

// Creates a key and a signing request, then lets the CA sign it with "openssl ca". The first name
// becomes the common name and the full list goes into subjectAltName. Empty dates select a default
// validity; others are passed to openssl as they are.
TestCertificates::Pair TestCertificates::issue(const QString& tag, const QStringList& names,
                                               const QString& notBefore, const QString& notAfter) {
    const QString key = path(tag + QStringLiteral(".key"));
    const QString csr = path(tag + QStringLiteral(".csr"));
    const QString cert = path(tag + QStringLiteral(".pem"));
    const QString ext = path(tag + QStringLiteral(".ext"));
    {
        QFile f(ext);
        if (!f.open(QIODevice::WriteOnly))
            return {};
        f.write((altNames(names) + QStringLiteral("\nbasicConstraints=CA:FALSE\n")).toUtf8());
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The closing Z declares the time as UTC, which is why now is taken in UTC.
    const auto stamp = [](const QDateTime& t) {
        return t.toString(QStringLiteral("yyyyMMddHHmmss")) + QLatin1Char('Z');
    };
    if (!run({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
              QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), csr,
              QStringLiteral("-subj"), QStringLiteral("/CN=") + names.value(0)}))
        return {};
    // x509 takes no dates of its own choosing in this openssl: the CA's config would; the
    // expired case needs them, so "ca" is used with a throw-away database.
    const QString db = path(tag + QStringLiteral(".db"));
    const QString serialFile = path(tag + QStringLiteral(".serial"));
    {
        QFile f(serialFile);
        if (!f.open(QIODevice::WriteOnly))
            return {};
        // Four hex digits with leading zeros, so 10 is written as 000a; openssl wants an even
        // number of digits. The counter moves on even if a later step fails, so a serial isn't
        // handed out twice.
        f.write(QStringLiteral("%1\n").arg(m_serial++, 4, 16, QLatin1Char('0')).toLatin1());
    }
    const QString conf = path(tag + QStringLiteral(".cnf"));
    {
        // Opening for writing creates the empty database that "openssl ca" expects to find, and
        // truncates one left by an earlier call with the same tag.
        QFile(db).open(QIODevice::WriteOnly);
        QFile f(conf);
        if (!f.open(QIODevice::WriteOnly))
            return {};
        // Arguments match placeholders by number, not by position: %4, the serial file, stands
        // before %3, the alternative names. Those names have to be in the ext section because the
        // signing request carries none.
        f.write(QStringLiteral("[ca]\ndefault_ca=c\n[c]\ndatabase=%1\nnew_certs_dir=%2\n"
                               "default_md=sha256\npolicy=p\nunique_subject=no\nserial=%4\n"
                               "[p]\ncommonName=supplied\n[ext]\n%3\nbasicConstraints=CA:FALSE\n")
                    .arg(db, m_dir.path(), altNames(names), serialFile)
                    .toUtf8());
    }
    // -batch suppresses the confirmation questions, which nothing here would answer. By default
    // the certificate is valid from one day ago, so a clock slightly behind still accepts it,
    // until 30 days ahead.
    if (!run({QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-config"), conf,
              QStringLiteral("-cert"), m_caCert, QStringLiteral("-keyfile"), m_caKey,
              QStringLiteral("-in"), csr, QStringLiteral("-out"), cert, QStringLiteral("-notext"),
              QStringLiteral("-extensions"), QStringLiteral("ext"), QStringLiteral("-startdate"),
              notBefore.isEmpty() ? stamp(now.addDays(-1)) : notBefore, QStringLiteral("-enddate"),
              notAfter.isEmpty() ? stamp(now.addDays(30)) : notAfter}))
        return {};
    // On Unix this is mode 0644, whatever mode openssl gave the key file.
    QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther |
                                   QFile::ReadGroup);
    return {cert, key};
}

// The new key signs its own certificate in a single openssl call, with no request, serial file or
// database. The CA isn't involved, so a peer that trusts just the CA rejects the result.
TestCertificates::Pair TestCertificates::selfSigned(const QString& tag, const QStringList& names) {
    const QString key = path(tag + QStringLiteral(".key"));
    const QString cert = path(tag + QStringLiteral(".pem"));
    if (!run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
              QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), key,
              QStringLiteral("-out"), cert, QStringLiteral("-subj"),
              QStringLiteral("/CN=") + names.value(0), QStringLiteral("-days"),
              QStringLiteral("30"), QStringLiteral("-addext"), altNames(names)}))
        return {};
    QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther |
                                   QFile::ReadGroup);
    return {cert, key};
}

// Returns the SHA-256 digest as 64 lowercase hex digits without colons. It starts openssl itself
// instead of through run(), so m_error stays as it was.
QString TestCertificates::fingerprint(const QString& certFile) {
    QProcess p;
    p.start(QStringLiteral("openssl"),
            {QStringLiteral("x509"), QStringLiteral("-in"), certFile, QStringLiteral("-noout"),
             QStringLiteral("-fingerprint"), QStringLiteral("-sha256")});
    if (!p.waitForFinished(30000))
        return {};
    // "sha256 Fingerprint=AB:CD:..."
    QString text = QString::fromLatin1(p.readAllStandardOutput()).trimmed();
    // "sha256 Fingerprint=AB:CD" becomes "AB:CD" here and "abcd" below. If openssl printed
    // nothing, indexOf() gives -1, mid(0) keeps the empty text, and the result is empty.
    text = text.mid(text.indexOf(QLatin1Char('=')) + 1);
    return text.remove(QLatin1Char(':')).toLower();
}
