// The pace learner on a test clock: the gap between LINKS found from refusals and answers,
// turns taken by others, and the tick of the counts between.

#include "core/pace.h"
#include "platform/report.h"

#include <QRegularExpression>
#include <QtTest>

using namespace corvane;
using namespace std::chrono_literals;

namespace {

const TClockTime kStart = TClockTime{} + 1h;

TClockTime At(double Seconds) {
    return kStart + std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::duration<double>(Seconds));
}

} // namespace

class tst_Pace : public QObject {
    Q_OBJECT

private slots:
    // Steps: "ask T", "answered T", "refused T" (LINKS), "lusers refused", "lusers answered".
    // After each answer or refusal the transcript has "pace P next F+G": the learned pace, and
    // the next LINKS due at F + G with up to a fifth of G more (the jitter); after a LUSERS
    // step "tick T". Times in seconds.
    void steps_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("transcript");
        QTest::newRow("unpaced: every 2 s from the ask")
            << QStringList{"ask 0", "answered 0.5", "ask 2", "answered 2.3"}
            << QStringList{"pace 2 next 0+2", "pace 2 next 2+2"};
        // Each refusal before any answer moves the gap out, the step doubling up to 8 s.
        QTest::newRow("refusals before an answer")
            << QStringList{"ask 0", "answered 0", "ask 2",  "refused 2",  "ask 4",  "refused 4",
                           "ask 8", "refused 8",  "ask 16", "refused 16", "ask 32", "refused 32"}
            << QStringList{"pace 2 next 0+2",   "pace 4 next 0+4",   "pace 8 next 0+8",
                           "pace 16 next 0+16", "pace 24 next 0+24", "pace 40 next 0+40"};
        // A server that answers every 10 s: the first answer at 16 s; the refusals before it
        // may have been others' turns, so gaps between are tried, down to a refusal.
        QTest::newRow("found from above")
            << QStringList{"ask 0",     "answered 0",  "ask 2",     "refused 2",   "ask 4",
                           "refused 4", "ask 8",       "refused 8", "ask 16",      "answered 16",
                           "ask 26",    "answered 26", "ask 32.5",  "refused 32.5"}
            << QStringList{"pace 2 next 0+2",   "pace 4 next 0+4",    "pace 8 next 0+8",
                           "pace 16 next 0+16", "pace 16 next 16+10", "pace 10 next 26+6.5",
                           "pace 10 next 26+10"};
        // Refused at a gap answered before: asked again at every tick; the turn won so is
        // followed by a longer wait, the next turn left to the others.
        QTest::newRow("others take the turns")
            << QStringList{"ask 0",      "answered 0", "ask 2",     "refused 2", "ask 4",
                           "answered 4", "ask 8",      "refused 8", "ask 10.5",  "answered 10.5"}
            << QStringList{"pace 2 next 0+2", "pace 4 next 0+4", "pace 4 next 4+2.5",
                           "pace 4 next 8+2", "pace 4 next 10.5+3.75"};
        // Settled at 4 s by a refusal below it; ten answers in a row there, and a shorter gap
        // is tried again.
        QStringList steps{"ask 0", "answered 0", "ask 2",   "refused 2",
                          "ask 4", "answered 4", "ask 6.5", "refused 6.5"};
        QStringList transcript{"pace 2 next 0+2", "pace 4 next 0+4", "pace 4 next 4+2.5",
                               "pace 4 next 4+4"};
        for (int i = 1; i <= 10; ++i) {
            steps << QString("ask %1").arg(4 + 4 * i) << QString("answered %1").arg(4 + 4 * i);
            transcript << QString("pace 4 next %1+%2").arg(4 + 4 * i).arg(i < 10 ? 4 : 2.9375);
        }
        QTest::newRow("a shorter gap after ten answers") << steps << transcript;
        // The counts between the LINKS slow down when refused, never past the pace.
        QTest::newRow("the tick of the counts")
            << QStringList{"lusers refused", "ask 0",          "answered 0",
                           "ask 2",          "refused 2",      "lusers refused",
                           "lusers refused", "lusers refused", "lusers answered"}
            << QStringList{"tick 2", "pace 2 next 0+2", "pace 4 next 0+4", "tick 4",
                           "tick 4", "tick 4",          "tick 2"};
    }
    void steps() {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, transcript);
        TPace pace;
        pace.Seed(3);
        QStringList got;
        const auto seconds = [](std::chrono::milliseconds ms) {
            return QString::number(double(ms.count()) / 1000);
        };
        // "pace P next F+G" as expected when the due time lies in its jitter, else as it is.
        const auto links = [&](qsizetype i) {
            const QString expected = transcript.value(i);
            const QStringList parts = expected.section(' ', 3).split('+');
            const QString shown = "pace " + seconds(pace.Pace()) + " next ";
            if (parts.size() == 2) {
                const auto from = At(parts[0].toDouble());
                const auto gap = std::chrono::milliseconds(qRound64(parts[1].toDouble() * 1000));
                const auto due = pace.LinksDue();
                if (due >= from + gap && due <= from + gap + gap / 5)
                    return shown + parts[0] + "+" + parts[1];
            }
            return shown + "at " +
                   seconds(std::chrono::duration_cast<std::chrono::milliseconds>(pace.LinksDue() -
                                                                                 kStart));
        };
        for (const QString& step : steps) {
            const QString verb = step.section(' ', 0, 0);
            const QString rest = step.section(' ', 1);
            if (verb == "ask")
                pace.LinksAsked(At(rest.toDouble()));
            else if (verb == "answered" || verb == "refused") {
                if (verb == "answered")
                    pace.LinksAnswered(At(rest.toDouble()));
                else
                    pace.LinksRefused(At(rest.toDouble()));
                got << links(got.size());
            } else if (step == "lusers refused" || step == "lusers answered") {
                if (step == "lusers refused")
                    pace.LusersRefused();
                else
                    pace.LusersAnswered();
                got << "tick " + seconds(pace.Tick());
            } else
                got << "unknown step: " + step;
        }
        if (got != transcript)
            qWarning("got: %s", qPrintable(got.join(" | ")));
        QCOMPARE(got, transcript);
        // Paced once a LINKS was refused for pace, not by a refused count.
        QCOMPARE(pace.Paced(), steps.indexOf(QRegularExpression("refused .*")) >= 0);
    }
};

QTEST_GUILESS_MAIN(tst_Pace)
#include "tst_pace.moc"
