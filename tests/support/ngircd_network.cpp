/*
 * Runs a private network of ngircd servers for tests through the bash script ngircd-net, and talks
 * to servers as a plain IRC client. Starting picks a base port and a temporary folder; later calls
 * hand that folder back to the script, so it ties them to the same network, and a server's port is
 * the base plus its place in a fixed order. The client side connects, registers, then sends a
 * command and collects lines until a numeric that ends the reply. Most waits go through
 * QTest::qWaitFor, which keeps the Qt event loop running, so other sockets of the test's thread
 * are served meanwhile.
 */
#include "ngircd_network.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

#include <array>

namespace {

// A name with a dot is taken as complete; a short one gets the test domain, so "hub" becomes
// "hub.test.net".
QString fullName(const QString& name) {
    return name.contains(QLatin1Char('.')) ? name : name + QStringLiteral(".test.net");
}

// The kernel hands out ports of this range to outgoing connections; a base port below it
// cannot be taken by one of the test's own clients between the check and ngircd's bind.
std::array<int, 2> ephemeralRange() {
    QFile file(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (file.open(QIODevice::ReadOnly)) {
        // The kernel separates the two numbers with a tab; simplified() turns it into the single
        // blank that split() needs.
        const QList<QByteArray> parts = file.readAll().simplified().split(' ');
        if (parts.size() == 2)
            return {parts[0].toInt(), parts[1].toInt()};
    }
    // Linux's usual default range, used when the file cannot be read or does not hold two numbers.
    return {32768, 60999};
}

bool portIsFree(quint16 port) {
    QTcpServer server;
    QTcpServer server6;
    return server.listen(QHostAddress::LocalHost, port) &&
           server6.listen(QHostAddress::LocalHostIPv6, port);
}

} // namespace

NgircdNetwork::NgircdNetwork() = default;

NgircdNetwork::~NgircdNetwork() {
    // Blocks instead of spinning the event loop, so no event of the test is handled in the middle
    // of this destruction. The script must run before m_dir goes, since it is given that folder.
    if (m_dir)
        run({QStringLiteral("stop"), m_dir->path()}, 60000, false);
}

bool NgircdNetwork::isInstalled() {
    // /usr/sbin is often missing from an ordinary user's PATH, hence the second look.
    return !QStandardPaths::findExecutable(QStringLiteral("ngircd")).isEmpty() ||
           QFileInfo::exists(QStringLiteral("/usr/sbin/ngircd"));
}

QString NgircdNetwork::scriptPath() {
    return QStringLiteral(CORVANE_SOURCE_DIR "/scripts/ngircd-net");
}

// Gives a base whose five following ports are free as well, or 0 when none was found.
quint16 NgircdNetwork::findFreeBasePort() {
    const auto [low, high] = ephemeralRange();
    int first = 20000;
    // Keeps all six ports below the range: with low at 32768 the last base is 32762, and its sixth
    // port is 32767.
    int last = low - 6;
    // With too little room below, the search moves above the range. The last base there is 65530,
    // so that base + 5 is 65535, the highest port there is.
    if (last - first < 1000) {
        first = high + 1;
        last = 65530;
    }
    if (last - first < 3)
        return 0;
    for (int attempt = 0; attempt < 200; ++attempt) {
        // The upper bound of bounded() is exclusive, hence last + 1. A random base also makes it
        // unlikely that tests running in parallel try the same ports.
        const auto base =
            static_cast<quint16>(QRandomGenerator::global()->bounded(first, last + 1));
        // The fourth is the hub's TLS port, when it has one; the two after it the deep
        // network's.
        bool free = true;
        for (int p = 0; p < 6 && free; ++p)
            free = portIsFree(quint16(base + p));
        if (free)
            return base;
    }
    return 0;
}

bool NgircdNetwork::start(quint16 basePort, bool ident) {
    if (isStarted()) {
        m_lastError = QStringLiteral("network already started");
        return false;
    }
    // The blank in the folder name keeps the script honest about quoting.
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() +
                                            QStringLiteral("/corvane ngircd-XXXXXX"));
    if (!m_dir->isValid()) {
        m_lastError = QStringLiteral("cannot create a temporary folder: ") + m_dir->errorString();
        m_dir.reset();
        return false;
    }
    // A base chosen here may be lost to another process before the servers bind it, so a new one
    // is drawn up to three times. A port the caller asked for is tried once.
    const int attempts = basePort == 0 ? 3 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const quint16 base = basePort != 0 ? basePort : findFreeBasePort();
        if (base == 0) {
            m_lastError = QStringLiteral("no three free consecutive ports on 127.0.0.1");
            return false;
        }
        // Should this process die without its destructors, the script's watcher ends the
        // servers.
        QStringList arguments{QStringLiteral("start"), m_dir->path(), QString::number(base),
                              QStringLiteral("--owner"),
                              QString::number(QCoreApplication::applicationPid())};
        if (ident)
            arguments << QStringLiteral("--ident");
        if (!m_listen.isEmpty())
            arguments << QStringLiteral("--listen") << m_listen;
        if (!m_tlsCert.isEmpty())
            arguments << QStringLiteral("--tls") << m_tlsCert << m_tlsKey;
        if (m_deep)
            arguments << QStringLiteral("--deep");
        if (run(arguments, 90000)) {
            m_basePort = base;
            return true;
        }
    }
    // The script stops what it started when it fails; this is for a script that was cut off.
    const QString error = m_lastError;
    // run() rewrites m_lastError whether it succeeds or not, so the reason of the failed start is
    // kept aside and put back. The stop comes before m_dir.reset(), which removes the folder the
    // script works on.
    run({QStringLiteral("stop"), m_dir->path()}, 60000);
    m_lastError = error;
    m_dir.reset();
    return false;
}

