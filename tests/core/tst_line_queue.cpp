// The queue that hands lines out in slices: a listener that raises loses its one line, never
// the lines after it.

#include "core/line_queue.h"
#include "platform/report.h"

#include <QtTest>
#include <optional>

using namespace corvane;

class tst_LineQueue : public QObject {
    Q_OBJECT

private slots:
    // Raised on the first line (in the push) or on one a later slice hands out (from the
    // loop): the rest still come, in order, and the report says why.
    void listenerThatRaises_data() {
        QTest::addColumn<bool>("fromLoop");
        QTest::newRow("in the push") << false;
        QTest::newRow("in a later slice") << true;
    }
    void listenerThatRaises() {
        QFETCH(bool, fromLoop);
        constexpr int kLines = 1000000; // far more than one slice hands out
        QStringList reports;
        SetExceptionReporter([&](const AnsiString& m) { reports << ToQ(m); });
        int next = 0, seen = 0;
        bool inOrder = true, pushed = false, raised = false;
        TLineQueue queue([&](const TWatchLine& l) {
            inOrder = inOrder && std::stoi(l.Text) == seen++;
            if (!raised && pushed == fromLoop) {
                raised = true;
                throw Exception("listener failed");
            }
        });
        TLineWork work;
        work.Add([&]() -> std::optional<TWatchLine> {
            if (next == kLines)
                return std::nullopt;
            return TWatchLine::Pong(std::to_string(next++));
        });
        try {
            queue.Push(std::move(work));
        } catch (const Exception& e) {
            reports << ToQ(e.Message());
        }
        pushed = true;
        QTRY_COMPARE_WITH_TIMEOUT(seen, kLines, 30000);
        QVERIFY(raised);
        QVERIFY(inOrder);
        QCOMPARE(reports.size(), 1);
        QVERIFY2(reports[0].startsWith("listener failed"), qPrintable(reports[0]));
        SetExceptionReporter({});
    }
};

QTEST_GUILESS_MAIN(tst_LineQueue)
#include "tst_line_queue.moc"
