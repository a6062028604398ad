// End to end: the real main window watching a local network of three linked ngircd servers.

#include "app/uMain.h"
#include "dialogs/uSettings.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "platform/forms.h"
#include "support/ngircd_network.h"

#include <QPushButton>
#include <QtTest>

using namespace corvane;

// Drives the real main window by mouse clicks against ngircd servers on this machine, and reads
// the outcome from the message list and the kept listing. The single test connects, waits for a
// full listing, stops a leaf, sees the split, brings the leaf back and splits it again. The
// helpers read the global Main, so they work only while it exists. Answers arrive through the
// event loop, so the steps wait on conditions with time limits.
class tst_EndToEnd : public QObject {
    Q_OBJECT

    static QStringList splitLines() {
        QStringList out;
        for (int i = 0; i < Main->ListBox1->Count(); ++i) {
            const QString line = ToQ(Main->ListBox1->Line(i));
            if (line.startsWith("Split found"))
                out << line;
        }
        return out;
    }
    static QString lastLine() {
        const int n = Main->ListBox1->Count();
        return n ? ToQ(Main->ListBox1->Line(n - 1)) : QString();
    }
    static bool baselineHas(const QString& name) {
        // The pointer is null until a listing has been kept; that is a plain no, so the waits can
        // start right after the click.
        if (!Main->Previous())
            return false;
        for (const auto& n : *Main->Previous())
            if (ToQ(n) == name)
                return true;
        return false;
    }

private slots:
    void initTestCase() {
        if (!NgircdNetwork::isInstalled())
            QSKIP("ngircd is not installed (scripts/test installs it)");
        SocketStartup();
        SetApplicationTitle("xCorvane 1.0a");
    }

    void splitOfALeaf() {
        NgircdNetwork net;
        QVERIFY2(net.start(), qPrintable(net.lastError()));
        Server = "127.0.0.1";
        Port = net.hubPort();
        UserName = RealName = NickName = "Pelmor";
        QStringList errors;
        SetExceptionReporter([&](const AnsiString& m) { errors << ToQ(m); });
        Main = new TMain();
        Main->Identd1->SetPort(0);
        Main->show();

        QTest::mouseClick(Main->Button1, Qt::LeftButton);
        QCOMPARE(Main->Button1->text(), QString("&Stop"));
        // The hub asks for its cookie before it registers us, and refuses the first LINKS.
        QTRY_VERIFY_WITH_TIMEOUT(baselineHas(NgircdNetwork::Leaf2) &&
                                     baselineHas(NgircdNetwork::Leaf1) &&
                                     baselineHas(NgircdNetwork::Hub),
                                 20000);
        QVERIFY(Main->ListBox1->Count() >= 1);
        QVERIFY(ToQ(Main->ListBox1->Line(0)).startsWith("PONG :"));
        QVERIFY(splitLines().isEmpty());

        QVERIFY2(net.stopServer(NgircdNetwork::Leaf2), qPrintable(net.lastError()));
        QTRY_COMPARE_WITH_TIMEOUT(lastLine(), QString("Split found : leaf2.test.net"), 15000);
        QCOMPARE(splitLines(), QStringList{"Split found : leaf2.test.net"});

        QVERIFY2(net.startServer(NgircdNetwork::Leaf2), qPrintable(net.lastError()));
        // The next split can be seen only once a listing names the leaf again, as a loss is found
        // by comparing with the last listing.
        QTRY_VERIFY_WITH_TIMEOUT(baselineHas(NgircdNetwork::Leaf2), 15000);
        QVERIFY2(net.stopServer(NgircdNetwork::Leaf2), qPrintable(net.lastError()));
        QTRY_COMPARE_WITH_TIMEOUT(splitLines().size(), 2, 15000);
        QCOMPARE(splitLines(),
                 (QStringList{"Split found : leaf2.test.net", "Split found : leaf2.test.net"}));
        QCOMPARE(lastLine(), QString("Split found : leaf2.test.net"));
        QVERIFY(errors.isEmpty());

        QTest::mouseClick(Main->Button1, Qt::LeftButton);
        delete Main;
        Main = nullptr;
        // The reporter holds a reference to the local errors, so it is taken away before that list
        // goes.
        SetExceptionReporter({});
        QVERIFY(net.stop());
    }
};

QTEST_MAIN(tst_EndToEnd)
#include "tst_e2e.moc"