bool NgircdNetwork::stopServer(const QString& name) {
    return isStarted() && run({QStringLiteral("stop-server"), m_dir->path(), name}, 60000);
}

bool NgircdNetwork::startServer(const QString& name) {
    return isStarted() && run({QStringLiteral("start-server"), m_dir->path(), name}, 60000);
}

bool NgircdNetwork::waitLinked(const QStringList& names) {
    return isStarted() &&
           run(QStringList{QStringLiteral("wait-linked"), m_dir->path()} + names, 60000);
}

// The time covers the start and the linking of all servers, not the stop. relinkMs may be null,
// and is left untouched on failure.
bool NgircdNetwork::restartServer(const QString& name, qint64* relinkMs) {
    if (!stopServer(name))
        return false;
    QElapsedTimer timer;
    timer.start();
    if (!startServer(name) || !waitLinked(serverNames()))
        return false;
    if (relinkMs)
        *relinkMs = timer.elapsed();
    return true;
}

// True if there is nothing to stop. On success the folder stays until the next start or the
// destructor, so directory() still answers; on failure the base port is kept.
bool NgircdNetwork::stop() {
    if (!m_dir)
        return true;
    if (!run({QStringLiteral("stop"), m_dir->path()}, 60000))
        return false;
    m_basePort = 0;
    return true;
}

quint16 NgircdNetwork::port(const QString& name) const {
    // The deep network's two come after the hub's TLS port.
    const int index = static_cast<int>(
        (serverNames() + QStringList{QString(), Sub1, Sub2}).indexOf(fullName(name)));
    if (!isStarted() || index < 0)
        return 0;
    return static_cast<quint16>(m_basePort + index);
}

QString NgircdNetwork::directory() const {
    return m_dir ? m_dir->path() : QString();
}

qint64 NgircdNetwork::pid(const QString& name) const {
    if (!m_dir)
        return 0;
    QFile file(m_dir->filePath(fullName(name) + QStringLiteral(".pid")));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const qint64 value = file.readAll().trimmed().toLongLong(&ok);
    // A pid file can outlive its server and the number can pass to another process, so the pid
    // counts only if the running process proves to be ours.
    return ok && isOurServerProcess(value) ? value : 0;
}

