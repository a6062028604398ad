#pragma once
// Which happenings of a watch are worth a desktop notification, and their texts: the splits of
// one comparison together, each split over, a connection lost for a while, a count that drops
// on a network that hides its links, a time without answers (once, when it ends), servers new
// to the network (those of one answer together). Peer text is in the visible form the list uses.

#include "core/watch_hub.h"

#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <vector>

namespace corvane {

using TAlertSend = std::function<void(const QString& Summary, const QString& Body)>;

class TAlerts {
public:
    // Watch is asked whether a loss still lasts and which server it watches; Send gets each
    // notification.
    TAlerts(const TWatch& Watch, TAlertSend Send);

    // One line of an answer of the server (TWatch::OnAnswerLine): a split over is told at once
    // while they are few.
    void Line(const TWatchLine& Line);
    // The answer's last line is out (TWatch::OnAnswer): its splits, and its splits over past
    // kMaxEach, are told together. Returns how many splits it brought.
    int Answered();
    // A whole answer at once.
    void Answer(const std::vector<TWatchLine>& Lines);
    // TWatch::OnConnection.
    void Connection(bool Lost);
    // Line, Answered and Connection, for a TWatchHub.
    TWatchListener Listener();

    // How long a loss lasts before it is told; tests shorten it.
    std::chrono::milliseconds LostAfter{30000};
    // Asked at each notification, so that turning notifications off holds at once, for a
    // running watch too; none sends them all.
    std::function<bool()> Wanted;

private:
    // "2 servers split from irc.example.net: leaf1.example.net, leaf2.example.net" for the
    // first names of Count; past kMaxNames the rest are counted: "... and 3 more".
    static QString SplitText(const QString& Network, const QStringList& Servers, int Count);
    static constexpr int kMaxNames = 10;
    // The first kMaxNames of Count names, the rest counted.
    static QString NameList(const QStringList& Names, int Count);
    // Splits over in one answer told one by one; the rest of them are told together.
    static constexpr int kMaxEach = 3;

    void Tell(const QString& Summary, const QString& Body);
    QString Network() const;

    const TWatch& FWatch;
    TAlertSend FSend;
    // The answer told so far; only the names shown are kept: a listing may lose 100,000.
    QStringList FSplit, FOver;
    int FSplits = 0, FOvers = 0, FHiddenLost = 0;
    // The parts of the network that left in this answer, told one notification each; their
    // servers are not named again among the lone splits.
    QStringList FGroups;
    QSet<QString> FGroupRoots;
    QString FLoneUsers; // the users a lone split took, where known
    // Servers new to the network in this answer, told together: a hub that links with its
    // leaves is one notification.
    QStringList FLinkedNames;
    int FLinked = 0;
    int FGrouped = 0;
    QTimer FLostTimer;
};

} // namespace corvane
