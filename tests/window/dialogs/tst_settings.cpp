// The settings: their load with defaults, the dialog, its keys and its save.
#include "platform/registry.h"
#include "support/temp_store.h"
#include "window/dialogs/uSettings.h"
#include "window/forms/forms.h"
#include "window/startup.h"
#include "window/uMain.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <map>
#include <memory>
#include <sys/stat.h>

using namespace corvane;

using namespace corvane::testing;

namespace {

// The order in which the settings are read at the load. Port is last, at index 4, and is the only
// number, so tests that loop over the names choose type 4 for that index and type 1 for the texts.
const char* const Names[] = {"Server", "RealName", "UserName", "NickName", "Port"};

// The four bytes of a stored number, lowest first. 6668 is 0x1A0C and becomes 0c 1a 00 00.
QByteArray Dword(std::uint32_t n) {
    QByteArray b;
    for (int i = 0; i < 4; ++i)
        b += char((n >> (8 * i)) & 0xff);
    return b;
}

// The type and bytes of a stored value, "none" when it is missing.
QByteArray Raw(const char* name) {
    // The result is the type, a colon and the data, as in "1:Pelmor", so one comparison covers
    // both. The key is opened without being created, which keeps a check from changing the store
    // it looks at.
    TRegistry reg;
    if (!reg.OpenKey(KeyPath, false))
        return "none";
    const std::optional<TRegValue> v = reg.ReadRaw(name);
    return v ? QByteArray::number(v->Type) + ":" + QByteArray::fromStdString(v->Data) : "none";
}

// Stores a value of any type and length, also ones the settings themselves would not write. The
// key is created when it is missing. A failed QVERIFY returns from this helper alone, though the
// failure still counts for the running test.
void Put(const char* name, int type, const QByteArray& data) {
    TRegistry reg;
    QVERIFY(reg.OpenKey(KeyPath, true));
    reg.WriteRaw(name, std::uint32_t(type), data.toStdString());
}

// Reads the values in memory, not the store. The order is that of the dialog's fields: Port is
// second and RealName comes after UserName, unlike in Names.
QStringList Values() {
    return {QString::fromStdString(Server), QString::number(Port), QString::fromStdString(UserName),
            QString::fromStdString(RealName), QString::fromStdString(NickName)};
}

// In the order of Values(). Three of the texts are equal, so a mix-up among them does not show
// here; the tests that need to see one use Typed or values of their own.
const QStringList Defaults = {QStringLiteral("irc.oftc.net"), QStringLiteral("6668"),
                              QStringLiteral("Pelmor"), QStringLiteral("Pelmor"),
                              QStringLiteral("Pelmor")};
// Every entry differs from its default and from the others, so an unsaved field or two swapped
// ones show up in a comparison.
const QStringList Typed = {QStringLiteral("new.example"), QStringLiteral("7000"),
                           QStringLiteral("nu"), QStringLiteral("nr"), QStringLiteral("nn")};

} // namespace

class TestSettings : public QObject {
    Q_OBJECT

    std::unique_ptr<TTempStore> m_home;
    // Where the store is expected below the temporary folder; init() sets it anew for each test.
    QString m_file;
    // The error texts that would otherwise be shown to the user, in the order they came.
    QStringList m_reports;

    // Edit1 to Edit5 in the order of Values(): Server, Port, UserName, RealName, NickName.
    static QStringList EditTexts(TSettings& dlg) {
        return {dlg.Edit1->text(), dlg.Edit2->text(), dlg.Edit3->text(), dlg.Edit4->text(),
                dlg.Edit5->text()};
    }
    static void Type(TSettings& dlg, const QStringList& texts) {
        // The fields stand in the order of Values(), so texts must hold five entries in that same
        // order.
        QLineEdit* edits[] = {dlg.Edit1, dlg.Edit2, dlg.Edit3, dlg.Edit4, dlg.Edit5};
        for (int i = 0; i < 5; ++i)
            edits[i]->setText(texts[i]);
    }

    // The start fails with Message, and so does OK with the typed values, in its box.
    void LoadAndSaveFail(const QString& Message) {
        try {
            LoadSettings();
            QFAIL("the load did not fail");
        } catch (const ERegistryException& e) {
            QCOMPARE(QString::fromStdString(e.Message()), Message);
        }
        TSettings dlg;
        QCOMPARE(SaveTyped(dlg), 1);
        QCOMPARE(m_reports, QStringList{Message + QLatin1Char('.')});
    }

    // Types the Typed values and clicks OK, in the dialog's modal loop.
    static int SaveTyped(TSettings& dlg) {
        return Drive(dlg, [&] {
            Type(dlg, Typed);
            QTest::mouseClick(dlg.BitBtn1, Qt::LeftButton);
        });
    }

