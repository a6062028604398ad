// End to end: the real program run with --headless, watching a local ngircd network or a
// scripted server, and the ways a start can fail.

#include "support/loopback.h"
#include "support/ngircd_network.h"
#include "support/program_environment.h"
#include "support/scripted_irc_server.h"
#include "support/test_certs.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 3:30 west of UTC: a time written in UTC, or an offset with a lost sign or lost minutes,
// cannot pass for local time.
const QString kZone = "XYZ+03:30";
constexpr int kOffsetSeconds = -(3 * 3600 + 30 * 60);

const QString kSplit = "Split found : ";

// A store that names another server and every name, so that LoadSettings has nothing to
// fill in and any write comes from the command line's values; no notification reaches the
// desktop of whoever runs the tests.
const QByteArray kStore = "REGEDIT4\n"
                          "\n"
                          "[HKEY_CURRENT_USER\\Software\\Corvane]\n"
                          "\"Server\"=\"a..b\"\n"
                          "\"RealName\"=\"Stored\"\n"
                          "\"UserName\"=\"stored\"\n"
                          "\"NickName\"=\"Stored\"\n"
                          "\"Port\"=dword:00000001\n"
                          "\"Notify\"=dword:00000000\n"
                          "\"TLS\"=dword:00000000\n";

// One output line: "<time> <text>", or a JSON object with these members.
struct Record {
    QString time;
    QString kind; // JSON only
    QString text;
    QString server; // JSON split lines only
};

