#pragma once
// A fake IRC server on 127.0.0.1 that a test scripts line by line: it records every byte
// the client sends and sends only what the test tells it to.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// Runs on the test's thread; every wait spins that thread's event loop, so the code under
// test on the same thread goes on meanwhile. One client is current at a time; connections
// that arrive while one is current wait until the next waitForClient().
class ScriptedIrcServer : public QObject {
    Q_OBJECT

public:
    // Listens at once on an ephemeral port of 127.0.0.1.
    explicit ScriptedIrcServer(QObject* parent = nullptr);
    ~ScriptedIrcServer() override;

    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_port; }
    // Stops accepting; later connects are refused. The current client stays.
    void stopListening() { m_server.close(); }
    // Listens again on the port it had: a server that went away comes back.
    bool listenAgain();

    // Makes the next accepted connection the current client, dropping the previous one and
    // what it sent; false when none arrives in time.
    bool waitForClient(int timeoutMs = 5000);
    // Whether a current client exists and has not closed its end.
    bool clientConnected() const;
    // Waits until the current client closes its end (or the connection breaks).
    bool waitForClientClosed(int timeoutMs = 5000);
    // Connections accepted so far, the current one and those waiting included.
    int connectionCount() const { return m_connectionCount; }

    // The next line from the current client up to and including its LF (so with its CR LF
    // when the client sent one), or a null array when no complete line comes in time.
    QByteArray nextLine(int timeoutMs = 5000);
    // Whether the next line is exactly expected followed by CR LF. On a mismatch the line
    // actually read is in lastLine() and a warning names both.
    bool expectLine(const QByteArray& expected, int timeoutMs = 5000);
    // The line nextLine() or expectLine() read last (null after a timeout).
    QByteArray lastLine() const { return m_lastLine; }
    // Whether no further byte arrives within ms (false as soon as one does); for checking
    // that the client stays quiet.
    bool expectSilence(int ms);
    // Bytes received after the last line taken by nextLine().
    QByteArray unreadBytes() const { return m_unread; }
    // Everything the current client has sent, in order.
    QByteArray receivedBytes() const { return m_received; }

    void send(const QByteArray& bytes);
    // Bounds what the fixture takes from the kernel for the current client; with a small
    // bound the client's sends back up, as with a server that stops reading.
    void setReadBufferSize(qint64 size);
    // ":hub.test 364 <nick> <name> hub.test :1 info" for each name, then
    // ":hub.test 365 <nick> * :End of LINKS list", each line with CR LF, in one write.
    void sendLinks(const QByteArray& nick, const QList<QByteArray>& names);
    static QByteArray linksListing(const QByteArray& nick, const QList<QByteArray>& names);

    // Orderly close: what was sent is delivered, then FIN.
    void closeClient();
    // Abortive close: RST, unsent data discarded (SO_LINGER with a zero time).
    void resetClient();

private:
    void onNewConnection();
    void onReadyRead();
    void dropClient();

    QTcpServer m_server;
    quint16 m_port = 0;
    QList<QPointer<QTcpSocket>> m_waiting;
    QPointer<QTcpSocket> m_client;
    bool m_clientClosed = false;
    QByteArray m_received;
    QByteArray m_unread;
    QByteArray m_lastLine;
    int m_connectionCount = 0;
};