    // What OK does with Text typed in the edit At and the rest as Typed: whether the dialog
    // stays open, where the focus is then, and how the dialog ends (Cancel, where OK left it
    // open).
    struct TOk {
        int Result = 0;
        bool OpenAfterOk = false;
        QWidget* Focused = nullptr;
    };
    static TOk OkWith(TSettings& dlg, int At, const QString& Text) {
        QStringList typed = Typed;
        typed[At] = Text;
        TOk ok;
        ok.Result = Drive(dlg, [&] {
            Type(dlg, typed);
            QTest::mouseClick(dlg.BitBtn1, Qt::LeftButton);
            ok.OpenAfterOk = dlg.isVisible();
            ok.Focused = dlg.focusWidget();
            if (ok.OpenAfterOk)
                QTest::mouseClick(dlg.BitBtn2, Qt::LeftButton);
        });
        return ok;
    }

    // Shows the dialog modally and runs act inside its modal loop; a dialog that does not
    // close gives 99 after a while instead of blocking.
    static int Drive(TSettings& dlg, const std::function<void()>& act) {
        // A timer of 0 fires only once an event loop runs, so act starts inside ShowModal(), with
        // the dialog already showing.
        QTimer::singleShot(0, &dlg, act);
        QTimer guard;
        guard.setSingleShot(true);
        // No test expects 99, so a dialog that hangs fails the comparison of its result. The timer
        // is a local object and is gone with the return, so it cannot close a later showing of the
        // same dialog.
        connect(&guard, &QTimer::timeout, &dlg, [&dlg] { dlg.done(99); });
        guard.start(10000);
        return dlg.ShowModal();
    }

private slots:
    void init() {
        m_home = std::make_unique<TTempStore>();
        QVERIFY(m_home->isValid());
        m_file = m_home->File();
        m_reports.clear();
        SetExceptionReporter(
            [this](const AnsiString& text) { m_reports << QString::fromStdString(text); });
        LoadSettings();
    }
    void cleanup() { SetExceptionReporter({}); }

    void firstStartWritesTheDefaults() {
        // In the order of Names, with the type in front: 1 for the texts, 4 for the number.
        const QByteArray expected[] = {"1:irc.oftc.net", "1:Pelmor", "1:Pelmor", "1:Pelmor",
                                       "4:" + Dword(6668)};
        for (int i = 0; i < 5; ++i)
            QCOMPARE(Raw(Names[i]), expected[i]);
        QCOMPARE(Values(), Defaults);
        // The TLS switch is off, written after the five in the same update.
        QCOMPARE(Raw("TLS"), "4:" + Dword(0));
        const QByteArray file = FileBytes(m_file);
        // The place in the file shows the order of writing: a name found further on was added
        // later.
        QVERIFY(file.indexOf("\"TLS\"") > file.indexOf("\"Port\""));
        QVERIFY(!Tls);
        TSettings dlg;
        // The fields are filled when the dialog is made, without its being shown.
        QCOMPARE(EditTexts(dlg), Defaults);
        QVERIFY(!dlg.CheckBox1->isChecked());
    }

    // Use TLS: saved with the others on OK, kept as it was on Cancel, read at the next start.
    void useTls_data() {
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("ticked, OK") << true << "4:" + Dword(1);
        QTest::newRow("ticked, Cancel") << false << "4:" + Dword(0);
    }
    void useTls() {
        QFETCH(bool, ok);
        QFETCH(QByteArray, stored);
        TSettings dlg;
        QCOMPARE(Drive(dlg,
                       [&] {
                           dlg.CheckBox1->setChecked(true);
                           QTest::mouseClick(ok ? dlg.BitBtn1 : dlg.BitBtn2, Qt::LeftButton);
                       }),
                 ok ? 1 : 2);
        QCOMPARE(Raw("TLS"), stored);
        QCOMPARE(Tls, ok);
        // Turns the value in memory to the opposite first, so that only a real read from the store
        // can bring it back. With OK it goes from true to false, and the load must make it true
        // again.
        Tls = !ok;
        LoadSettings();
        QCOMPARE(Tls, ok);
        TSettings next;
        QCOMPARE(next.CheckBox1->isChecked(), ok);
        QCOMPARE(Values(), Defaults);
    }

