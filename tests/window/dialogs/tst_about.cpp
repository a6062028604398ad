// The About box: its lines, its closing, and one fresh box per showing.
#include "window/dialogs/appicon.h"
#include "window/dialogs/uAbout.h"
#include "window/forms/forms.h"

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
        const std::tuple<QLabel*, int, int, bool> labels[] = {
            {about.Label1, 7, 16, true},
            {about.Label2, 35, 11, false},
            {about.Label3, 51, 11, false},
            {about.Label4, 67, 11, true},
        };
        int below = 0;
        for (const auto& [label, top, pixels, bold] : labels) {
            // Centred in the 286 pixels, whatever width the font gives the text.
            QCOMPARE(label->y(), top);
            QVERIFY2(qAbs(label->x() + label->width() / 2 - 143) <= 1, qPrintable(label->text()));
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
    // Without a main window it stands where it was designed; with one, as far from the main
    // window as the design puts it (2 pixels up and left of the main window's place).
    void freshBoxEachShowing_data() {
        QTest::addColumn<bool>("deleteOnClose");
        QTest::addColumn<bool>("ownerIsMain");
        QTest::addColumn<QPoint>("place");
        QTest::newRow("freed after the showing") << false << false << QPoint(227, 101);
        QTest::newRow("freed by closing") << true << false << QPoint(227, 101);
        QTest::newRow("over a moved main window") << false << true << QPoint(498, 398);
    }
    void freshBoxEachShowing() {
        QFETCH(bool, deleteOnClose);
        QFETCH(bool, ownerIsMain);
        QFETCH(QPoint, place);
        QWidget owner;
        owner.move(500, 400);
        owner.show();
        SetMainForm(ownerIsMain ? &owner : nullptr);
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
            QCOMPARE(shownAt, place);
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
