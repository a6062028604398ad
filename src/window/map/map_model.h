#pragma once
// The Network map's rows: the tree of the last listing, and under its uplink each server that
// is split now, with the time it left. Rows are named by their server, so a view can keep its
// expanded rows and its selection across listings.

#include "core/net_tree.h"

#include <QAbstractItemModel>
#include <QDateTime>
#include <QHash>
#include <vector>

namespace corvane {

// A server split now, as the last listing that had it showed it.
struct TMapSplit {
    TLinkEntry Last;
    QDateTime LeftAt;
};

class TMapModel : public QAbstractItemModel {
public:
    enum TColumn { ServerColumn, DescriptionColumn, HopsColumn, GoneColumn, ColumnCount };
    // A row's server, upper-cased, and "split:" before it for a split: the same server names
    // the same row from one listing to the next.
    static constexpr int KeyRole = Qt::UserRole + 1;
    static constexpr int SplitRole = Qt::UserRole + 2;

    explicit TMapModel(QObject* Parent = nullptr);

    // Now: the time the "gone" column counts to.
    void SetNetwork(const TNetTree& Tree, const std::vector<TMapSplit>& Splits, QDateTime Now);
    bool Flat() const { return FFlat; }
    int Servers() const { return FServers; }
    int Splits() const { return FSplits; }
    // The row of a key, or an invalid index.
    QModelIndex Find(const QString& Key) const;
    QList<QString> Keys() const { return FByKey.keys(); }

    QModelIndex index(int Row, int Column, const QModelIndex& Parent = {}) const override;
    QModelIndex parent(const QModelIndex& Child) const override;
    int rowCount(const QModelIndex& Parent = {}) const override;
    int columnCount(const QModelIndex& Parent = {}) const override;
    QVariant data(const QModelIndex& Index, int Role = Qt::DisplayRole) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation,
                        int Role = Qt::DisplayRole) const override;

private:
    struct TNode {
        QString Server; // as it is to be seen
        QString Info;
        int Hops = -1;
        bool Split = false;
        QDateTime LeftAt;
        int Parent = -1;
        int Row = 0;
        std::vector<int> Kids;
    };
    // Node 0 is the invisible root; the top rows are its kids.
    std::vector<TNode> FNodes;
    QHash<QString, int> FByKey;
    QDateTime FNow;
    bool FFlat = false;
    int FServers = 0;
    int FSplits = 0;

    static QString Key(const QString& Server, bool Split);
};

} // namespace corvane
