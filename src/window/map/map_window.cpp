#include "map_window.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QScrollBar>
#include <QSet>
#include <QTreeView>
#include <QVBoxLayout>

namespace corvane {

namespace {

// Past this many rows a first listing is opened one level deep only.
constexpr int kExpandAllUpTo = 500;

void ExpandedKeys(const QTreeView* View, const QModelIndex& Parent, QSet<QString>& Keys) {
    const QAbstractItemModel* m = View->model();
    for (int r = 0; r < m->rowCount(Parent); ++r) {
        const QModelIndex i = m->index(r, 0, Parent);
        if (View->isExpanded(i)) {
            Keys.insert(i.data(TMapModel::KeyRole).toString());
            ExpandedKeys(View, i, Keys);
        }
    }
}

} // namespace

TMapWindow::TMapWindow(QWidget* Parent) : QWidget(Parent, Qt::Window) {
    setWindowTitle(QStringLiteral("Network map"));
    setObjectName(QStringLiteral("NetworkMap"));
    resize(640, 420);
    Model = new TMapModel(this);
    Summary = new QLabel(this);
    Summary->setWordWrap(true);
    Summary->setAccessibleName(QStringLiteral("Summary"));
    Tree = new QTreeView(this);
    Tree->setModel(Model);
    Tree->setUniformRowHeights(true);
    Tree->setAlternatingRowColors(true);
    Tree->setAccessibleName(QStringLiteral("Network map"));
    // The description takes the room the names, hops and times leave.
    Tree->header()->setStretchLastSection(false);
    Tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    Tree->header()->setSectionResizeMode(TMapModel::DescriptionColumn, QHeaderView::Stretch);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Summary);
    layout->addWidget(Tree);
    SetEmpty(QStringLiteral("No listing yet: the map follows the watch once it has one."));
}

void TMapWindow::SetEmpty(const QString& Why) {
    Model->SetNetwork(TNetTree(), {}, QDateTime::currentDateTimeUtc());
    Summary->setText(Why);
    FFilled = false;
}

void TMapWindow::SetNetwork(const TNetTree& Tree_, const std::vector<TMapSplit>& Splits,
                            QDateTime Now) {
    // The rows are made anew: what the user opened and chose is found again by its server.
    QSet<QString> expanded;
    ExpandedKeys(Tree, {}, expanded);
    const QString current = Tree->currentIndex().data(TMapModel::KeyRole).toString();
    QStringList selected;
    for (const QModelIndex& i : Tree->selectionModel()->selectedRows())
        selected << i.data(TMapModel::KeyRole).toString();
    const int scroll = Tree->verticalScrollBar()->value();
    const QList<QString> before = Model->Keys();

    Model->SetNetwork(Tree_, Splits, Now);

    if (!FFilled) {
        // Not expandAll(): the view would then open every row of later listings as well, the
        // ones the user closed included.
        const int depth = Model->Servers() + Model->Splits() <= kExpandAllUpTo ? -1 : 0;
        for (int r = 0; r < Model->rowCount(); ++r)
            Tree->expandRecursively(Model->index(r, 0), depth);
        FFilled = true;
    } else {
        for (const QString& key : expanded)
            if (const QModelIndex i = Model->Find(key); i.isValid())
                Tree->expand(i);
        // A row that is new (a part of the tree that left, or linked) opens, so that what
        // came with it shows.
        const QSet<QString> known(before.begin(), before.end());
        for (const QString& key : Model->Keys())
            if (!known.contains(key))
                if (const QModelIndex i = Model->Find(key); i.isValid() && Model->rowCount(i) > 0)
                    Tree->expand(i);
    }
    // Choosing the rows again must not scroll to them: that would open the rows they are in.
    const bool autoScroll = Tree->hasAutoScroll();
    Tree->setAutoScroll(false);
    for (const QString& key : selected)
        if (const QModelIndex i = Model->Find(key); i.isValid())
            Tree->selectionModel()->select(i,
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    if (const QModelIndex i = Model->Find(current); i.isValid())
        Tree->selectionModel()->setCurrentIndex(i, QItemSelectionModel::NoUpdate);
    Tree->setAutoScroll(autoScroll);
    Tree->verticalScrollBar()->setValue(scroll);

    QString text = QStringLiteral("%1 servers").arg(Model->Servers());
    if (Model->Splits() > 0)
        text += QStringLiteral(" · %1 split").arg(Model->Splits());
    if (Model->Flat())
        text += QStringLiteral(": this network hides or flattens its links, so the map is the "
                               "flat list of its servers");
    Summary->setText(text);
}

} // namespace corvane