// Tells a live ngircd of this folder from a zombie, or from an unrelated process that got the same
// pid, by reading /proc.
bool NgircdNetwork::isServerProcessIn(qint64 pid, const QString& directory) {
    if (directory.isEmpty() || pid <= 0)
        return false;
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    QFile stat(proc + QStringLiteral("stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // The state follows the command name in parentheses, which may itself hold blanks.
    const QByteArray statText = stat.readAll();
    // The last ')' ends the command name even if the name holds one itself. In "123 (ngircd) S 1"
    // the state is two characters after it.
    const qsizetype close = statText.lastIndexOf(')');
    if (close < 0 || close + 2 >= statText.size())
        return false;
    const char state = statText.at(close + 2);
    if (state == 'Z' || state == 'X')
        return false;
    QFile cmdline(proc + QStringLiteral("cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> args = cmdline.readAll().split('\0');
    // The slash keeps a folder from matching another whose name merely begins the same, as /tmp/a
    // would match /tmp/ab.
    const QByteArray prefix = QFile::encodeName(directory) + '/';
    return args.size() >= 4 && args[0].endsWith("ngircd") && args[1] == "-n" && args[2] == "-f" &&
           args[3].startsWith(prefix) && args[3].endsWith(".conf");
}

// Runs one command of the script to its end. The arguments go as a list, not through a shell line,
// so a path with blanks stays one argument. True only on a normal exit with code 0.
bool NgircdNetwork::run(const QStringList& arguments, int timeoutMs, bool spinEventLoop) {
    QProcess process;
    process.setProgram(QStringLiteral("bash"));
    process.setArguments(QStringList{scriptPath()} + arguments);
    process.start();
    bool finished = false;
    if (spinEventLoop) {
        finished =
            QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    } else {
        finished = process.waitForFinished(timeoutMs);
    }
    if (!finished) {
        // The killed process is waited for, so that the QProcess is not destroyed while it still
        // runs.
        process.kill();
        process.waitForFinished(5000);
        m_lastError = QStringLiteral("ngircd-net %1: no end within %2 ms")
                          .arg(arguments.value(0))
                          .arg(timeoutMs);
        return false;
    }
    const QString output =
        QString::fromLocal8Bit(process.readAllStandardError() + process.readAllStandardOutput())
            .trimmed();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_lastError = QStringLiteral("ngircd-net %1 failed (exit %2): %3")
                          .arg(arguments.value(0))
                          .arg(process.exitCode())
                          .arg(output.isEmpty() ? process.errorString() : output);
        return false;
    }
    m_lastError.clear();
    return true;
}

IrcProbe::~IrcProbe() {
    // Drops the connection at once, with no QUIT and no wait; quit() is the orderly way.
    if (m_socket)
        m_socket->abort();
}

bool IrcProbe::connectToServer(quint16 port, int timeoutMs) {
    m_socket = std::make_unique<QTcpSocket>();
    m_registered = false;
    m_answeredAuthPing = false;
    m_socket->connectToHost(QHostAddress(m_host), port);
    // A refused connection falls back to UnconnectedState, which ends the wait early instead of
    // using up the timeout.
    const bool done = QTest::qWaitFor(
        [&] {
            return m_socket->state() == QAbstractSocket::ConnectedState ||
                   m_socket->state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
    if (!done || m_socket->state() != QAbstractSocket::ConnectedState) {
        m_error = QStringLiteral("cannot connect to %1:%2: %3")
                      .arg(m_host)
                      .arg(port)
                      .arg(m_socket->errorString());
        return false;
    }
    return true;
}

bool IrcProbe::registerAt(quint16 port, const QByteArray& nick, int timeoutMs) {
    return connectToServer(port) && registerAs(nick, "probe", timeoutMs);
}

// Needs an open connection. True once the welcome and the end of the MOTD (376), or the notice
// that there is none (422), have come; timeoutMs bounds the whole exchange, not each line.
bool IrcProbe::registerAs(const QByteArray& nick, const QByteArray& user, int timeoutMs) {
    if (!isConnected()) {
        m_error = QStringLiteral("not connected");
        return false;
    }
    m_nick = nick;
    sendLine("NICK " + nick);
    sendLine("USER " + user + " 0 * :corvane test probe");
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const QByteArray line = readLine(static_cast<int>(timeoutMs - timer.elapsed()));
        // Null means that the time ran out or the connection ended.
        if (line.isNull())
            break;
        const QByteArray command = commandOf(line);
        if (command == "001")
            m_registered = true;
        // The welcome burst ends with the MOTD; replies to later commands then come first.
        if (m_registered && (command == "376" || command == "422"))
            return true;
        // The three numerics refuse the nick: malformed, in use, or in collision.
        if (command == "ERROR" || command == "432" || command == "433" || command == "436") {
            m_error = QStringLiteral("registration refused: ") + QString::fromLatin1(line);
            return false;
        }
    }
    m_error = QStringLiteral("no RPL_WELCOME and MOTD within %1 ms").arg(timeoutMs);
    return false;
}

void IrcProbe::sendLine(const QByteArray& line) {
    if (!m_socket)
        return;
    m_socket->write(line + "\r\n");
    m_socket->flush();
}

// The next line without its line ending, or a null array on timeout or a lost connection. Lines
// already buffered are still handed out after a disconnect or with a timeout of 0, because
// canReadLine() is asked first.
QByteArray IrcProbe::readLine(int timeoutMs) {
    if (!m_socket)
        return {};
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const int remaining = static_cast<int>(timeoutMs - timer.elapsed());
        if (!m_socket->canReadLine()) {
            if (remaining <= 0 || m_socket->state() != QAbstractSocket::ConnectedState)
                return {};
            (void)QTest::qWaitFor(
                [&] {
                    return m_socket->canReadLine() ||
                           m_socket->state() != QAbstractSocket::ConnectedState;
                },
                remaining);
            continue;
        }
        QByteArray line = m_socket->readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (m_answerPings && commandOf(line) == "PING") {
            // RequireAuthPing: no registration until the PONG echoes the token.
            sendLine("PONG " + line.mid(line.indexOf("PING") + 5));
            if (!m_registered)
                m_answeredAuthPing = true;
            continue;
        }
        return line;
    }
}

// Returns every line read up to and including the first whose numeric is in endNumerics, so
// unrelated messages that arrive in between are included. On a timeout the lines gathered so far
// are dropped and the result is empty.
QList<QByteArray> IrcProbe::command(const QByteArray& line, const QList<QByteArray>& endNumerics,
                                    int timeoutMs) {
    sendLine(line);
    QList<QByteArray> lines;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const QByteArray reply = readLine(static_cast<int>(timeoutMs - timer.elapsed()));
        if (reply.isNull())
            break;
        lines << reply;
        if (endNumerics.contains(commandOf(reply)))
            return lines;
    }
    m_error = QStringLiteral("no end of reply to '%1' within %2 ms")
                  .arg(QString::fromLatin1(line))
                  .arg(timeoutMs);
    return {};
}

QStringList IrcProbe::links(int timeoutMs) {
    QStringList names;
    const QList<QByteArray> lines = command("LINKS", {"365"}, timeoutMs);
    for (const QByteArray& line : lines) {
        const QList<QByteArray> words = wordsOf(line);
        // In ":a.test.net 364 nick b.test.net a.test.net :1 text" the word at 3 is b.test.net, the
        // server listed; words[0] is the sender.
        if (words.size() > 3 && words[1] == "364")
            names << QString::fromLatin1(words[3]);
    }
    return names;
}

QList<QByteArray> IrcProbe::whois(const QByteArray& nick, int timeoutMs) {
    // 401 (no such nick) ends the wait as well as 318, the regular end of the reply.
    return command("WHOIS " + nick, {"318", "401"}, timeoutMs);
}

void IrcProbe::quit() {
    if (!m_socket)
        return;
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        sendLine("QUIT");
        // disconnectFromHost() first writes out what is still pending, so the QUIT gets through.
        // If the close takes longer than two seconds, the abort() below cuts it off.
        m_socket->disconnectFromHost();
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            (void)QTest::qWaitFor(
                [&] { return m_socket->state() == QAbstractSocket::UnconnectedState; }, 2000);
    }
    m_socket->abort();
    m_registered = false;
}

bool IrcProbe::isConnected() const {
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

QByteArray IrcProbe::commandOf(const QByteArray& line) {
    const QList<QByteArray> words = wordsOf(line);
    if (words.isEmpty())
        return {};
    // The sender is optional: ":a.test.net 001 nick :Hi" gives "001", while "PING :abc" gives
    // "PING".
    if (line.startsWith(':'))
        return words.size() > 1 ? words[1] : QByteArray();
    return words[0];
}

// Splits at blanks, runs of them counting as one. ":a 364 n b c :0 some text" gives ":a", "364",
// "n", "b", "c" and "0 some text".
QList<QByteArray> IrcProbe::wordsOf(const QByteArray& line) {
    QList<QByteArray> words;
    qsizetype pos = 0;
    while (pos < line.size()) {
        if (line.at(pos) == ' ') {
            ++pos;
            continue;
        }
        // A colon at the start of a later word opens the last parameter, which keeps its blanks
        // and loses the colon. At position 0 it marks the sender and stays, as part of the first
        // word.
        if (line.at(pos) == ':' && pos > 0) {
            words << line.mid(pos + 1);
            break;
        }
        qsizetype end = line.indexOf(' ', pos);
        if (end < 0)
            end = line.size();
        words << line.mid(pos, end - pos);
        pos = end;
    }
    return words;
}
