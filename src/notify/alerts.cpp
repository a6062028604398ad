/*
 * Turns the lines of a watch's answer into a few notifications. Line sorts each line into
 * per-answer lists and counters, telling only the first splits over and the end of a blind time at
 * once; Answered then tells what was gathered and empties it for the next answer. Counters run
 * over everything while name lists stop at a limit, so a text can name a few servers and still
 * give the true total. Connection works apart from answers, through a timer that tells a loss only
 * if it lasts. Whatever is told passes through Tell.
 */
#include "alerts.h"

#include "platform/report.h"
#include "platform/visible.h"

namespace corvane {

namespace {

QString Visible(const AnsiString& Text) {
    return VisibleText(ToQ(Text));
}

// ", about 1,240 users" where the split's users are known.
QString UsersText(const TWatchLine& L) {
    return L.More->Users ? QStringLiteral(", about ") + ToQ(GroupedNumber(*L.More->Users)) +
                               QStringLiteral(" users")
                         : QString();
}

QString Servers(int N) {
    return QString::number(N) + (N == 1 ? QStringLiteral(" server") : QStringLiteral(" servers"));
}

} // namespace

// Watch is kept by reference and read again when the timer fires and for the network's name, so it
// must outlive this object.
TAlerts::TAlerts(const TWatch& Watch, TAlertSend Send) : FWatch(Watch), FSend(std::move(Send)) {
    FLostTimer.setSingleShot(true);
    QObject::connect(&FLostTimer, &QTimer::timeout, &FLostTimer, [this] {
        Guarded([this] {
            // A Stop, or a welcome that came meanwhile, ends the loss.
            if (FWatch.Disconnected())
                Tell(QStringLiteral("Connection lost"),
                     QStringLiteral("No connection to ") + Network() +
                         QStringLiteral(" for more than ") +
                         QString::number(
                             std::chrono::duration_cast<std::chrono::seconds>(LostAfter).count()) +
                         QStringLiteral(" s"));
        });
    });
}

QString TAlerts::Network() const {
    // The network's own name where its server gave one; else the server as the user set it.
    const AnsiString given = FWatch.GivenNetworkName();
    return Visible(given.empty() ? FWatch.Settings().Server : given);
}

QString TAlerts::NameList(const QStringList& Names, int Count) {
    QString text = Names.mid(0, kMaxNames).join(QStringLiteral(", "));
    // Count is the true total and may exceed the names kept: 13 servers give ten names and " and 3
    // more".
    if (Count > kMaxNames)
        text +=
            QStringLiteral(" and ") + QString::number(Count - kMaxNames) + QStringLiteral(" more");
    return text;
}

QString TAlerts::SplitText(const QString& Network, const QStringList& Servers, int Count) {
    // The parameter Servers hides the helper of that name, hence the qualified call.
    return corvane::Servers(Count) + QStringLiteral(" split from ") + Network +
           QStringLiteral(": ") + NameList(Servers, Count);
}

void TAlerts::Tell(const QString& Summary, const QString& Body) {
    // Without Wanted everything is sent; without FSend nothing is.
    if (FSend && (!Wanted || Wanted()))
        FSend(Summary, Body);
}

void TAlerts::Line(const TWatchLine& L) {
    // Only the names shown are put in their visible form.
    if (L.What == TEvent::NetSplit) {
        // Past kMaxEach parts, their servers are named with the lone splits.
        if (FGroups.size() >= kMaxEach)
            return;
        // Roots are stored in upper case so that the match below ignores letter case. A part's
        // NetSplit line has to come before the SplitFound lines of its servers, or those are
        // counted as lone splits.
        FGroupRoots.insert(ToQ(UpperCase(L.Server)));
        FGroups << ToQ(VisibleName(L.Server)) + QStringLiteral(" split from ") +
                       ToQ(VisibleName(L.More->Uplink)) + QStringLiteral(", taking ") +
                       Servers(int(L.More->Behind.value_or(0))) + QStringLiteral(" with it") +
                       UsersText(L);
    } else if (L.What == TEvent::SplitFound && !L.More->Root.empty() &&
               FGroupRoots.contains(ToQ(UpperCase(L.More->Root)))) {
        // Only counted, for the result of Answered; the part's own notification already covers
        // these servers.
        ++FGrouped;
    } else if (L.What == TEvent::SplitFound) {
        // The counter runs past the limit while the list stops at ten names, which keeps a huge
        // listing cheap.
        if (FSplits++ < kMaxNames)
            FSplit << ToQ(VisibleName(L.Server));
        // Each lone split with known users overwrites this, so it is used only when the answer had
        // exactly one.
        if (L.More->Users)
            FLoneUsers = UsersText(L);
    } else if (L.What == TEvent::Blind) {
        // Said once a blind time, when answers come again.
        Tell(QStringLiteral("No answer"),
             Visible(L.More->Network) + QStringLiteral(" answered nothing for ") +
                 ToQ(DurationText(std::chrono::seconds(L.More->Number))) +
                 QStringLiteral(": splits in that time may be missed"));
    } else if (L.What == TEvent::ServerLinked) {
        if (FLinked++ < kMaxNames)
            FLinkedNames << ToQ(VisibleName(L.Server));
    } else if (L.What == TEvent::SplitOver) {
        // The title says what happened; the body who, where and for how long.
        if (++FOvers <= kMaxEach)
            Tell(QStringLiteral("Split over"),
                 ToQ(VisibleName(L.Server)) + QStringLiteral(" back on ") + Network() +
                     (L.More->Seconds ? QStringLiteral(" after ") + ToQ(L.LengthText())
                                      : QString()));
        else if (FOvers - kMaxEach <= kMaxNames)
            FOver << ToQ(VisibleName(L.Server));
    }
    // Summed over the answer's lines and told as one number by Answered.
    FHiddenLost += L.More->HiddenLost;
}

int TAlerts::Answered() {
    // Each list and counter is emptied as it is taken, so nothing from this answer leaks into the
    // next.
    const QStringList split = std::exchange(FSplit, {}), over = std::exchange(FOver, {});
    const int splits = std::exchange(FSplits, 0), overs = std::exchange(FOvers, 0);
    const int hiddenLost = std::exchange(FHiddenLost, 0);
    const QStringList linked = std::exchange(FLinkedNames, {});
    // The first linked server's name is always kept, so a count of 1 guarantees that front()
    // exists.
    if (const int n = std::exchange(FLinked, 0); n > 0)
        Tell(QStringLiteral("Server linked"),
             n == 1 ? linked.front() + QStringLiteral(" joined ") + Network()
                    : Servers(n) + QStringLiteral(" joined ") + Network() + QStringLiteral(": ") +
                          NameList(linked, n));
    const QStringList groups = std::exchange(FGroups, {});
    const int grouped = std::exchange(FGrouped, 0);
    // Roots hold for one answer only; a later split behind the same server must not be taken for
    // part of this group.
    FGroupRoots.clear();
    for (const QString& g : groups)
        Tell(QStringLiteral("Net split"), g);
    const QString loneUsers = std::exchange(FLoneUsers, {});
    if (splits > 0)
        Tell(QStringLiteral("Net split"),
             SplitText(Network(), split, splits) + (splits == 1 ? loneUsers : QString()));
    // The first three were told by Line. With 14 splits over, this says 11 more, names the fourth
    // to the thirteenth and ends with "and 1 more".
    if (overs > kMaxEach) {
        // A hub back with its leaves would otherwise bury the desktop in notices.
        Tell(QStringLiteral("Split over"),
             QString::number(overs - kMaxEach) + QStringLiteral(" more back on ") + Network() +
                 QStringLiteral(": ") + NameList(over, overs - kMaxEach));
    }
    if (hiddenLost > 0)
        Tell(QStringLiteral("Servers lost"), Servers(hiddenLost) + QStringLiteral(" split from ") +
                                                 Network() + QStringLiteral(" (names hidden)"));
    // Counts servers, not notifications: two lone splits and four within told parts give 6.
    // Servers lost with hidden names are left out.
    return splits + grouped;
}

void TAlerts::Answer(const std::vector<TWatchLine>& Lines) {
    for (const TWatchLine& l : Lines)
        Line(l);
    Answered();
}

TWatchListener TAlerts::Listener() {
    // The callbacks hold this object's address, so the listener must not be called after it is
    // destroyed.
    return {.AnswerEvent = [this](const TWatchLine& E) { Line(E); },
            .Answered = [this] { Answered(); },
            .Connection = [this](bool Lost) { Connection(Lost); }};
}

// A connection that returns within LostAfter stops the timer and nothing is told. A second loss
// report while it runs starts the wait anew.
void TAlerts::Connection(bool Lost) {
    if (Lost)
        FLostTimer.start(LostAfter);
    else
        FLostTimer.stop();
}

} // namespace corvane
