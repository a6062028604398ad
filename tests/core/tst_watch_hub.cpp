// The hub between a watch and its consumers: who is told, in which order, and that a listener
// may change the set of listeners from inside its own call.

#include "core/watch_hub.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "platform/report.h"

#include <QtTest>
#include <memory>

using namespace corvane;

class tst_WatchHub : public QObject {
    Q_OBJECT

    std::unique_ptr<TWatch> watch;
    std::unique_ptr<TWatchHub> hub;
    QStringList told;

    TWatchListener Recorder(const QString& Name) {
        return {.Event = [this, Name](const TWatchLine& E) { told << Name + ": " + ToQ(E.Text); },
                .AnswerEvent =
                    [this, Name](const TWatchLine& E) { told << Name + " answer: " + ToQ(E.Text); },
                .Answered = [this, Name] { told << Name + " answered"; }};
    }

private slots:
    void initTestCase() { SocketStartup(); }
    void init() {
        told.clear();
        watch = std::make_unique<TWatch>();
        watch->Identd1->SetPort(0);
        hub = std::make_unique<TWatchHub>(*watch);
    }
    void cleanup() {
        hub.reset();
        watch.reset();
    }

    // Each event reaches every listener in the order they subscribed; an answer's events come
    // after the event itself, its end once after the last.
    void order() {
        hub->Subscribe(Recorder("a"));
        hub->Subscribe(Recorder("b"));
        TStringList first{"hub", "leaf"}, second{"hub"};
        watch->LinksReceived(first);
        watch->LinksReceived(second);
        QTRY_COMPARE_WITH_TIMEOUT(
            told,
            (QStringList{"a: Split found : leaf", "b: Split found : leaf",
                         "a answer: Split found : leaf", "b answer: Split found : leaf",
                         "a answered", "b answered"}),
            5000);
    }

    // A listener that unsubscribes itself and subscribes another while told: the one gone
    // hears nothing more, the new one hears from the next event on.
    void listenersChangeWhileTold() {
        TWatchHub::TId first = 0;
        first = hub->Subscribe({.Event = [&](const TWatchLine& E) {
            told << "first: " + ToQ(E.Text);
            hub->Unsubscribe(first);
            hub->Subscribe(Recorder("second"));
        }});
        watch->OnLine(TWatchLine::Pong("one"));
        watch->OnLine(TWatchLine::Pong("two"));
        QCOMPARE(told, (QStringList{"first: one", "second: two"}));
    }

    // A start that raises (no server given) ends the run it began, and the program sees the
    // exception.
    void startThatRaisesEndsTheRun() {
        hub->Subscribe({.Started = [&](const AnsiString& N) { told << "started " + ToQ(N); },
                        .Stopped = [&] { told << "stopped"; }});
        TWatchSettings settings;
        settings.Port = 6667;
        settings.UserName = settings.RealName = settings.NickName = "Pelmor";
        QVERIFY_THROWS_EXCEPTION(Exception, hub->Start(settings));
        QCOMPARE(told, (QStringList{"started :6667", "stopped"}));
        QVERIFY(!hub->Running());
        hub->End();
        QCOMPARE(told.size(), 2);
    }
};

QTEST_GUILESS_MAIN(tst_WatchHub)
#include "tst_watch_hub.moc"