std::optional<Record> parseLine(const QByteArray& line, bool json) {
    if (!json) {
        static const QRegularExpression form("^(\\S+) (.*)$");
        const QRegularExpressionMatch m = form.match(QString::fromUtf8(line));
        if (!m.hasMatch())
            return std::nullopt;
        return Record{m.captured(1), {}, m.captured(2), {}};
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    if (!o.value("time").isString() || !o.value("kind").isString() || !o.value("text").isString())
        return std::nullopt;
    return Record{o.value("time").toString(), o.value("kind").toString(),
                  o.value("text").toString(), o.value("server").toString()};
}

// Empty when time is ISO 8601 local time of about now with the zone's offset spelled out.
QString timeProblem(const QString& time) {
    static const QRegularExpression form(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$");
    if (!form.match(time).hasMatch())
        return "not ISO 8601 with an offset: " + time;
    const QDateTime t = QDateTime::fromString(time, Qt::ISODate);
    if (!t.isValid())
        return "rejected by QDateTime: " + time;
    if (t.offsetFromUtc() != kOffsetSeconds)
        return "not the local offset -03:30: " + time;
    // Generous: it only tells local time from UTC.
    if (qAbs(t.secsTo(QDateTime::currentDateTimeUtc())) > 3600)
        return "not the time of the run: " + time;
    return {};
}

// Whether pid is still a hook of ours, turned into "sleep 1000" (a zombie has no command line).
bool isSleepingHook(qint64 pid) {
    QFile cmdline(QString("/proc/%1/cmdline").arg(pid));
    return cmdline.open(QIODevice::ReadOnly) &&
           cmdline.readAll().split('\0') == QList<QByteArray>{"sleep", "1000", ""};
}

// One run of the program with no display, its own config folder and time zone.
class Program {
public:
    Program() {
        QProcessEnvironment env = ProgramEnvironment(m_config.path(), m_config.filePath("data"));
        env.insert("TZ", kZone);
        m_process.setProcessEnvironment(env);
        m_process.setProgram(CORVANE_BINARY);
    }
    ~Program() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        // A hook left by a failed check goes too, by its PID.
        QFile pids(m_config.filePath("hook pids"));
        if (pids.open(QIODevice::ReadOnly)) {
            for (const QByteArray& pid : pids.readAll().split('\n')) {
                if (isSleepingHook(pid.toLongLong()))
                    ::kill(pid.toInt(), SIGKILL);
            }
        }
    }

    QString dir() const { return m_config.path(); }
    QString storeFile() const { return m_config.filePath("corvane/registry.reg"); }
    bool writeStore(const QByteArray& text) const {
        const QString folder = m_config.filePath("corvane");
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0)
            return false;
        return replaceStore(text);
    }
    bool replaceStore(const QByteArray& text) const {
        QFile file(storeFile());
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() &&
               file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    QByteArray store() const {
        QFile file(storeFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Standard output into fd (dup'ed in the child) instead of the test's own pipe.
    void stdoutTo(int fd) {
        m_process.setChildProcessModifier([fd] { ::dup2(fd, 1); });
    }
    bool start(const QStringList& arguments) {
        m_process.setArguments(arguments);
        m_process.start();
        return m_process.waitForStarted(10000);
    }
    bool finish(int timeoutMs = 15000) { return m_process.waitForFinished(timeoutMs); }
    QProcess& process() { return m_process; }

    QByteArray out() {
        m_out += m_process.readAllStandardOutput();
        return m_out;
    }
    QByteArray err() {
        m_err += m_process.readAllStandardError();
        return m_err;
    }
    // Complete lines only: one still being written is not looked at yet.
    static QList<QByteArray> lines(const QByteArray& bytes) {
        QList<QByteArray> all = bytes.split('\n');
        all.removeLast();
        return all;
    }

private:
    QTemporaryDir m_config;
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

quint16 refusedPort() {
    ScriptedIrcServer gone;
    return gone.port();
}

} // namespace

class tst_HeadlessEndToEnd : public QObject {
    Q_OBJECT

    bool json = false;

    QList<Record> records(const QByteArray& bytes) const {
        QList<Record> out;
        for (const QByteArray& line : Program::lines(bytes)) {
            if (const auto r = parseLine(line, json))
                out << *r;
        }
        return out;
    }
    QStringList splitServers(Program& p) const {
        QStringList out;
        for (const Record& r : records(p.out())) {
            if (r.text.startsWith(kSplit))
                out << r.text.mid(kSplit.size());
        }
        return out;
    }
    bool sawPong(Program& p) const {
        for (const Record& r : records(p.out())) {
            if (r.text.startsWith("PONG :") && (!json || r.kind == "pong"))
                return true;
        }
        return false;
    }
    bool sawComparing(Program& p) const {
        for (const Record& r : records(p.err())) {
            if (r.text == "Comparing..." && (!json || r.kind == "status"))
                return true;
        }
        return false;
    }
    // Empty when the stdout line for the split of server is right in every part.
    QString splitLineProblem(Program& p, const QString& server) const {
        const QString text = kSplit + server;
        for (const QByteArray& line : Program::lines(p.out())) {
            const auto r = parseLine(line, json);
            if (!r || r->text != text)
                continue;
            if (json && (r->kind != "split" || r->server != server))
                return "kind or server wrong: " + QString::fromUtf8(line);
            static const QRegularExpression textForm("^\\S+ Split found : ([^ ]+)$");
            if (!json && textForm.match(QString::fromUtf8(line)).captured(1) != server)
                return "not one line of time and text: " + QString::fromUtf8(line);
            return timeProblem(r->time);
        }
        return "no line " + text;
    }
    static QStringList hookLines(const Program& p) {
        QFile file(p.dir() + "/hook runs");
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList out = QString::fromUtf8(file.readAll()).split('\n');
        out.removeLast();
        return out;
    }

    // The program on the scripted server as Vandor, up to its first LINKS.
    static bool startOn(ScriptedIrcServer& irc, Program& p) {
        return p.start({"--headless", "--server", "127.0.0.1", "--port",
                        QString::number(irc.port()), "--nick", "Vandor", "--ident-port", "0"}) &&
               registeredAndAsked(irc);
    }
    // The next client came, registered and asked for LINKS.
    static bool registeredAndAsked(ScriptedIrcServer& irc) {
        return irc.waitForClient(10000) &&
               QTest::qWaitFor([&] { return irc.receivedBytes().endsWith("LINKS\r\n"); }, 5000);
    }

private slots:
    void splitsOfTheNetwork_data() {
        QTest::addColumn<bool>("json");
        QTest::newRow("text") << false;
        QTest::newRow("json") << true;
    }

    // Command-line server, port and names over a store that names others; a hook that never
    // ends for each split.
    void splitsOfTheNetwork() {
        QFETCH(bool, json);
        this->json = json;
        if (!NgircdNetwork::isInstalled())
            QSKIP("ngircd is not installed (scripts/test installs it)");
        NgircdNetwork net;
        QVERIFY2(net.start(), qPrintable(net.lastError()));

        Program p;
        QVERIFY(p.writeStore(kStore));
        // The blank in the name needs the quotes of --on-split.
        const QString hook = p.dir() + "/split hook";
        QFile script(hook);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n"
                     "echo $$ >> \"$(dirname \"$0\")/hook pids\"\n"
                     "printf '%s|%s|%s|%s\\n' \"$1\" \"$CORVANE_SERVER\" \"$CORVANE_NETWORK\" "
                     "\"$CORVANE_TIME\" >> \"$(dirname \"$0\")/hook runs\"\n"
                     "exec sleep 1000\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        QStringList args{
            "--headless", "--server",     "127.0.0.1", "--port",     QString::number(net.hubPort()),
            "--nick",     "Vandor",       "--user",    "vandoru",    "--real",
            "Vandor R",   "--ident-port", "0",         "--on-split", "'" + hook + "'"};
        if (json)
            args << "--json";
        QVERIFY(p.start(args));

        // The hub asks for its cookie before it registers us, and refuses the first LINKS.
        QTRY_VERIFY2_WITH_TIMEOUT(sawPong(p) && sawComparing(p),
                                  qPrintable(p.out() + "\n--\n" + p.err()), 30000);
        QVERIFY(splitServers(p).isEmpty());

        QVERIFY2(net.stopServer(NgircdNetwork::Leaf2), qPrintable(net.lastError()));
        QTRY_VERIFY2_WITH_TIMEOUT(!splitServers(p).isEmpty(), qPrintable(p.err()), 20000);
        const QString leaf2Problem = splitLineProblem(p, NgircdNetwork::Leaf2);
        QVERIFY2(leaf2Problem.isEmpty(), qPrintable(leaf2Problem));
        QTRY_COMPARE_WITH_TIMEOUT(hookLines(p).size(), 1, 10000);

        // The first hook still runs: it must not hold up the next split.
        QVERIFY2(net.stopServer(NgircdNetwork::Leaf1), qPrintable(net.lastError()));
        QTRY_COMPARE_WITH_TIMEOUT(splitServers(p).size(), 2, 20000);
        QCOMPARE(splitServers(p), (QStringList{NgircdNetwork::Leaf2, NgircdNetwork::Leaf1}));
        const QString leaf1Problem = splitLineProblem(p, NgircdNetwork::Leaf1);
        QVERIFY2(leaf1Problem.isEmpty(), qPrintable(leaf1Problem));

        QTRY_COMPARE_WITH_TIMEOUT(hookLines(p).size(), 2, 10000);
        const QStringList runs = hookLines(p);
        const QStringList leaves{NgircdNetwork::Leaf2, NgircdNetwork::Leaf1};
        for (int i = 0; i < 2; ++i) {
            const QStringList parts = runs[i].split('|');
            QCOMPARE(parts.size(), 4);
            QCOMPARE(parts.mid(0, 3), (QStringList{leaves[i], leaves[i], "127.0.0.1"}));
            const QString problem = timeProblem(parts[3]);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        }

        QFile pids(p.dir() + "/hook pids");
        QVERIFY(pids.open(QIODevice::ReadOnly));
        const QList<QByteArray> hookPids = Program::lines(pids.readAll());
        QCOMPARE(hookPids.size(), 2);
        for (const QByteArray& pid : hookPids)
            QTRY_VERIFY2_WITH_TIMEOUT(isSleepingHook(pid.toLongLong()), pid.constData(), 10000);

        p.process().terminate();
        QVERIFY(p.finish());
        QCOMPARE(p.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.process().exitCode(), 0);
        // Every stdout line is one of the program's own, well formed.
        QCOMPARE(records(p.out()).size(), Program::lines(p.out()).size());
        QCOMPARE(p.store(), kStore);
        // The hooks end with the program rather than linger.
        for (const QByteArray& pid : hookPids)
            QVERIFY2(!isSleepingHook(pid.toLongLong()), pid.constData());
        QVERIFY(net.stop());
    }

    void registersAndStopsQuietly_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void registersAndStopsQuietly() {
        QFETCH(int, signal);
        ScriptedIrcServer irc;
        Program p;
        QVERIFY(p.start({"--headless", "--server", "127.0.0.1", "--port",
                         QString::number(irc.port()), "--nick", "Vandor", "--user", "vandoru",
                         "--real", "Vandor R", "--ident-port", "0"}));
        QVERIFY(irc.waitForClient(10000));
        const QByteArray host = QSysInfo::machineHostName().toUtf8();
        QVERIFY(irc.expectLine("USER vandoru " + host + " " + host + " :Vandor R"));
        QVERIFY(irc.expectLine("NICK Vandor"));
        QVERIFY(irc.expectLine("LINKS"));

        QCOMPARE(::kill(pid_t(p.process().processId()), signal), 0);
        QVERIFY(p.finish());
        QCOMPARE(p.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.process().exitCode(), 0);
        QVERIFY(irc.waitForClientClosed());
        QCOMPARE(irc.unreadBytes(), QByteArray());
    }

    // A lost connection is said on standard output and recovered by itself, as in the window.
    void lostAndBack() {
        ScriptedIrcServer irc;
        Program p;
        QVERIFY(startOn(irc, p));
        irc.send(":hub.test 001 Vandor :Welcome\r\n");
        irc.closeClient();
        QTRY_VERIFY_WITH_TIMEOUT(p.out().contains(" Connection lost to 127.0.0.1\n"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(p.err().contains(" Connection Closed - reconnecting in 2 s\n"),
                                 5000);
        QVERIFY(registeredAndAsked(irc));
        irc.send(":hub.test 001 Vandor :Welcome back\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(p.out().contains(" Reconnected to 127.0.0.1\n"), 5000);
        QCOMPARE(::kill(pid_t(p.process().processId()), SIGTERM), 0);
        QVERIFY(p.finish());
        QCOMPARE(p.process().exitCode(), 0);
    }

    // The store changed while the program watches is for its next run: a lost connection is
    // made again to the port and with the nick the run started with.
    void storeChangedDuringAWatch_data() {
        QTest::addColumn<bool>("otherPort");
        QTest::addColumn<QByteArray>("nick");
        QTest::newRow("port") << true << QByteArray("Stored");
        QTest::newRow("nick") << false << QByteArray("Changed");
    }
    void storeChangedDuringAWatch() {
        QFETCH(bool, otherPort);
        QFETCH(QByteArray, nick);
        ScriptedIrcServer irc;
        ScriptedIrcServer other;
        ScriptedIrcServer& next = otherPort ? other : irc;
        const auto store = [](quint16 port, const QByteArray& nick) {
            return "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Corvane]\n"
                   "\"Server\"=\"127.0.0.1\"\n\"RealName\"=\"Stored\"\n\"UserName\"=\"stored\"\n"
                   "\"NickName\"=\"" +
                   nick +
                   "\"\n\"Port\"=dword:" + QByteArray::number(port, 16).rightJustified(8, '0') +
                   "\n\"Notify\"=dword:00000000\n\"TLS\"=dword:00000000\n";
        };
        const QByteArray host = QSysInfo::machineHostName().toUtf8();
        const auto registers = [&](ScriptedIrcServer& server, const QByteArray& as) {
            return server.waitForClient(10000) &&
                   server.expectLine("USER stored " + host + " " + host + " :Stored") &&
                   server.expectLine("NICK " + as);
        };
        const auto stop = [](Program& p) {
            return ::kill(pid_t(p.process().processId()), SIGTERM) == 0 && p.finish() &&
                   p.process().exitCode() == 0;
        };
        Program p;
        QVERIFY(p.writeStore(store(irc.port(), "Stored")));
        QVERIFY(p.start({"--headless", "--ident-port", "0"}));
        QVERIFY(registers(irc, "Stored"));
        irc.send(":hub.test 001 Stored :Welcome\r\n");
        QVERIFY(p.replaceStore(store(next.port(), nick)));

        irc.closeClient();
        QVERIFY(registers(irc, "Stored"));
        irc.send(":hub.test 001 Stored :Welcome back\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(p.out().contains(" Reconnected to 127.0.0.1\n"), 5000);
        QCOMPARE(other.connectionCount(), 0);
        QVERIFY(stop(p));

        QVERIFY(p.start({"--headless", "--ident-port", "0"}));
        QVERIFY(registers(next, nick));
        QVERIFY(stop(p));
    }

    // A certificate that fails the check is never asked about: the message with its
    // fingerprint and 1, unless --trust-fingerprint names it for the run.
    void certificateWithoutQuestion_data() {
        QTest::addColumn<QString>("trust"); // "": none, "it": its fingerprint, else as given
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("name"); // the certificate is for
        QTest::newRow("not trusted") << "" << 1 << "hub.test.net";
        QTest::newRow("not trusted, for the address") << "" << 1 << "127.0.0.1";
        QTest::newRow("trusted for the run") << "it" << 0 << "hub.test.net";
        QTest::newRow("another one trusted")
            << QString(64, QLatin1Char('a')) << 1 << "hub.test.net";
        QTest::newRow("no fingerprint") << "12:34" << 2 << "hub.test.net";
    }
    void certificateWithoutQuestion() {
        QFETCH(QString, trust);
        QFETCH(int, code);
        QFETCH(QString, name);
        TestCertificates certs;
        QVERIFY2(certs.isValid(), qPrintable(certs.error()));
        const TestCertificates::Pair cert = certs.selfSigned("hub", {name});
        QVERIFY2(cert.valid(), qPrintable(certs.error()));
        const QString fingerprint = certs.fingerprint(cert.cert);
        NgircdNetwork net;
        net.setTls(cert.cert, cert.key);
        QVERIFY2(net.start(), qPrintable(net.lastError()));

        Program p;
        QStringList args{"--headless",   "--tls",  "--server",
                         "127.0.0.1",    "--port", QString::number(net.tlsPort()),
                         "--ident-port", "0"};
        if (!trust.isEmpty())
            args << "--trust-fingerprint" << (trust == "it" ? fingerprint.toUpper() : trust);
        QVERIFY(p.start(args));
        if (code == 0) {
            QTRY_VERIFY_WITH_TIMEOUT(p.out().contains(" PONG :"), 15000);
            QVERIFY2(p.err().contains(" TLS handshake...\n"), p.err().constData());
            QCOMPARE(::kill(pid_t(p.process().processId()), SIGTERM), 0);
        }
        QVERIFY(p.finish());
        QCOMPARE(p.process().exitCode(), code);
        if (code == 1) {
            const auto shownOf = [](const QString& hex) {
                QString shown;
                for (int i = 0; i < hex.size(); i += 2)
                    shown += (i ? ":" : "") + hex.mid(i, 2).toUpper();
                return shown.toLatin1();
            };
            const QByteArray key = "127.0.0.1:" + QByteArray::number(net.tlsPort());
            // One fact a line, after the progress texts: the failure, each reason, a given
            // fingerprint that is not this one, the fingerprint, and the way to trust it.
            QList<QByteArray> said;
            for (const QByteArray& l : p.err().trimmed().split('\n'))
                said << l.mid(l.indexOf(' ') + 1);
            const qsizetype from =
                said.indexOf("The certificate of " + key + " cannot be verified");
            QVERIFY2(from >= 0, p.err().constData());
            // The names it is for, once: as a reason where they are not the server's.
            QList<QByteArray> expected{"The certificate of " + key + " cannot be verified",
                                       "Reason: self-signed"};
            expected << (name == "127.0.0.1" ? "Issued for: " + name.toLatin1()
                                             : "Reason: issued for " + name.toLatin1());
            if (!trust.isEmpty())
                expected << "--trust-fingerprint " + shownOf(trust) + " is not this certificate's";
            expected << "SHA-256 fingerprint: " + shownOf(fingerprint)
                     << "Run again with --trust-fingerprint " + fingerprint.toLatin1() +
                            " to trust it for this run";
            QCOMPARE(said.mid(from), expected);
            QVERIFY(!p.out().contains("PONG"));
        }
        if (code == 2)
            QVERIFY2(p.err().contains("--trust-fingerprint: '12:34' is no SHA-256 fingerprint."),
                     p.err().constData());
        QVERIFY(net.stop());
    }

    // Use TLS that does not fit the port: one line that says what to change, no attempt after
    // it, and 2, as for a setting that cannot work.
    void tlsSettingThatDoesNotFit_data() {
        QTest::addColumn<bool>("useTls");
        QTest::addColumn<bool>("tlsPort");
        QTest::addColumn<QByteArray>("said");
        QTest::newRow("plain, to the TLS port")
            << false << true << QByteArray("The server answered with TLS: turn on Use TLS");
        QTest::newRow("TLS, to the plain port")
            << true << false
            << QByteArray("The server answered without TLS: turn off Use TLS, or use its TLS port");
    }
    void tlsSettingThatDoesNotFit() {
        QFETCH(bool, useTls);
        QFETCH(bool, tlsPort);
        QFETCH(QByteArray, said);
        TestCertificates certs;
        QVERIFY2(certs.isValid(), qPrintable(certs.error()));
        const TestCertificates::Pair cert = certs.selfSigned("hub", {"hub.test.net"});
        NgircdNetwork net;
        net.setTls(cert.cert, cert.key);
        QVERIFY2(net.start(), qPrintable(net.lastError()));
        Program p;
        QStringList args{"--headless",
                         "--server",
                         "127.0.0.1",
                         "--port",
                         QString::number(tlsPort ? net.tlsPort() : net.hubPort()),
                         "--ident-port",
                         "0",
                         "--no-history"};
        if (useTls)
            args << "--tls";
        QVERIFY(p.start(args));
        QVERIFY(p.finish());
        QCOMPARE(p.process().exitCode(), 2);
        QCOMPARE(p.err().count(said), 1);
        QVERIFY2(p.err().contains(" " + said + "\n"), p.err().constData());
        QVERIFY2(!p.err().contains("reconnecting"), p.err().constData());
        QCOMPARE(p.err().count("Connecting..."), 2); // the look-up's and the connect's, once
        QVERIFY(p.out().isEmpty());
        QVERIFY(net.stop());
    }

    // Standard output is a pipe that nobody reads: the watch goes on, ident is answered, and
    // SIGTERM still ends it at once.
    void unreadOutputHoldsNothing() {
        int out[2];
        QCOMPARE(::pipe2(out, O_CLOEXEC), 0);
        const auto closePipe = qScopeGuard([&] {
            ::close(out[0]);
            ::close(out[1]);
        });
        const quint16 identPort = [] {
            ScriptedIrcServer probe; // a port free a moment ago
            return probe.port();
        }();
        ScriptedIrcServer irc;
        Program p;
        p.stdoutTo(out[1]);
        QVERIFY(p.start({"--headless", "--server", "127.0.0.1", "--port",
                         QString::number(irc.port()), "--nick", "Vandor", "--user", "vandor",
                         "--ident-port", QString::number(identPort)}));
        QVERIFY(registeredAndAsked(irc));
        irc.send(":hub.test 001 Vandor :Welcome\r\n");
        // Far more than the pipe holds: 5,000 splits.
        QList<QByteArray> names;
        for (int i = 0; i < 5000; ++i)
            names << "s" + QByteArray::number(i) + ".test.net";
        const auto asked = [&irc] { return irc.receivedBytes().count("LINKS\r\n"); };
        irc.sendLinks("Vandor", names);
        QTRY_COMPARE_WITH_TIMEOUT(asked(), 2, 10000);
        irc.sendLinks("Vandor", {});
        QTRY_COMPARE_WITH_TIMEOUT(asked(), 3, 10000); // the cycle goes on after the splits
        // Full is when the kernel takes no more, which is not a byte count: that depends on how
        // the writes fell into its pages.
        int unread = 0;
        const auto full = [&] {
            pollfd writable{out[1], POLLOUT, 0};
            ::ioctl(out[0], FIONREAD, &unread);
            return ::poll(&writable, 1, 0) == 0;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(full(),
                                  qPrintable(QString::number(unread) + " bytes unread\n" +
                                             QString::fromUtf8(p.err().right(2000))),
                                  10000);

        const loopback::Fd ident = loopback::ConnectTo(identPort);
        QVERIFY(ident.Valid());
        QVERIFY(::send(ident.Get(), "6193, 23\r\n", 10, MSG_NOSIGNAL) == 10);
        const std::string reply = "6193, 23 : USERID : UNIX : VANDOR\r\n";
        QCOMPARE(loopback::ReadExactly(ident.Get(), reply.size()), reply);

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(::kill(pid_t(p.process().processId()), SIGTERM), 0);
        QVERIFY(p.finish(5000));
        QCOMPARE(p.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.process().exitCode(), 0);
        qInfo("ended %lld ms after SIGTERM", clock.elapsed());
    }

    // A nick the server refuses ends the program with 2: a restart would be refused too.
    void refusedNickEnds() {
        ScriptedIrcServer irc;
        Program p;
        QVERIFY(startOn(irc, p));
        irc.send(":hub.test 432 * Vandor :Erroneous Nickname\r\n");
        QVERIFY(p.finish());
        QCOMPARE(p.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.process().exitCode(), 2);
        QVERIFY2(p.err().contains(" Nickname refused: Vandor Server: Erroneous Nickname.\n"),
                 p.err().constData());
    }

    // A hook's words go to standard error as hook objects: standard output stays one JSON
    // object a line, each the program's own.
    void hookWritesToStandardError() {
        json = true;
        ScriptedIrcServer irc;
        Program p;
        const QString hook = p.dir() + "/chatty hook";
        QFile script(hook);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(
            "#!/bin/sh\necho \"hello from the hook for $1\"\necho \"and to stderr\" >&2\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(p.start({"--headless", "--json", "--server", "127.0.0.1", "--port",
                         QString::number(irc.port()), "--nick", "Vandor", "--ident-port", "0",
                         "--on-split", "'" + hook + "'"}));
        QVERIFY(registeredAndAsked(irc));
        irc.send(":hub.test 001 Vandor :Welcome\r\n");
        irc.sendLinks("Vandor", {"hub.test", "leaf.test"});
        QVERIFY(
            QTest::qWaitFor([&] { return irc.receivedBytes().count("LINKS\r\n") >= 2; }, 10000));
        irc.sendLinks("Vandor", {"hub.test"});
        const auto hookObjects = [&] {
            QStringList texts;
            for (const QByteArray& line : Program::lines(p.err())) {
                const QJsonObject o = QJsonDocument::fromJson(line).object();
                if (o.value("kind").toString() == "hook" &&
                    o.value("server").toString() == "leaf.test")
                    texts << o.value("text").toString();
            }
            return texts;
        };
        QTRY_COMPARE_WITH_TIMEOUT(hookObjects().size(), 2, 10000);
        QCOMPARE(hookObjects(),
                 (QStringList{"hello from the hook for leaf.test", "and to stderr"}));
        p.process().terminate();
        QVERIFY(p.finish());
        QCOMPARE(p.process().exitCode(), 0);
        const QList<QByteArray> out = Program::lines(p.out());
        QVERIFY(!out.isEmpty());
        for (const QByteArray& line : out)
            QVERIFY2(parseLine(line, true), line.constData());
        QVERIFY2(splitLineProblem(p, "leaf.test").isEmpty(), p.out().constData());
        QVERIFY(!p.out().contains("hello") && !p.out().contains("stderr"));
    }

    // scripts/run as the README shows it, piped into a JSON reader: its own words and the
    // build's go to standard error, so the reader parses from the first line.
    void runScriptOutputIsJson() {
        ScriptedIrcServer irc;
        Program p;
        QProcessEnvironment env = p.process().processEnvironment();
        env.insert("CORVANE_BUILD_DIR", CORVANE_BUILD_DIR);
        p.process().setProcessEnvironment(env);
        p.process().setProgram(CORVANE_SOURCE_DIR "/scripts/run");
        QVERIFY(p.start({"--headless", "--json", "--server", "127.0.0.1", "--port",
                         QString::number(irc.port()), "--nick", "Vandor", "--ident-port", "0"}));
        QVERIFY(QTest::qWaitFor([&] { return irc.waitForClient(1000); }, 120000));
        QVERIFY(QTest::qWaitFor([&] { return irc.receivedBytes().endsWith("LINKS\r\n"); }, 5000));
        irc.send("PING :701134303\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(p.out().contains("PONG"), 10000);
        QCOMPARE(::kill(pid_t(p.process().processId()), SIGTERM), 0);
        QVERIFY(p.finish(30000));
        const QList<QByteArray> out = Program::lines(p.out());
        QVERIFY(!out.isEmpty());
        for (const QByteArray& line : out)
            QVERIFY2(parseLine(line, true), (line + "\n--\n" + p.err()).constData());
        QCOMPARE(parseLine(out.front(), true)->kind, QString("pong"));
    }

    // A store that could make the program read for ever, wait for ever or send a line of its
    // own: the start stops with a message that names the file, and nothing reaches the server.
    void storesThatCannotBeTrusted_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message"); // after the file's name
        // Refused for whoever runs it; for a user other than root the folder the link leads
        // into is refused first.
        QTest::addColumn<QString>("asUser");
        QTest::newRow("a link to /dev/zero")
            << "zero"
            << "' cannot be read (not a regular file)"
            << "the folder '/dev' is owned by another user (root).";
        QTest::newRow("a FIFO") << "fifo"
                                << "' cannot be read (not a regular file)" << QString();
        // The pad is a well-formed value: only the bound makes the file damaged.
        QTest::newRow("17 MiB") << "large"
                                << "' is damaged (line 11)" << QString();
        QTest::newRow("NickName with CR LF") << "nick" << QString() << QString();
    }
    void storesThatCannotBeTrusted() {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QFETCH(QString, asUser);
        ScriptedIrcServer irc;
        Program p;
        const QByteArray file = QFile::encodeName(p.storeFile());
        if (kind == "nick") {
            QVERIFY(p.writeStore(QByteArray(kStore).replace(
                "\"NickName\"=\"Stored\"", "\"NickName\"=\"a\\x0d\\x0aQUIT :x\"")));
        } else if (kind == "large") {
            QVERIFY(p.writeStore(kStore + "\"Pad\"=\"" + QByteArray(17 << 20, 'x') + "\"\n"));
        } else {
            QVERIFY(p.writeStore(kStore));
            QCOMPARE(::unlink(file.constData()), 0);
            if (kind == "zero")
                QCOMPARE(::symlink("/dev/zero", file.constData()), 0);
            else
                QCOMPARE(::mkfifo(file.constData(), 0600), 0);
        }
        // The server and port from the command line, the names from the store.
        QVERIFY(p.start({"--headless", "--server", "127.0.0.1", "--port",
                         QString::number(irc.port()), "--ident-port", "0"}));
        QVERIFY(p.finish());
        QCOMPARE(p.process().exitCode(), 1);
        const QByteArray expected = message.isEmpty()
                                        ? QByteArray("'NickName' may not hold CR, LF or NUL.")
                                    : !asUser.isEmpty() && ::geteuid() != 0
                                        ? asUser.toUtf8()
                                        : "The registry file '" + file + "" + message.toUtf8();
        // The message and its cause, never the exception's class.
        QVERIFY2(!p.err().contains("ERegistryException") && p.err().contains(expected),
                 p.err().constData());
        QCOMPARE(irc.connectionCount(), 0);
        QVERIFY(irc.receivedBytes().isEmpty());
    }

    void failedStarts_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("store"); // null: none
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("onStdout");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<bool>("exact");

        // Loopback only, should a row get past the point where it ought to stop.
        const QStringList nowhere{
            "--headless",   "--server", "127.0.0.1", "--port", QString::number(refusedPort()),
            "--ident-port", "0"};
        QTest::newRow("refused connect")
            << nowhere << QByteArray() << 1 << false
            << QByteArray("Could not Connect Winsock Error : Connection refused.") << false;
        QTest::newRow("port no number")
            << QStringList{"--headless", "--server",     "127.0.0.1", "--port",
                           "66x",        "--ident-port", "0"}
            << QByteArray() << 2 << false << QByteArray("'66x' is not a valid integer value.")
            << false;
        // The message and its cause: no exception class, no address.
        QTest::newRow("damaged store")
            << nowhere << QByteArray("junk\n") << 1 << false
            << QByteArray("/corvane/registry.reg' is damaged (line 1).\n") << false;
        // What a person types for a port is checked; the store is never written.
        const auto port = [&](const char* option, const char* value) {
            QStringList args = nowhere;
            args << QString::fromLatin1(option) << QString::fromLatin1(value);
            return args;
        };
        const QByteArray portRange = "--port must be a number from 1 to 65535.\n";
        const QByteArray identRange = "--ident-port must be a number from 0 to 65535.\n";
        const QByteArray refused = "Winsock Error : Connection refused.\n";
        QTest::newRow("--port 0") << port("--port", "0") << kStore << 2 << false << portRange
                                  << false;
        QTest::newRow("--port 1") << port("--port", "1") << kStore << 1 << false << refused
                                  << false;
        QTest::newRow("--port 65535")
            << port("--port", "65535") << kStore << 1 << false << refused << false;
        QTest::newRow("--port 65536")
            << port("--port", "65536") << kStore << 2 << false << portRange << false;
        QTest::newRow("--port -1")
            << port("--port", "-1") << kStore << 2 << false << portRange << false;
        QTest::newRow("--port 70000")
            << port("--port", "70000") << kStore << 2 << false << portRange << false;
        QTest::newRow("--port abc") << port("--port", "abc") << kStore << 2 << false
                                    << QByteArray("'abc' is not a valid integer value.\n") << false;
        QTest::newRow("--ident-port 0 is any free port")
            << port("--ident-port", "0") << kStore << 1 << false << refused << false;
        QTest::newRow("--ident-port 65536")
            << port("--ident-port", "65536") << kStore << 2 << false << identRange << false;
        QTest::newRow("--ident-port -1")
            << port("--ident-port", "-1") << kStore << 2 << false << identRange << false;
        // A hook that cannot run is said at once, not at the first split hours later.
        QTest::newRow("--on-split not found")
            << port("--on-split", "no-such-hook-here --flag") << kStore << 2 << false
            << QByteArray("--on-split: 'no-such-hook-here' is not found.\n") << false;
        QTest::newRow("--on-split a folder")
            << port("--on-split", "/tmp") << kStore << 2 << false
            << QByteArray("--on-split: '/tmp' is not a file that can be run.\n") << false;
        QTest::newRow("nick with CR LF")
            << QStringList(nowhere) + QStringList{"--nick", "a\r\nQUIT"} << QByteArray() << 2
            << false << QByteArray("'--nick' may not hold CR, LF or NUL.") << false;
        QTest::newRow("unknown option")
            << QStringList{"--headless", "--frobnicate"} << QByteArray() << 2 << false
            << QByteArray("corvane: Unknown option 'frobnicate'.\nTry 'corvane --help'.\n") << true;
        QTest::newRow("help") << QStringList{"--help"} << QByteArray() << 0 << true
                              << QByteArray("--headless") << false;
        QTest::newRow("version") << QStringList{"--version"} << QByteArray() << 0 << true
                                 << QByteArray("corvane 2.0\n") << true;
        QTest::newRow("no display")
            << QStringList{} << QByteArray() << 1 << false
            << QByteArray("no display: set DISPLAY or WAYLAND_DISPLAY, or run corvane --headless\n")
            << true;
    }

    void failedStarts() {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, store);
        QFETCH(int, code);
        QFETCH(bool, onStdout);
        QFETCH(QByteArray, expected);
        QFETCH(bool, exact);

        Program p;
        if (!store.isNull())
            QVERIFY(p.writeStore(store));
        QVERIFY(p.start(args));
        QVERIFY(p.finish());
        const QByteArray text = onStdout ? p.out() : p.err();
        QCOMPARE(p.process().exitStatus(), QProcess::NormalExit);
        QVERIFY2(p.process().exitCode() == code, qPrintable(p.out() + "\n--\n" + p.err()));
        if (exact)
            QCOMPARE(text, expected);
        else
            QVERIFY2(text.contains(expected), text.constData());
        QVERIFY2(!text.contains("Exception") && !text.contains(" at 0x"), text.constData());
        // Each message of the watch is one line with its time, a multi-line report included;
        // a value that cannot be used (2) is about the command line: the program's name, no
        // time.
        if (!onStdout && !exact) {
            const QRegularExpression stamped(
                QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d \\S"));
            for (const QByteArray& l : text.trimmed().split('\n')) {
                if (code == 2)
                    QVERIFY2(l.startsWith("corvane: ") &&
                                 !stamped.match(QString::fromUtf8(l.mid(9))).hasMatch(),
                             l.constData());
                else
                    QVERIFY2(stamped.match(QString::fromUtf8(l)).hasMatch(), l.constData());
            }
        }
        // A store the program could not read is left as it was.
        if (!store.isNull())
            QCOMPARE(p.store(), store);
    }
};

QTEST_GUILESS_MAIN(tst_HeadlessEndToEnd)
#include "tst_headless_e2e.moc"
