// End to end with a real ident client: the hub of a local ngircd network looks up the
// watcher on port 113 while it registers, and takes the user id from our answer.

#include "core/uCorvane.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "support/loopback_posix.h"
#include "support/main_window.h"
#include "support/ngircd_network.h"
#include "window/dialogs/uSettings.h"
#include "window/forms/forms.h"
#include "window/uMain.h"

#include <QPushButton>
#include <QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace corvane;

namespace {

// Bound and let go at once: whether this user may listen on 113 at all.
bool CanBindIdentPort() {
    loopback::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback::Address(113);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

} // namespace

class tst_EndToEndIdent : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!NgircdNetwork::isInstalled())
            QSKIP("ngircd is not installed (scripts/test installs it)");
        if (!CanBindIdentPort())
            QSKIP("port 113 cannot be bound here (needs root or cap_net_bind_service)");
        SocketStartup();
        SetApplicationTitle("xCorvane 1.0a");
    }

    // Over IPv6 the hub asks over IPv6 too: the dual-stack ident server answers it.
    void hubTakesOurIdent_data() {
        QTest::addColumn<QString>("address");
        QTest::newRow("over IPv4") << "127.0.0.1";
        QTest::newRow("over IPv6") << "::1";
    }
    void hubTakesOurIdent() {
        QFETCH(QString, address);
        NgircdNetwork net;
        if (address != "127.0.0.1")
            net.setListenAddress(address);
        QVERIFY2(net.start(0, true), qPrintable(net.lastError()));
        Server = FromQ(address);
        Port = net.hubPort();
        UserName = RealName = "Pelmor";
        NickName = "Watcher";
        QStringList errors;
        SetExceptionReporter([&](const AnsiString& m) { errors << ToQ(m); });
        Main = new TMain(); // its ident server keeps the port it is made with: 113
        Main->show();

        QTest::mouseClick(Main->Button1, Qt::LeftButton);
        QCOMPARE(Main->Button1->text(), QString("&Stop"));
        QVERIFY(!corvane::testing::ListLines().contains("Identd servive not started"));
        QTRY_VERIFY_WITH_TIMEOUT(Watcher && Watcher->Socket()->Connected(), 5000);
        const QString query = QString::number(loopback::LocalPort(Watcher->Socket()->Sock())) +
                              " , " + QString::number(net.hubPort());
        const QString reply = "Replied " + query + " : USERID : UNIX : PELMOR";
        // ngircd waits for the answer before it registers the watcher.
        QTRY_VERIFY_WITH_TIMEOUT(corvane::testing::ListLines().contains(reply), 15000);
        const int at = corvane::testing::ListLines().indexOf(reply);
        QCOMPARE(corvane::testing::ListLines().at(at - 1), "Identd request from " + address);
        QTRY_VERIFY_WITH_TIMEOUT(Main->Previous() != nullptr, 20000);

        IrcProbe probe;
        probe.setHost(address);
        QVERIFY2(probe.registerAt(net.hubPort(), "Probe"), qPrintable(probe.errorString()));
        const QList<QByteArray> whois = probe.whois("Watcher");
        bool identSeen = false;
        for (const QByteArray& line : whois) {
            const QList<QByteArray> words = IrcProbe::wordsOf(line);
            // :server 311 <me> <nick> <user> <host> * :<real name>
            if (IrcProbe::commandOf(line) == "311" && words.size() > 4)
                identSeen = words.at(4) == "PELMOR";
        }
        QVERIFY2(identSeen, whois.join('\n').constData());
        probe.quit();
        QVERIFY(errors.isEmpty());

        QTest::mouseClick(Main->Button1, Qt::LeftButton);
        delete Main;
        Main = nullptr;
        SetExceptionReporter({});
        QVERIFY(net.stop());
    }
};

QTEST_MAIN(tst_EndToEndIdent)
#include "tst_e2e_ident.moc"
