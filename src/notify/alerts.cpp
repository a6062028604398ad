#include "alerts.h"

#include "platform/report.h"
#include "platform/visible.h"
#include "settings/settings_store.h"

namespace corvane {

namespace {

QString Visible(const AnsiString& Text) {
    return VisibleText(ToQ(Text));
}

QString Servers(int N) {
    return QString::number(N) + (N == 1 ? QStringLiteral(" server") : QStringLiteral(" servers"));
}

} // namespace

TAlerts::TAlerts(const TWatch& Watch, TNotifyEvent Send) : FWatch(Watch), FSend(std::move(Send)) {
    FLostTimer.setSingleShot(true);
    QObject::connect(&FLostTimer, &QTimer::timeout, &FLostTimer, [this] {
        Guarded([this] {
            // A Stop, or a welcome that came meanwhile, ends the loss.
            if (FWatch.Disconnected())
                Tell(QStringLiteral("Connection lost"),
                     QStringLiteral("Connection lost to ") + Network() +
                         QStringLiteral(" for more than ") +
                         QString::number(
                             std::chrono::duration_cast<std::chrono::seconds>(LostAfter).count()) +
                         QStringLiteral(" s"));
        });
    });
}

QString TAlerts::Network() const {
    return Visible(Server);
}

QString TAlerts::NameList(const QStringList& Names, int Count) {
    QString text = Names.mid(0, kMaxNames).join(QStringLiteral(", "));
    if (Count > kMaxNames)
        text +=
            QStringLiteral(" and ") + QString::number(Count - kMaxNames) + QStringLiteral(" more");
    return text;
}

QString TAlerts::SplitText(const QString& Network, const QStringList& Servers, int Count) {
    return corvane::Servers(Count) + QStringLiteral(" split from ") + Network +
           QStringLiteral(": ") + NameList(Servers, Count);
}

void TAlerts::Tell(const QString& Summary, const QString& Body) {
    // Read at each notification: the dialog's change holds at once, for a running watch too.
    if (Notify && FSend)
        FSend(Summary, Body);
}

void TAlerts::Answer(const std::vector<TWatchLine>& Lines) {
    // Only the names shown are put in their visible form: a listing may lose 100,000.
    QStringList split, over;
    int splits = 0, overs = 0, hiddenLost = 0;
    for (const TWatchLine& l : Lines) {
        if (l.Kind == TLineKind::Split) {
            if (splits++ < kMaxNames)
                split << ToQ(VisibleName(l.Server));
        } else if (l.Kind == TLineKind::Over) {
            if (++overs <= kMaxEach)
                Tell(QStringLiteral("Split over"), Visible(WithVisibleName(l.Text, l.Server)));
            else if (overs - kMaxEach <= kMaxNames)
                over << ToQ(VisibleName(l.Server));
        }
        hiddenLost += l.HiddenLost;
    }
    if (splits > 0)
        Tell(QStringLiteral("Net split"), SplitText(Network(), split, splits));
    if (overs > kMaxEach) {
        // A hub back with its leaves would otherwise bury the desktop in notices.
        Tell(QStringLiteral("Split over"),
             QString::number(overs - kMaxEach) + QStringLiteral(" more back on ") + Network() +
                 QStringLiteral(": ") + NameList(over, overs - kMaxEach));
    }
    if (hiddenLost > 0)
        Tell(QStringLiteral("Servers lost"), Servers(hiddenLost) + QStringLiteral(" split from ") +
                                                 Network() + QStringLiteral(" (names hidden)"));
}

void TAlerts::Connection(bool Lost) {
    if (Lost)
        FLostTimer.start(LostAfter);
    else
        FLostTimer.stop();
}

} // namespace corvane
