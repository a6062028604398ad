// The About box: its lines, its closing, and one fresh box per showing.
#include "dialogs/appicon.h"
#include "dialogs/uAbout.h"

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QtTest>
#include <functional>

using namespace corvane;

namespace {

// Shows the box modally and runs act inside its modal loop; a box that does not close gives
// 99 after a while instead of blocking.
int Drive(TAbout& about, const std::function<void()>& act) {
    QTimer::singleShot(0, &about, act);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &about, [&about] { about.done(99); });
    guard.start(10000);
    return about.ShowModal();
}

} // namespace

class TestAbout : public QObject {
    Q_OBJECT

private slots:
    void layout() {
        QWidget owner;
        TAbout about(&owner);
        QCOMPARE(about.windowTitle(), QStringLiteral("About"));
        // Only a close box: Qt adds the system menu that goes with it.
        const Qt::WindowFlags flags = about.windowFlags();
        QVERIFY(flags.testFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint));
        QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                           Qt::WindowContextHelpButtonHint)));
        QCOMPARE(about.size(), QSize(286, 87));
        QCOMPARE(about.minimumSize(), about.maximumSize());
        QCOMPARE(about.font().pixelSize(), 11);
        QCOMPARE(about.Label1->text(), QStringLiteral("Razid Corvane 2.0"));
        const std::tuple<QLabel*, QPoint, int, bool> labels[] = {
            {about.Label1, {41, 7}, 16, true},
            {about.Label2, {70, 35}, 11, false},
            {about.Label3, {89, 51}, 11, false},
            {about.Label4, {90, 67}, 11, true},
        };
        int below = 0;
        for (const auto& [label, place, pixels, bold] : labels) {
            QCOMPARE(label->pos(), place);
            QCOMPARE(label->font().pixelSize(), pixels);
            QCOMPARE(label->font().bold(), bold);
            QCOMPARE(label->font().family(), QStringLiteral("MS Sans Serif"));
            // Each line shows whole, inside the box and under the one before it.
            QVERIFY(!label->text().isEmpty());
            QCOMPARE(label->size(), label->sizeHint());
            QVERIFY2(label->geometry().right() < 286, qPrintable(label->text()));
            QVERIFY(label->y() >= below);
            below = label->y() + 13;
        }
    }

    void closing_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("close box") << false;
        QTest::newRow("Esc") << true;
    }
    void closing() {
        QFETCH(bool, escape);
        QWidget owner;
        TAbout about(&owner);
        const auto act = [&] {
            if (escape)
                QTest::keyClick(&about, Qt::Key_Escape);
            else
                about.close();
        };
        QCOMPARE(Drive(about, act), 2);
        QVERIFY(!about.isVisible());
    }

    // The About button's way: a new box owned by the main window for each showing, shown at
    // its own place, and gone once it has closed.
    void freshBoxEachShowing_data() {
        QTest::addColumn<bool>("deleteOnClose");
        QTest::newRow("freed after the showing") << false;
        QTest::newRow("freed by closing") << true;
    }
    void freshBoxEachShowing() {
        QFETCH(bool, deleteOnClose);
        QWidget owner;
        owner.move(500, 400);
        owner.show();
        for (int showing = 0; showing < 2; ++showing) {
            QPointer<TAbout> about = new TAbout(&owner);
            about->setAttribute(Qt::WA_DeleteOnClose, deleteOnClose);
            QPoint shownAt;
            QCOMPARE(Drive(*about,
                           [&] {
                               shownAt = about->pos();
                               about->close();
                           }),
                     2);
            QCOMPARE(shownAt, QPoint(227, 101));
            if (!deleteOnClose)
                delete about.data();
            QVERIFY(about.isNull());
            QVERIFY(owner.findChildren<TAbout*>().isEmpty());
        }
    }

    void appIcon() {
        const QIcon icon = AppIcon();
        QCOMPARE(icon.availableSizes(), (QList<QSize>{QSize(48, 48), QSize(128, 128)}));
        QVERIFY(!icon.pixmap(48).isNull());
    }
};

QTEST_MAIN(TestAbout)
#include "tst_about.moc"
