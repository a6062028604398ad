#pragma once
// A local network of three linked ngircd servers for end-to-end tests, run by
// scripts/ngircd-net, and a small IRC client to look at it from a test.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

// hub.test.net on the base port, leaf1.test.net and leaf2.test.net on the next two, all on
// 127.0.0.1, in a fresh temporary folder. RequireAuthPing is on, so a client is registered
// only after it answers "PING :<number>". Every wait spins the calling thread's event loop,
// so objects under test on that thread (an ident server the hub queries) keep working.
class NgircdNetwork {
public:
    static inline const QString Hub = QStringLiteral("hub.test.net");
    static inline const QString Leaf1 = QStringLiteral("leaf1.test.net");
    static inline const QString Leaf2 = QStringLiteral("leaf2.test.net");

    NgircdNetwork();
    // Stops whatever is still running, so a failing test leaves no server behind. Should the
    // process end without it (a crash, a kill on timeout), the script stops the servers.
    ~NgircdNetwork();
    NgircdNetwork(const NgircdNetwork&) = delete;
    NgircdNetwork& operator=(const NgircdNetwork&) = delete;

    static bool isInstalled();
    static QString scriptPath();
    static QStringList serverNames() { return {Hub, Leaf1, Leaf2}; }
    // With setDeep: sub1 behind leaf1 and sub2 behind sub1.
    static inline const QString Sub1 = QStringLiteral("sub1.test.net");
    static inline const QString Sub2 = QStringLiteral("sub2.test.net");
    // Before start: two more servers behind leaf1, for a network four levels deep.
    void setDeep(bool deep) { m_deep = deep; }
    // A base port with it and the next two free on 127.0.0.1, below the ephemeral range;
    // 0 when none was found.
    static quint16 findFreeBasePort();

    // Starts the three servers and waits until the hub lists all of them. basePort 0 picks
    // free ports (and tries again elsewhere if one was taken meanwhile). With ident the hub
    // resolves its clients and queries their port 113 (ngircd's DNS and Ident options).
    bool start(quint16 basePort = 0, bool ident = false);
    // Before start: every server listens on address alone ("::1" for a network reached over
    // IPv6 only); 127.0.0.1 otherwise.
    void setListenAddress(const QString& address) { m_listen = address; }
    // Before start: the hub takes TLS on tlsPort() with this certificate and key (PEM files).
    void setTls(const QString& certFile, const QString& keyFile) {
        m_tlsCert = certFile;
        m_tlsKey = keyFile;
    }
    // The hub's TLS port, the fourth after the base; 0 without TLS.
    quint16 tlsPort() const { return m_tlsCert.isEmpty() || !isStarted() ? 0 : m_basePort + 3; }
    // Ends one server's process; for a leaf, returns once the hub no longer lists it.
    bool stopServer(const QString& name);
    // Starts one server again; for a leaf, returns once the hub lists it again.
    bool startServer(const QString& name);
    bool waitLinked(const QStringList& names);
    // Ends one server and starts it again; for the hub, returns once it lists every leaf
    // again. The time from its start to that listing, in milliseconds, goes to relinkMs.
    bool restartServer(const QString& name, qint64* relinkMs = nullptr);
    // Ends every server and waits until their processes are gone. True when nothing runs.
    bool stop();

    bool isStarted() const { return m_basePort != 0; }
    quint16 basePort() const { return m_basePort; }
    quint16 hubPort() const { return m_basePort; }
    // The port of hub.test.net, leaf1.test.net or leaf2.test.net (short names work too).
    quint16 port(const QString& name) const;
    QString directory() const;
    // The PID recorded for a running server, 0 when it has none.
    qint64 pid(const QString& name) const;
    // Whether pid is still an ngircd of this network (by its command line; a zombie is not).
    bool isOurServerProcess(qint64 pid) const { return isServerProcessIn(pid, directory()); }
    // The same for the network of a folder, also after its NgircdNetwork is gone.
    static bool isServerProcessIn(qint64 pid, const QString& directory);
    // The script's error output of the last failed step, for QVERIFY2 messages.
    QString lastError() const { return m_lastError; }

private:
    bool run(const QStringList& arguments, int timeoutMs, bool spinEventLoop = true);

    std::unique_ptr<QTemporaryDir> m_dir;
    quint16 m_basePort = 0;
    QString m_listen;
    QString m_tlsCert;
    QString m_tlsKey;
    bool m_deep = false;
    QString m_lastError;
};

// A plain IRC client for tests: registers (answering the auth PING), sends commands and
// collects their replies. Waits are bounded and spin the event loop.
class IrcProbe {
public:
    IrcProbe() = default;
    ~IrcProbe();
    IrcProbe(const IrcProbe&) = delete;
    IrcProbe& operator=(const IrcProbe&) = delete;

    bool connectToServer(quint16 port, int timeoutMs = 5000);
    // The address connectToServer goes to: 127.0.0.1 unless set (::1 for a network on IPv6).
    void setHost(const QString& address) { m_host = address; }
    // NICK and USER, then waits for RPL_WELCOME (001) and the end of the MOTD that follows;
    // false on ERROR, a refused nick or timeout. registerAt() connects first.
    bool registerAs(const QByteArray& nick, const QByteArray& user = "probe",
                    int timeoutMs = 10000);
    bool registerAt(quint16 port, const QByteArray& nick, int timeoutMs = 10000);

    // Sends line with CR LF appended.
    void sendLine(const QByteArray& line);
    // The next line from the server without its CR LF, or a null array on timeout or when
    // the connection has ended. While answerPings() is on (the default), PINGs are
    // answered with "PONG " and their parameters and not returned.
    QByteArray readLine(int timeoutMs = 5000);
    // Sends command and returns the lines read up to and including the first whose numeric
    // is one of endNumerics; empty on timeout.
    QList<QByteArray> command(const QByteArray& line, const QList<QByteArray>& endNumerics,
                              int timeoutMs = 5000);
    // LINKS: the server names of the 364 replies in order; empty when no 365 came.
    QStringList links(int timeoutMs = 5000);
    // WHOIS nick: every reply line up to RPL_ENDOFWHOIS (318) or ERR_NOSUCHNICK (401).
    QList<QByteArray> whois(const QByteArray& nick, int timeoutMs = 5000);
    // QUIT, then closes the connection.
    void quit();

    void setAnswerPings(bool on) { m_answerPings = on; }
    bool answerPings() const { return m_answerPings; }
    // Whether the server sent a PING before RPL_WELCOME (the auth PING) and it was answered.
    bool answeredAuthPing() const { return m_answeredAuthPing; }
    bool isConnected() const;
    QByteArray nick() const { return m_nick; }
    QString errorString() const { return m_error; }

    // The numeric or command word of a line (the word after the prefix, if any).
    static QByteArray commandOf(const QByteArray& line);
    // The words of a line; the trailing parameter after " :" is one word without the colon.
    static QList<QByteArray> wordsOf(const QByteArray& line);

private:
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_nick;
    QString m_error;
    bool m_answerPings = true;
    bool m_answeredAuthPing = false;
    bool m_registered = false;
    QString m_host = QStringLiteral("127.0.0.1");
};
