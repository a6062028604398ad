#pragma once
// The Network map window: the tree of the last listing with the servers split now greyed under
// their uplink. It follows each listing and keeps the rows the user expanded and selected.

#include "map_model.h"

#include <QWidget>

class QLabel;
class QTreeView;

namespace corvane {

class TMapWindow : public QWidget {
public:
    explicit TMapWindow(QWidget* Parent = nullptr);

    // A new listing, or the same one with the splits' times counted on.
    void SetNetwork(const TNetTree& Tree, const std::vector<TMapSplit>& Splits, QDateTime Now);
    // No listing yet (or the watch stopped before the first).
    void SetEmpty(const QString& Why);

    TMapModel* Model;
    QTreeView* Tree;
    QLabel* Summary;

private:
    bool FFilled = false;
};

} // namespace corvane
