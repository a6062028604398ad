/*
 * Turns a server tree and a list of split servers into rows for a tree view. SetNetwork() rebuilds
 * the whole node array inside a model reset: tree servers first, then splits, then the links
 * between them, the sorted siblings and the key lookup. A model index carries its node's number in
 * that array, so the other methods are plain lookups, and an index taken before a rebuild must not
 * be used after it.
 */
#include "map_model.h"

#include "core/detector.h"
#include "platform/visible.h"

#include <QApplication>
#include <QPalette>
#include <algorithm>
#include <chrono>

namespace corvane {

namespace {

QString Shown(const AnsiString& Name) {
    return QString::fromStdString(VisibleName(Name));
}

QString ShownText(const AnsiString& Text) {
    return VisibleText(QString::fromUtf8(Text.data(), qsizetype(Text.size())));
}

} // namespace

TMapModel::TMapModel(QObject* Parent) : QAbstractItemModel(Parent) {
    // The root exists before the first listing, since rowCount() reads node 0 for an invalid
    // parent.
    FNodes.emplace_back();
}

QString TMapModel::Key(const QString& Server, bool Split) {
    return (Split ? QStringLiteral("split:") : QString()) + Server.toUpper();
}

void TMapModel::SetNetwork(const TNetTree& Tree, const std::vector<TMapSplit>& Splits,
                           QDateTime Now) {
    beginResetModel();
    FNodes.assign(1, TNode{});
    FByKey.clear();
    FNow = Now;
    FFlat = Tree.Flat();
    FServers = int(Tree.Size());
    FSplits = int(Splits.size());

    // Servers of the tree: by name, which hashes by the name a peer wrote.
    std::vector<int> nodeOf(Tree.Size(), 0);
    QHash<QString, int> byName;
    // An uplink must come before its servers in this order: nodeOf of one not yet added is still
    // 0, which would make the server below it a top row.
    for (std::uint32_t at : Tree.Order()) {
        const TLinkEntry& e = Tree.Entry(at);
        TNode n;
        n.Server = Shown(e.Server);
        n.Info = ShownText(e.Info);
        n.Hops = e.Hops.value_or(-1);
        // Flattened links tell no uplinks: every server is a top row.
        n.Parent = FFlat || Tree.Parent(at) == TNetTree::kNone ? 0 : nodeOf[Tree.Parent(at)];
        nodeOf[at] = int(FNodes.size());
        byName.insert(QString::fromStdString(UpperCase(e.Server)), nodeOf[at]);
        FNodes.push_back(std::move(n));
    }
    // Splits under their uplink, which may be another split; what reaches no row of the tree
    // (an unknown uplink, uplinks in a circle) is a top row.
    const int first = int(FNodes.size());
    QHash<QString, int> splitByName;
    for (const TMapSplit& s : Splits) {
        TNode n;
        n.Server = Shown(s.Last.Server);
        n.Info = ShownText(s.Last.Info);
        n.Hops = s.Last.Hops.value_or(-1);
        n.Split = true;
        n.LeftAt = s.LeftAt;
        splitByName.insert(QString::fromStdString(UpperCase(s.Last.Server)), int(FNodes.size()));
        FNodes.push_back(std::move(n));
    }
    // A second pass, because an uplink may come later in Splits than the server under it. A lookup
    // that gives 0 found nothing, as no name maps to the root.
    for (std::size_t i = 0; i < Splits.size(); ++i) {
        const QString up = QString::fromStdString(UpperCase(Splits[i].Last.Uplink));
        int parent = byName.value(up, 0);
        // A linked server wins over a split of the same name.
        if (parent == 0)
            parent = splitByName.value(up, 0);
        FNodes[first + int(i)].Parent = parent == first + int(i) ? 0 : parent;
    }
    // A split whose uplinks among the splits run in a circle hangs from nothing: cut it loose.
    std::vector<char> state(FNodes.size(), 0); // 1: on the walk, 2: leads to the root
    state[0] = 2;
    // Each walk climbs from a split to a node known to lead to the root, or back to one of its
    // own. With 5 under 6 and 6 under 5, the walk from 5 returns to 5, which becomes a top row and
    // keeps 6 below it.
    for (int i = first; i < int(FNodes.size()); ++i) {
        std::vector<int> walk;
        int at = i;
        while (state[at] == 0) {
            state[at] = 1;
            walk.push_back(at);
            at = FNodes[at].Parent;
        }
        if (state[at] == 1)
            FNodes[at].Parent = 0;
        // The whole walk now leads to the root, so later walks stop at these nodes.
        for (int w : walk)
            state[w] = 2;
    }
    // Starts at 1, as the root's own Parent is -1. Parents must be final here: Kids is not
    // corrected later.
    for (int i = 1; i < int(FNodes.size()); ++i)
        FNodes[FNodes[i].Parent].Kids.push_back(i);
    // Row is the place among sorted siblings, kept so that parent() and Find() need no search.
    // Names equal but for case stay in the order added, linked servers before splits.
    for (TNode& n : FNodes) {
        std::stable_sort(n.Kids.begin(), n.Kids.end(), [this](int a, int b) {
            return QString::compare(FNodes[a].Server, FNodes[b].Server, Qt::CaseInsensitive) < 0;
        });
        for (int r = 0; r < int(n.Kids.size()); ++r)
            FNodes[n.Kids[r]].Row = r;
    }
    for (int i = 1; i < int(FNodes.size()); ++i)
        FByKey.insert(Key(FNodes[i].Server, FNodes[i].Split), i);
    endResetModel();
}

QModelIndex TMapModel::Find(const QString& Key) const {
    const int at = FByKey.value(Key, 0);
    return at == 0 ? QModelIndex() : createIndex(FNodes[at].Row, 0, quintptr(at));
}

QModelIndex TMapModel::index(int Row, int Column, const QModelIndex& Parent) const {
    const int p = Parent.isValid() ? int(Parent.internalId()) : 0;
    if (p < 0 || p >= int(FNodes.size()) || Row < 0 || Row >= int(FNodes[p].Kids.size()) ||
        Column < 0 || Column >= ColumnCount)
        return {};
    return createIndex(Row, Column, quintptr(FNodes[p].Kids[Row]));
}

QModelIndex TMapModel::parent(const QModelIndex& Child) const {
    if (!Child.isValid())
        return {};
    const int p = FNodes[Child.internalId()].Parent;
    // A top row's parent is the root, which views know only as the invalid index.
    return p <= 0 ? QModelIndex() : createIndex(FNodes[p].Row, 0, quintptr(p));
}

int TMapModel::rowCount(const QModelIndex& Parent) const {
    if (Parent.isValid() && Parent.column() != 0)
        return 0;
    return int(FNodes[Parent.isValid() ? Parent.internalId() : 0].Kids.size());
}

int TMapModel::columnCount(const QModelIndex&) const {
    return ColumnCount;
}

QVariant TMapModel::data(const QModelIndex& Index, int Role) const {
    if (!Index.isValid())
        return {};
    const TNode& n = FNodes[Index.internalId()];
    switch (Role) {
    case Qt::DisplayRole:
        switch (Index.column()) {
        case ServerColumn:
            return n.Server;
        case DescriptionColumn:
            return n.Info;
        case HopsColumn:
            return n.Hops < 0 ? QVariant() : QVariant(n.Hops);
        case GoneColumn: {
            if (!n.Split)
                return {};
            // FNow is fixed by SetNetwork(), so the text changes only with the next call. Left at
            // 10:00:00 with FNow at 10:01:30 gives 90 seconds; a LeftAt after FNow counts as 0.
            const auto gone = std::chrono::seconds(std::max<qint64>(0, n.LeftAt.secsTo(FNow)));
            return QStringLiteral("left %1, gone %2")
                .arg(n.LeftAt.toLocalTime().toString(QStringLiteral("HH:mm:ss")),
                     QString::fromStdString(TDetector::DurationText(gone)));
        }
        }
        return {};
    case Qt::ForegroundRole:
        if (n.Split)
            return QApplication::palette().brush(QPalette::Disabled, QPalette::Text);
        return {};
    case Qt::ToolTipRole:
        if (n.Split && Index.column() == ServerColumn)
            return QStringLiteral("%1 is split from the network").arg(n.Server);
        return {};
    case KeyRole:
        return Key(n.Server, n.Split);
    case SplitRole:
        return n.Split;
    }
    return {};
}

QVariant TMapModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
    if (Orientation != Qt::Horizontal || Role != Qt::DisplayRole)
        return {};
    switch (Section) {
    case ServerColumn:
        return QStringLiteral("Server");
    case DescriptionColumn:
        return QStringLiteral("Description");
    case HopsColumn:
        return QStringLiteral("Hops");
    case GoneColumn:
        return QStringLiteral("Split");
    }
    return {};
}

} // namespace corvane