    // Notify comes after the five, with its default 1; the box shows it and OK saves it.
    void notifyIsStoredAndShown_data() {
        QTest::addColumn<QByteArray>("stored"); // "none": missing
        QTest::addColumn<bool>("checked");
        QTest::newRow("missing: on") << QByteArray("none") << true;
        QTest::newRow("1") << Dword(1) << true;
        QTest::newRow("0") << Dword(0) << false;
        QTest::newRow("any other number: on") << Dword(7) << true;
    }
    void notifyIsStoredAndShown() {
        QFETCH(QByteArray, stored);
        QFETCH(bool, checked);
        TRegistry reg;
        QVERIFY(reg.OpenKey(KeyPath, false));
        // The load in init() has already stored the default, so there is a value to delete; the
        // row "none" then leaves it missing.
        QVERIFY(reg.DeleteValue("Notify"));
        if (stored != "none")
            Put("Notify", REG_DWORD, stored);
        LoadSettings();
        // A missing value is written back as 1, but one that exists is left alone: 7 stays 7 in
        // the store although it is read simply as on.
        QCOMPARE(Raw("Notify"), "4:" + (stored == "none" ? Dword(1) : stored));
        QCOMPARE(Notify, checked);
        QCOMPARE(Values(), Defaults);
        const QString file = QString::fromLatin1(FileBytes(m_file));
        QVERIFY2(file.indexOf("\"Notify\"") > file.indexOf("\"Port\""), qPrintable(file));

        TSettings dlg;
        QCOMPARE(dlg.NotifyBox->isChecked(), checked);
        QCOMPARE(Drive(dlg,
                       [&] {
                           QTest::mouseClick(dlg.NotifyBox, Qt::LeftButton);
                           QTest::mouseClick(dlg.BitBtn1, Qt::LeftButton);
                       }),
                 1);
        // The click turned the box over and OK saved it, as 0 or 1 only: a stored 7, shown as
        // ticked, is now 0.
        QCOMPARE(Notify, !checked);
        QCOMPARE(Raw("Notify"), "4:" + Dword(checked ? 0 : 1));
        // A Port that is no number keeps it as it was, and saves nothing.
        QCOMPARE(Drive(dlg,
                       [&] {
                           // OK is refused because of this text and leaves the dialog open. The
                           // click on Cancel is what ends it, hence the result 2; had OK gone
                           // through, it would be 1.
                           dlg.Edit2->setText("x");
                           QTest::mouseClick(dlg.NotifyBox, Qt::LeftButton);
                           QTest::mouseClick(dlg.BitBtn1, Qt::LeftButton);
                           QTest::mouseClick(dlg.BitBtn2, Qt::LeftButton);
                       }),
                 2);
        QCOMPARE(Notify, !checked);
        QCOMPARE(Raw("Notify"), "4:" + Dword(checked ? 0 : 1));
    }

    void oneMissingValueGetsItsDefault_data() {
        QTest::addColumn<int>("missing");
        // One row for each index into Names, called by the name of the value that will be missing.
        for (int i = 0; i < 5; ++i)
            QTest::newRow(Names[i]) << i;
    }
    void oneMissingValueGetsItsDefault() {
        QFETCH(int, missing);
        // In the order of Names. The empty server is there on purpose: an empty text is a value
        // that exists, so it must survive the load in the rows where another value is missing.
        const QByteArray own[] = {"", "r", "u", "n", Dword(7000)};
        const QByteArray defaults[] = {"irc.oftc.net", "Pelmor", "Pelmor", "Pelmor", Dword(6668)};
        for (int i = 0; i < 5; ++i)
            Put(Names[i], i == 4 ? 4 : 1, own[i]);
        TRegistry reg;
        QVERIFY(reg.OpenKey(KeyPath, false));
        QVERIFY(reg.DeleteValue(Names[missing]));
        LoadSettings();
        for (int i = 0; i < 5; ++i) {
            // Only the deleted value may turn into its default. With index 4 missing, Port is back
            // at 6668 while the four texts keep what was put there.
            const QByteArray data = i == missing ? defaults[i] : own[i];
            QCOMPARE(Raw(Names[i]), QByteArray::number(i == 4 ? 4 : 1) + ":" + data);
        }
    }

    // A value left by another tool, read at start-up.
    void storedValue_data() {
        QTest::addColumn<int>("index"); // into Names
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("loaded"); // as Values() shows it; empty with an error
        QTest::addColumn<QString>("error");
        // The empty text loaded is meant literally here, because the error is empty too. In the
        // rows with an error, the loaded column is not looked at.
        QTest::newRow("empty text stays empty") << 1 << 1 << QByteArray() << QString() << QString();
        // The length of 5 makes the zero part of the stored data; the load drops it and gives the
        // four letters.
        QTest::newRow("terminating zero")
            << 3 << 1 << QByteArray("Nick\0", 5) << QStringLiteral("Nick") << QString();
        QTest::newRow("REG_EXPAND_SZ")
            << 2 << 2 << QByteArray("%USER%") << QStringLiteral("%USER%") << QString();
        // The port keeps the low 16 bits of the stored number: 65536 is 0x10000 and leaves 0, and
        // 0xffffffff in the next row leaves 65535.
        QTest::newRow("port 65536") << 4 << 4 << Dword(65536) << QStringLiteral("0") << QString();
        QTest::newRow("port -1") << 4 << 4 << Dword(0xffffffff) << QStringLiteral("65535")
                                 << QString();
        QTest::newRow("binary server") << 0 << 3 << QByteArray("x") << QString()
                                       << QStringLiteral("Invalid data type for 'Server'");
        QTest::newRow("dword nick") << 3 << 4 << Dword(1) << QString()
                                    << QStringLiteral("Invalid data type for 'NickName'");
        // Text that looks like a port is not converted: the type has to fit as well, as the two
        // rows above show for the names.
        QTest::newRow("text port") << 4 << 1 << QByteArray("6668") << QString()
                                   << QStringLiteral("Invalid data type for 'Port'");
        // The type is right but the data is five bytes long instead of four, which gives another
        // message than a wrong type.
        QTest::newRow("long port") << 4 << 4 << QByteArray(5, '\0') << QString()
                                   << QStringLiteral("Failed to get data for 'Port'");
    }
    void storedValue() {
        QFETCH(int, index);
        QFETCH(int, type);
        QFETCH(QByteArray, data);
        QFETCH(QString, loaded);
        QFETCH(QString, error);
        Put(Names[index], type, data);
        // Taken after Put(), so the later comparisons show what the load itself wrote, which must
        // be nothing since no value is missing.
        const QByteArray before = FileBytes(m_file);
        try {
            LoadSettings();
            // Reached only when the load went through, so a row that names an error fails here.
            QVERIFY2(error.isEmpty(), "no error raised");
        } catch (const ERegistryException& e) {
            QCOMPARE(QString::fromStdString(e.Message()), error);
            QCOMPARE(FileBytes(m_file), before); // nothing was missing, nothing written
            return;
        }
        // Values() lists Port second.
        const int shown[] = {0, 3, 2, 4, 1};
        // shown[] turns an index into Names into one into Values(): Port goes from 4 to 1 and
        // RealName from 1 to 3. The other four values must still be the defaults.
        QStringList expected = Defaults;
        expected[shown[index]] = loaded;
        QCOMPARE(Values(), expected);
        // A port cut to 16 bits is not written back; the store keeps the number it had.
        QCOMPARE(FileBytes(m_file), before);
        TSettings dlg;
        QCOMPARE(EditTexts(dlg), expected);
    }

