/*
 * Plays the server end of an IRC connection over loopback TCP. Accepted sockets queue in m_waiting
 * until waitForClient() makes the oldest live one current; from then on its bytes go both to
 * m_received, the whole stream, and to m_unread, from which nextLine() cuts lines. The waits test
 * their condition through QTest::qWaitFor, whose event loop is what lets the socket slots run.
 * Until waitForClient() has succeeded, sending and closing do nothing.
 */
#include "scripted_irc_server.h"

#include <QHostAddress>
#include <QTest>

#include <sys/socket.h>

ScriptedIrcServer::ScriptedIrcServer(QObject* parent) : QObject(parent) {
    connect(&m_server, &QTcpServer::newConnection, this, &ScriptedIrcServer::onNewConnection);
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qWarning("ScriptedIrcServer: cannot listen: %s", qPrintable(m_server.errorString()));
    // Remembered here because serverPort() reports 0 once the server is closed, and listenAgain()
    // needs the old number.
    m_port = m_server.serverPort();
}

bool ScriptedIrcServer::listenAgain() {
    return m_server.isListening() || m_server.listen(QHostAddress::LocalHost, m_port);
}

ScriptedIrcServer::~ScriptedIrcServer() {
    dropClient();
    for (const QPointer<QTcpSocket>& socket : std::as_const(m_waiting)) {
        if (socket)
            socket->abort();
    }
}

void ScriptedIrcServer::onNewConnection() {
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        ++m_connectionCount;
        m_waiting << socket;
    }
}

void ScriptedIrcServer::onReadyRead() {
    if (!m_client)
        return;
    const QByteArray bytes = m_client->readAll();
    m_received += bytes;
    m_unread += bytes;
}

void ScriptedIrcServer::dropClient() {
    if (m_client) {
        // Comes before abort(), which emits disconnected() itself: this object must hear nothing
        // more from the old socket while the state is reset for the next one.
        disconnect(m_client, nullptr, this, nullptr);
        m_client->abort();
        m_client->deleteLater();
    }
    m_client = nullptr;
    m_clientClosed = false;
    m_received.clear();
    m_unread.clear();
    m_lastLine.clear();
}

bool ScriptedIrcServer::waitForClient(int timeoutMs) {
    dropClient();
    const auto available = [this] {
        // A QPointer turns null when its socket is destroyed, so dead entries are skipped here.
        while (!m_waiting.isEmpty() && !m_waiting.first())
            m_waiting.removeFirst();
        return !m_waiting.isEmpty();
    };
    if (!available() && !QTest::qWaitFor(available, timeoutMs))
        return false;
    m_client = m_waiting.takeFirst();
    connect(m_client, &QTcpSocket::readyRead, this, &ScriptedIrcServer::onReadyRead);
    connect(m_client, &QTcpSocket::disconnected, this, [this] { m_clientClosed = true; });
    // Bytes that came before the client became current are its first bytes all the same.
    onReadyRead();
    // A client that connected and left while still queued emitted disconnected() before the lambda
    // above was attached, so its state is checked directly.
    if (m_client->state() != QAbstractSocket::ConnectedState)
        m_clientClosed = true;
    return true;
}

bool ScriptedIrcServer::clientConnected() const {
    return m_client && !m_clientClosed && m_client->state() == QAbstractSocket::ConnectedState;
}

bool ScriptedIrcServer::waitForClientClosed(int timeoutMs) {
    if (!m_client)
        return false;
    return QTest::qWaitFor([this] { return !clientConnected(); }, timeoutMs);
}

QByteArray ScriptedIrcServer::nextLine(int timeoutMs) {
    const auto complete = [this] { return m_unread.contains('\n'); };
    if (!complete() && !QTest::qWaitFor(complete, timeoutMs)) {
        m_lastLine = QByteArray();
        return m_lastLine;
    }
    // With "NICK a\r\nUSER" unread, end is 8: "NICK a\r\n" is returned and "USER" stays until its
    // own LF arrives.
    const qsizetype end = m_unread.indexOf('\n') + 1;
    m_lastLine = m_unread.left(end);
    m_unread.remove(0, end);
    return m_lastLine;
}

bool ScriptedIrcServer::expectLine(const QByteArray& expected, int timeoutMs) {
    const QByteArray line = nextLine(timeoutMs);
    const QByteArray wanted = expected + "\r\n";
    if (line == wanted)
        return true;
    // Percent-encoding shows the line ending as %0D%0A, so a missing CR is visible in the warning.
    qWarning("ScriptedIrcServer: expected %s, got %s", wanted.toPercentEncoding(" :").constData(),
             line.isNull() ? "nothing" : line.toPercentEncoding(" :").constData());
    return false;
}

bool ScriptedIrcServer::expectSilence(int ms) {
    // Compares the size of the whole stream, so bytes that arrived earlier but are still unread
    // don't count as noise.
    const qsizetype before = m_received.size();
    return !QTest::qWaitFor([&] { return m_received.size() != before; }, ms);
}

void ScriptedIrcServer::send(const QByteArray& bytes) {
    if (!m_client)
        return;
    m_client->write(bytes);
    m_client->flush();
}

QByteArray ScriptedIrcServer::linksListing(const QByteArray& nick, const QList<QByteArray>& names) {
    QByteArray listing;
    for (const QByteArray& name : names)
        listing += ":hub.test 364 " + nick + ' ' + name + " hub.test :1 info\r\n";
    listing += ":hub.test 365 " + nick + " * :End of LINKS list\r\n";
    return listing;
}

void ScriptedIrcServer::sendLinks(const QByteArray& nick, const QList<QByteArray>& names) {
    send(linksListing(nick, names));
}

void ScriptedIrcServer::closeClient() {
    if (!m_client)
        return;
    // Returns before the close is complete; m_clientClosed follows from disconnected(), once the
    // event loop has run.
    m_client->disconnectFromHost();
}

void ScriptedIrcServer::resetClient() {
    if (!m_client)
        return;
    const qintptr fd = m_client->socketDescriptor();
    if (fd >= 0) {
        // Has to be set while the descriptor is still open, thus before abort() closes it.
        const linger hard{1, 0};
        ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    m_client->abort();
    m_clientClosed = true;
}

void ScriptedIrcServer::setReadBufferSize(qint64 size) {
    if (m_client)
        m_client->setReadBufferSize(size);
}
