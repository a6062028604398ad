// The modules opened at their first use: what the loader says of one it cannot open, and what
// a program copied without its lib/corvane folder does: it starts, and says in one line what
// is missing where it is needed.

#include "platform/modules.h"
#include "support/program_environment.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace corvane;

// Asks for a module from inside the test process first, then runs the headless program as a child
// from a folder that holds nothing else. The child is judged by its exit code and by the last line
// it prints.
class TestModules : public QObject {
    Q_OBJECT

private slots:
    void unopenedModuleSaysWhy_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("said");
        QTest::newRow("no such file") << "no-such-module.so"
                                      << "entry"
                                      << "no-such-module.so";
        QTest::newRow("no such entry") << "tls.so"
                                       << "no_such_entry"
                                       << "no_such_entry";
    }
    void unopenedModuleSaysWhy() {
        QFETCH(QString, file);
        QFETCH(QString, symbol);
        QFETCH(QString, said);
        // The second ask meets whatever the first one left in the loader. Since error is a new,
        // empty string in each round, the first message cannot pass for the second.
        for (int ask = 0; ask < 2; ++ask) {
            std::string error;
            QVERIFY(!ModuleEntry(file.toUtf8().constData(), symbol.toUtf8().constData(), error));
            QVERIFY2(QString::fromStdString(error).contains(said), error.c_str());
            QVERIFY2(error.find('\n') == std::string::npos, error.c_str());
        }
    }

    void programWithoutModules_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("said");
        QTest::addColumn<int>("code");
        QTest::newRow("tls") << QStringList{"--tls", "--no-history"}
                             << "TLS is not available: " << 1;
        QTest::newRow("metrics") << QStringList{"--metrics", "127.0.0.1:0", "--no-history"}
                                 << "--metrics: metrics are not available: " << 2;
    }
    void programWithoutModules() {
        QFETCH(QStringList, args);
        QFETCH(QString, said);
        QFETCH(int, code);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The copy goes into a bin folder because the message is expected to name lib/corvane
        // beside that folder, as checked at the end.
        const QString lone = dir.filePath("bin/corvane-headless");
        QVERIFY(QDir().mkpath(dir.filePath("bin")));
        QVERIFY(QFile::copy(CORVANE_HEADLESS, lone));
        // A server that would take the connection and say nothing: neither option needs it to
        // fail, so nothing connects.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QProcess p;
        p.setProcessEnvironment(ProgramEnvironment(dir.filePath("config"), dir.filePath("data")));
        // With both streams merged, the message is found whichever one it was written to.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(lone, QStringList{"--server", "127.0.0.1", "--port",
                                  QString::number(server.serverPort()), "--ident-port", "0"}
                          << args);
        QVERIFY(p.waitForStarted());
        // The result is kept and the output read before the check, so that a program that hangs
        // still shows what it printed.
        const bool finished = p.waitForFinished(20000);
        const QString out = QString::fromUtf8(p.readAll());
        QVERIFY2(finished, qPrintable(out));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), code);
        const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
        QVERIFY2(!lines.isEmpty() && lines.last().contains(said), qPrintable(out));
        QVERIFY2(lines.last().contains(dir.filePath("lib/corvane/")), qPrintable(out));
        // A timeout of 0 is enough: the program has ended, so a connection it made would already
        // be waiting in the listening socket's queue.
        QVERIFY2(!server.waitForNewConnection(0), qPrintable(out));
    }
};

QTEST_GUILESS_MAIN(TestModules)
#include "tst_modules.moc"