    // Defaults are all written before the first read; the reads go in their order.
    void firstBadValueStopsTheLoad() {
        TRegistry reg;
        QVERIFY(reg.OpenKey(KeyPath, false));
        // Clears all five; three then come back with a type that cannot be read, which leaves
        // Server and NickName missing.
        for (const char* name : Names)
            reg.DeleteValue(name);
        reg.WriteRaw("RealName", REG_BINARY, "r");
        reg.WriteRaw("UserName", REG_BINARY, "u");
        reg.WriteRaw("Port", REG_BINARY, "p");
        // A marker that is neither the default nor stored, so the check below can tell whether
        // Server was read before the load stopped.
        Server = "before";
        try {
            LoadSettings();
            QFAIL("the load did not fail");
        } catch (const ERegistryException& e) {
            QCOMPARE(e.Message(), AnsiString("Invalid data type for 'RealName'"));
        }
        // Server comes before the bad RealName and so has its new value. NickName would be read
        // after it, yet its default is in the store, so writing does not wait for the reads.
        QCOMPARE(Server, AnsiString("irc.oftc.net"));
        QCOMPARE(Raw("NickName"), QByteArray("1:Pelmor"));
    }

    void unwritableStore() {
        // An ordinary file takes the place of the configuration folder. No folder can be made
        // below a file, whatever rights the user has, so the failure is certain and its reason is
        // known.
        const QString blocker = m_home->path() + QStringLiteral("/blocker");
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocker));
        const QString why = QStringLiteral("Failed to set data for 'Server': the folder '") +
                            blocker + QStringLiteral("/corvane' cannot be made (Not a directory)");
        // On OK the values in memory are new all the same.
        LoadAndSaveFail(why);
        // The save failed at the store, but the typed values were taken over before that and stay
        // in force.
        QCOMPARE(Values(), Typed);
    }

    // A store in a folder others can write is neither read nor written: the file there could
    // have been swapped for anything.
    void openStoreFolderIsNotWritten() {
        const QByteArray dir = QFile::encodeName(QFileInfo(m_file).path());
        const QByteArray before = FileBytes(m_file);
        // The box says which folder, and why it is refused.
        const QString refused = QStringLiteral("Failed to set data for 'Server': the folder '") +
                                QString::fromUtf8(dir) +
                                QStringLiteral("' is writable by group or others (mode 0777)");
        // chmod() is not subject to the umask, so the folder gets exactly the mode that the
        // message quotes.
        QCOMPARE(::chmod(dir.constData(), 0777), 0);
        // Read as carefully as written: a store others could swap is not taken at the start.
        LoadAndSaveFail(refused);
        // Neither the load nor the OK may have touched the file, although the mode would have let
        // them.
        QCOMPARE(FileBytes(m_file), before);
        QCOMPARE(::chmod(dir.constData(), 0700), 0);
        QCOMPARE(FileBytes(m_file), before);
    }

    // A name that would end its IRC line early is refused where it is typed: nothing changes
    // and nothing is saved.
    void namesThatEndALine_data() {
        QTest::addColumn<int>("edit"); // in the order of Typed
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("report");
        QTest::newRow("NickName with CR LF")
            << 4 << QStringLiteral("Pelmor\r\nQUIT :gone")
            << QStringLiteral("'NickName' may not hold CR, LF or NUL.");
        QTest::newRow("UserName with LF")
            << 2 << QStringLiteral("a\nb")
            << QStringLiteral("'UserName' may not hold CR, LF or NUL.");
        QTest::newRow("RealName with NUL")
            << 3 << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b"))
            << QStringLiteral("'RealName' may not hold CR, LF or NUL.");
        QTest::newRow("Server with CR") << 0 << QStringLiteral("irc.example\r")
                                        << QStringLiteral("'Server' may not hold CR, LF or NUL.");
    }
    void namesThatEndALine() {
        QFETCH(int, edit);
        QFETCH(QString, text);
        QFETCH(QString, report);
        const QByteArray before = FileBytes(m_file);
        TSettings dlg;
        const TOk ok = OkWith(dlg, edit, text);
        QCOMPARE(ok.Result, 2);
        // The dialog stays open on the field to mend.
        QVERIFY(ok.OpenAfterOk);
        QLineEdit* edits[] = {dlg.Edit1, dlg.Edit2, dlg.Edit3, dlg.Edit4, dlg.Edit5};
        QCOMPARE(ok.Focused, edits[edit]);
        QCOMPARE(m_reports, QStringList{report});
        QCOMPARE(Values(), Defaults);
        QCOMPARE(FileBytes(m_file), before);
    }

    void damagedStore() {
        const QByteArray junk = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Corvane]\n\"Ser";
        QFile f(m_file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(junk);
        f.close();
        try {
            LoadSettings();
            QFAIL("the load did not fail");
        } catch (const ERegistryException& e) {
            QVERIFY2(e.Message().find(m_file.toStdString()) != std::string::npos,
                     e.Message().c_str());
        }
        TSettings dlg;
        QCOMPARE(SaveTyped(dlg), 1);
        QCOMPARE(m_reports.size(), 1);
        QVERIFY2(m_reports[0].contains(m_file), qPrintable(m_reports[0]));
        QCOMPARE(FileBytes(m_file), junk);
    }

    // The Port edit through OK: the number's rules, and a port from 1 to 65535. A text that
    // is no port leaves the dialog open on the edit with a box, and saves and changes nothing.
    void portText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("saved");      // when taken
        QTest::addColumn<QString>("report"); // when refused
        const QString range = QStringLiteral("Port must be a number from 1 to 65535.");
        const auto noNumber = [](const QString& t) {
            return QLatin1Char('\'') + t + QStringLiteral("' is not a valid integer value.");
        };
        QTest::newRow("leading blank") << QStringLiteral(" 6668") << 6668 << QString();
        QTest::newRow("plus") << QStringLiteral("+6668") << 6668 << QString();
        QTest::newRow("hex") << QStringLiteral("$1A0C") << 6668 << QString();
        QTest::newRow("1") << QStringLiteral("1") << 1 << QString();
        QTest::newRow("65535") << QStringLiteral("65535") << 65535 << QString();
        QTest::newRow("0") << QStringLiteral("0") << 0 << range;
        QTest::newRow("65536") << QStringLiteral("65536") << 0 << range;
        QTest::newRow("70000") << QStringLiteral("70000") << 0 << range;
        QTest::newRow("-1") << QStringLiteral("-1") << 0 << range;
        QTest::newRow("$FFFFFFFF") << QStringLiteral("$FFFFFFFF") << 0 << range;
        QTest::newRow("lowest") << QStringLiteral("-2147483648") << 0 << range;
        for (const char* t :
             {"6668 ", "", "$", "-", "-$1", "$1FFFFFFFF", "2147483648", "-2147483649", "abc"}) {
            const QString text = QString::fromLatin1(t);
            QTest::newRow(*t ? t : "empty") << text << 0 << noNumber(text);
        }
    }
    void portText() {
        QFETCH(QString, text);
        QFETCH(int, saved);
        QFETCH(QString, report);
        const QByteArray before = FileBytes(m_file);
        TSettings dlg;
        const TOk ok = OkWith(dlg, 1, text);
        if (!report.isEmpty()) {
            QVERIFY(ok.OpenAfterOk);
            QCOMPARE(ok.Focused, dlg.Edit2);
            QCOMPARE(dlg.Edit2->selectedText(), text);
            QCOMPARE(ok.Result, 2);
            QCOMPARE(m_reports, QStringList{report});
            QCOMPARE(Values(), Defaults);
            QCOMPARE(FileBytes(m_file), before);
        } else {
            QVERIFY(!ok.OpenAfterOk);
            QCOMPARE(ok.Result, 1);
            QCOMPARE(m_reports, QStringList());
            QCOMPARE(int(Port), saved);
            QCOMPARE(Raw("Port"), "4:" + Dword(std::uint32_t(saved)));
            QCOMPARE(Raw("Server"), QByteArray("1:new.example"));
        }
    }

    // A refused port mended in the open dialog is then saved with the rest.
    void refusedPortMendedInPlace() {
        TSettings dlg;
        QStringList typed = Typed;
        typed[1] = QStringLiteral("abc");
        QCOMPARE(Drive(dlg,
                       [&] {
                           Type(dlg, typed);
                           // Return in a field works as OK. The refusal then moves the focus from
                           // Edit5 to the port field.
                           QTest::keyClick(dlg.Edit5, Qt::Key_Return);
                           // Typed into whatever has the focus, without clearing it first. The
                           // 7000 comes out right only if the focus is on the port and "abc" is
                           // selected; otherwise the text would be added to or land in another
                           // field.
                           QTest::keyClicks(dlg.focusWidget(), QStringLiteral("7000"));
                           QTest::keyClick(dlg.focusWidget(), Qt::Key_Return);
                       }),
                 1);
        QCOMPARE(m_reports, QStringList{QStringLiteral("'abc' is not a valid integer value.")});
        QCOMPARE(Values(), Typed);
        QCOMPARE(Raw("Port"), "4:" + Dword(7000));
    }

    // Each way of closing the dialog: the result, and whether the edits were saved.
    void closing_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("key"); // 0: a mouse click
        QTest::addColumn<int>("result");
        QTest::newRow("OK clicked") << QStringLiteral("BitBtn1") << 0 << 1;
        QTest::newRow("Return in Edit1") << QStringLiteral("Edit1") << int(Qt::Key_Return) << 1;
        QTest::newRow("Enter in Edit5") << QStringLiteral("Edit5") << int(Qt::Key_Enter) << 1;
        QTest::newRow("Cancel clicked") << QStringLiteral("BitBtn2") << 0 << 2;
        QTest::newRow("Esc in Edit3") << QStringLiteral("Edit3") << int(Qt::Key_Escape) << 2;
        // Return belongs to the button it is pressed on: on Cancel it must not fall through to the
        // default button, OK.
        QTest::newRow("Return on Cancel") << QStringLiteral("BitBtn2") << int(Qt::Key_Return) << 2;
        // An empty target stands for dlg.close(), which has to count as a Cancel.
        QTest::newRow("close request") << QString() << 0 << 2;
    }
    void closing() {
        QFETCH(QString, target);
        QFETCH(int, key);
        QFETCH(int, result);
        const QByteArray before = FileBytes(m_file);
        TSettings dlg;
        // The rows are made before there is a dialog, so they can hold only names, which are
        // matched to its widgets here. at() throws on a name not listed, so a new target in the
        // rows needs an entry.
        const std::map<QString, QWidget*> byName = {{QStringLiteral("Edit1"), dlg.Edit1},
                                                    {QStringLiteral("Edit3"), dlg.Edit3},
                                                    {QStringLiteral("Edit5"), dlg.Edit5},
                                                    {QStringLiteral("BitBtn1"), dlg.BitBtn1},
                                                    {QStringLiteral("BitBtn2"), dlg.BitBtn2}};
        QWidget* w = target.isEmpty() ? nullptr : byName.at(target);
        const auto act = [&] {
            Type(dlg, Typed);
            if (target.isEmpty())
                dlg.close();
            else if (key == 0)
                QTest::mouseClick(w, Qt::LeftButton);
            else
                QTest::keyClick(w, Qt::Key(key));
        };
        QCOMPARE(Drive(dlg, act), result);
        QVERIFY(!dlg.isVisible());
        QCOMPARE(m_reports, QStringList());
        // Closing does not reset the fields, not even on Cancel. That happens at the next showing,
        // as reopenShowsTheStoredValues() checks.
        QCOMPARE(EditTexts(dlg), Typed);
        QCOMPARE(Values(), result == 1 ? Typed : Defaults);
        if (result == 1)
            QCOMPARE(Raw("NickName"), QByteArray("1:nn"));
        else
            QCOMPARE(FileBytes(m_file), before);
    }

    // Nothing fills the edits again once the dialog is made: text typed before a Cancel is
    // shown at the next Setup, where an OK saves it; after an OK the edits stay as typed.
    void reopenShowsWhatWasTyped() {
        const QByteArray before = FileBytes(m_file);
        TSettings dlg;
        QCOMPARE(Drive(dlg,
                       [&] {
                           Type(dlg, Typed);
                           QTest::keyClick(dlg.Edit2, Qt::Key_Escape);
                       }),
                 2);
        QCOMPARE(Values(), Defaults);
        QCOMPARE(FileBytes(m_file), before);
        QStringList shown;
        // Closes the dialog with Button, taking what its edits show as it opens.
        const auto closeWith = [&](QWidget* Button) {
            return Drive(dlg, [&, Button] {
                shown = EditTexts(dlg);
                QTest::mouseClick(Button, Qt::LeftButton);
            });
        };
        QCOMPARE(closeWith(dlg.BitBtn1), 1);
        QCOMPARE(shown, Typed);
        QCOMPARE(Values(), Typed);
        QCOMPARE(Raw("Port"), "4:" + Dword(7000));
        QCOMPARE(closeWith(dlg.BitBtn2), 2);
        QCOMPARE(shown, Typed);
    }

    // Texts have no length limit and keep every byte through the dialog.
    void textsAreKeptWhole() {
        // Longer than the 32767 characters a QLineEdit takes by default, so the text would be cut
        // if the dialog did not raise that limit.
        const AnsiString long_(40000, 'x');
        // The two escaped bytes are one accented letter in UTF-8. They must come back as the same
        // two bytes after the way through the field's text and out again.
        const AnsiString accented = "J\xc3\xbcrgen";
        Put("Server", REG_SZ, QByteArray::fromStdString(long_));
        Put("RealName", REG_SZ, QByteArray::fromStdString(accented));
        LoadSettings();
        TSettings dlg;
        QCOMPARE(dlg.Edit1->text().size(), 40000);
        // Nothing is typed: OK writes back what the fields hold, so a loss in either direction
        // shows in the store.
        QCOMPARE(Drive(dlg, [&] { QTest::mouseClick(dlg.BitBtn1, Qt::LeftButton); }), 1);
        QCOMPARE(Raw("Server"), "1:" + QByteArray::fromStdString(long_));
        QCOMPARE(Raw("RealName"), "1:" + QByteArray::fromStdString(accented));
    }

    void layout() {
        TSettings dlg;
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Settings"));
        QCOMPARE(dlg.windowFlags(), Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        QCOMPARE(dlg.size(), QSize(284, 128));
        QCOMPARE(dlg.minimumSize(), dlg.maximumSize());
        QCOMPARE(dlg.pos(), QPoint(230, 102));
        QCOMPARE(dlg.font().family(), QStringLiteral("MS Sans Serif"));
        QCOMPARE(dlg.font().pixelSize(), 11);
        const std::pair<QLabel*, QRect> labels[] = {
            {dlg.Label1, {24, 8, 38, 13}},  {dlg.Label2, {40, 32, 24, 13}},
            {dlg.Label3, {4, 56, 63, 13}},  {dlg.Label4, {4, 80, 63, 13}},
            {dlg.Label5, {4, 104, 63, 13}},
        };
        for (const auto& [label, rect] : labels) {
            QVERIFY(label->font().bold());
            // The designed place when the text fits it; otherwise whole and clear of the edits.
            if (label->sizeHint().width() <= rect.width()) {
                QCOMPARE(label->geometry(), rect);
            } else {
                QCOMPARE(label->width(), label->sizeHint().width());
                QCOMPARE(label->y(), rect.y());
                QVERIFY(label->x() >= 0);
                QVERIFY(label->geometry().right() < 72);
            }
        }
        // Each edit is named by its label for a screen reader; the boxes by their texts.
        const std::pair<QLabel*, QLineEdit*> named[] = {{dlg.Label1, dlg.Edit1},
                                                        {dlg.Label2, dlg.Edit2},
                                                        {dlg.Label3, dlg.Edit3},
                                                        {dlg.Label4, dlg.Edit4},
                                                        {dlg.Label5, dlg.Edit5}};
        for (const auto& [label, edit] : named) {
            QCOMPARE(edit->accessibleName(), label->text());
            QCOMPARE(label->buddy(), edit);
            QCOMPARE(QAccessible::queryAccessibleInterface(edit)->text(QAccessible::Name),
                     label->text());
        }
        QWidget* const order[] = {dlg.Edit1, dlg.Edit2,   dlg.Edit3,   dlg.Edit4,
                                  dlg.Edit5, dlg.BitBtn1, dlg.BitBtn2, dlg.CheckBox1};
        for (int i = 0; i < 5; ++i)
            QCOMPARE(order[i]->geometry(), QRect(72, 4 + 24 * i, 121, 21));
        // Use TLS under the buttons in their column, inside the form and over nothing else.
        QCOMPARE(dlg.CheckBox1->geometry(), QRect(204, 64, 75, 17));
        QCOMPARE(dlg.CheckBox1->text(), QStringLiteral("Use TLS"));
        QVERIFY(dlg.rect().contains(dlg.CheckBox1->geometry()));
        for (int i = 0; i < 7; ++i)
            QVERIFY(!order[i]->geometry().intersects(dlg.CheckBox1->geometry()));
        for (int i = 0; i + 1 < 8; ++i) {
            QWidget* next = order[i]->nextInFocusChain();
            while (next->focusPolicy() == Qt::NoFocus)
                next = next->nextInFocusChain();
            QCOMPARE(next, order[i + 1]);
        }
        QCOMPARE(dlg.BitBtn1->geometry(), QRect(204, 4, 75, 25));
        QCOMPARE(dlg.BitBtn2->geometry(), QRect(204, 32, 75, 25));
        // The notification box is new: below the buttons, clear of every designed field.
        QCOMPARE(dlg.NotifyBox->geometry().topLeft(), QPoint(204, 102));
        QCOMPARE(dlg.NotifyBox->text(), QStringLiteral("Notify"));
        QVERIFY(QRect(QPoint(0, 0), dlg.size()).contains(dlg.NotifyBox->geometry()));
        QVERIFY(dlg.NotifyBox->sizeHint().width() <= dlg.NotifyBox->width());
        for (QWidget* w :
             std::initializer_list<QWidget*>{dlg.Edit5, dlg.Label5, dlg.BitBtn2, dlg.CheckBox1})
            QVERIFY(!w->geometry().intersects(dlg.NotifyBox->geometry()));
        // Last in the tab order, after Use TLS above it.
        QWidget* afterTls = dlg.CheckBox1->nextInFocusChain();
        while (afterTls->focusPolicy() == Qt::NoFocus)
            afterTls = afterTls->nextInFocusChain();
        QCOMPARE(afterTls, dlg.NotifyBox);
        QCOMPARE(dlg.BitBtn1->text(), QStringLiteral("OK"));
        QCOMPARE(dlg.BitBtn2->text(), QStringLiteral("Cancel"));
        QVERIFY(dlg.BitBtn1->isDefault());
        QVERIFY(!dlg.BitBtn1->icon().isNull());
        QVERIFY(!dlg.BitBtn2->icon().isNull());
    }

    // Setup in the window started as the program starts it: the dialog shows the stored values,
    // and a second Setup what was typed before its Cancel.
    void setupFromTheStartedWindow() {
        Put("Server", REG_SZ, "irc.stored.test");
        QCOMPARE(Startup(false), 0);
        QVERIFY(Main);
        const auto end = qScopeGuard([] {
            delete Main;
            delete Settings;
            Settings = nullptr;
        });
        QStringList shown;
        const auto setup = [&](const std::function<void()>& act) {
            QTimer::singleShot(0, Main, [&] {
                QVERIFY(Settings && Settings->isVisible());
                shown = EditTexts(*Settings);
                act();
                QTest::mouseClick(Settings->BitBtn2, Qt::LeftButton);
            });
            QTest::mouseClick(Main->Button2, Qt::LeftButton);
        };
        setup([] { Settings->Edit1->setText(QStringLiteral("irc.typed.test")); });
        QCOMPARE(shown, (QStringList{"irc.stored.test", "6668", "Pelmor", "Pelmor", "Pelmor"}));
        setup([] {});
        QCOMPARE(shown.front(), QStringLiteral("irc.typed.test"));
    }

    // A store error at start-up: the report, exit code 1, and no window.
    void startupReportsStoreError() {
        // init() has already loaded a good store, so the bad value is met only by the load inside
        // Startup().
        Put("Server", REG_BINARY, "x");
        QCOMPARE(Startup(), 1);
        QCOMPARE(m_reports.size(), 1);
        // The address differs from run to run, so only its form is checked. The module is the name
        // of this test program; renaming the program means changing this text.
        const QRegularExpression report(QStringLiteral(
            "^Exception ERegistryException in module tst_settings at 0x[0-9a-f]+\\.\\n"
            "Invalid data type for 'Server'\\.$"));
        QVERIFY2(report.match(m_reports[0]).hasMatch(), qPrintable(m_reports[0]));
        // The start has to stop before either form is made, so both global pointers are still
        // null.
        QVERIFY(Main == nullptr);
        QVERIFY(Settings == nullptr);
    }

    void startupReportsDamagedStore_data() {
        QTest::addColumn<QByteArray>("content");
        // The literal is split after \x7f because E is itself a hexadecimal digit and would
        // otherwise be read as part of the escape.
        QTest::newRow("junk") << QByteArray("\x7f"
                                            "ELF\x02\x01 not a store at all\n");
        QTest::newRow("truncated in a value") << QByteArray(
            "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Corvane]\n\"Server\"=\"irc.exa");
        // Here the cut is inside the name of the key, before any value; the row above breaks off
        // inside a value's text.
        QTest::newRow("truncated in a key") << QByteArray("REGEDIT4\n\n[HKEY_CURRENT_USER\\Softw");
        // The line itself is well formed; only the header that should come first is missing, and
        // that alone must be enough to refuse the file.
        QTest::newRow("no header") << QByteArray("\"Server\"=\"x\"\n");
    }

    // A store that cannot be parsed stops the start-up with a message naming the file, and
    // is left exactly as it was.
    void startupReportsDamagedStore() {
        QFETCH(QByteArray, content);
        QDir().mkpath(QFileInfo(m_file).path());
        {
            // The inner block closes the file, and with that writes out its buffer, before
            // Startup() reads it.
            QFile f(m_file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        QCOMPARE(Startup(), 1);
        QCOMPARE(m_reports.size(), 1);
        // The message goes on differently for each kind of damage, so only its beginning and the
        // path are checked.
        QVERIFY2(m_reports[0].startsWith("Exception ERegistryException in module tst_settings"),
                 qPrintable(m_reports[0]));
        QVERIFY2(m_reports[0].contains(m_file), qPrintable(m_reports[0]));
        QVERIFY(Main == nullptr);
        QCOMPARE(FileBytes(m_file), content);
    }
};

// Sets up a QApplication, which the dialogs need, unlike a main for tests without widgets.
QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
