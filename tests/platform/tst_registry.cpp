// The registry stand-in: its reading rules, the store file's format and its durability.
#include "platform/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <sys/stat.h>

using namespace corvane;

namespace QTest {
template <> inline char* toString(const std::string& s) {
    return qstrdup(s.c_str());
}
} // namespace QTest

namespace {

const char* const KeyPath = "\\Software\\Corvane\\";

std::string Bytes(const QByteArray& a) {
    return std::string(a.constData(), std::size_t(a.size()));
}

QByteArray FileBytes(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

void PutFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

int Mode(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace

class TestRegistry : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_home;
    QString m_file;

    // A registry object on the key, as the settings module opens it.
    std::unique_ptr<TRegistry> Open() {
        auto reg = std::make_unique<TRegistry>();
        if (!reg->OpenKey(KeyPath, true))
            qWarning("the key could not be opened");
        return reg;
    }

private slots:
    void init() {
        m_home = std::make_unique<QTemporaryDir>();
        QVERIFY(m_home->isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home->path()));
        m_file = m_home->path() + QStringLiteral("/corvane/registry.reg");
    }

    void storeFollowsTheEnvironment_data() {
        QTest::addColumn<QByteArray>("xdg");
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QString>("expected");
        QTest::newRow("XDG_CONFIG_HOME") << QByteArray("/x/cfg/") << QByteArray("/h")
                                         << QStringLiteral("/x/cfg/corvane/registry.reg");
        QTest::newRow("empty means unset") << QByteArray("") << QByteArray("/h")
                                           << QStringLiteral("/h/.config/corvane/registry.reg");
        QTest::newRow("relative is ignored") << QByteArray("cfg") << QByteArray("/h")
                                             << QStringLiteral("/h/.config/corvane/registry.reg");
    }
    void storeFollowsTheEnvironment() {
        QFETCH(QByteArray, xdg);
        QFETCH(QByteArray, home);
        QFETCH(QString, expected);
        const QByteArray oldHome = qgetenv("HOME");
        qputenv("XDG_CONFIG_HOME", xdg);
        qputenv("HOME", home);
        const AnsiString file = TRegistry::DefaultStoreFile();
        qputenv("HOME", oldHome);
        QCOMPARE(QString::fromStdString(file), expected);
    }

    void openKeyPaths() {
        {
            TRegistry reg;
            QVERIFY(!reg.OpenKey("\\Software\\Corvane", false)); // not there yet
            QVERIFY(reg.OpenKey(KeyPath, true));
            QCOMPARE(reg.CurrentPath(), AnsiString("Software\\Corvane"));
            QCOMPARE(reg.RootKey(), HKEY_CURRENT_USER);
            reg.WriteString("Server", "a");
        }
        TRegistry reg;
        QVERIFY(reg.OpenKey("\\SOFTWARE", false)); // a parent exists through its child
        QVERIFY(reg.OpenKey("corvane", false));    // relative to the open key
        QCOMPARE(reg.CurrentPath(), AnsiString("SOFTWARE\\corvane"));
        QCOMPARE(reg.ReadString("SERVER"), AnsiString("a"));
        QVERIFY(!reg.OpenKey("\\Software\\Missing", false));
        QCOMPARE(reg.CurrentPath(), AnsiString("SOFTWARE\\corvane"));
        reg.CloseKey();
        QVERIFY(!reg.ValueExists("Server"));
        QVERIFY(!reg.OpenKey("\\Software\\\\Twice", true)); // an empty key name
    }

    // Another tool's value, read back by the reading rules for text.
    void readString_data() {
        QTest::addColumn<int>("type"); // -1: no such value
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        const QString invalid = QStringLiteral("Invalid data type for 'V'");
        QTest::newRow("REG_SZ") << 1 << QByteArray("Pelmor") << QByteArray("Pelmor") << QString();
        QTest::newRow("terminating zero dropped")
            << 1 << QByteArray("Pelmor\0", 7) << QByteArray("Pelmor") << QString();
        QTest::newRow("ends at the first zero")
            << 1 << QByteArray("ab\0cd", 5) << QByteArray("ab") << QString();
        QTest::newRow("empty") << 1 << QByteArray() << QByteArray() << QString();
        QTest::newRow("REG_EXPAND_SZ unexpanded")
            << 2 << QByteArray("%HOME%\\x") << QByteArray("%HOME%\\x") << QString();
        QTest::newRow("every non-zero byte")
            << 1 << QByteArray("\x01\t\n\r \"\\\x7f\x80\xc3\xbc\xff")
            << QByteArray("\x01\t\n\r \"\\\x7f\x80\xc3\xbc\xff") << QString();
        QTest::newRow("missing") << -1 << QByteArray() << QByteArray() << QString();
        QTest::newRow("no data bytes, any type") << 3 << QByteArray() << QByteArray() << QString();
        QTest::newRow("REG_BINARY") << 3 << QByteArray("abc") << QByteArray() << invalid;
        QTest::newRow("REG_DWORD") << 4 << QByteArray("\x0c\x1a\0\0", 4) << QByteArray() << invalid;
    }
    void readString() {
        QFETCH(int, type);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        if (type >= 0)
            Open()->WriteRaw("V", std::uint32_t(type), Bytes(data));
        auto reg = Open();
        try {
            const AnsiString got = reg->ReadString("V");
            QVERIFY2(error.isEmpty(), "no error raised");
            QCOMPARE(QByteArray::fromStdString(got), text);
        } catch (const ERegistryException& e) {
            QCOMPARE(QString::fromStdString(e.Message()), error);
            QCOMPARE(e.ClassName(), "ERegistryException");
        }
    }

    void readInteger_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("error");
        const QString failed = QStringLiteral("Failed to get data for 'Port'");
        const QString invalid = QStringLiteral("Invalid data type for 'Port'");
        QTest::newRow("6668") << 4 << QByteArray("\x0c\x1a\0\0", 4) << 6668 << QString();
        QTest::newRow("signed") << 4 << QByteArray("\xff\xff\xff\xff") << -1 << QString();
        QTest::newRow("65536") << 4 << QByteArray("\0\0\x01\0", 4) << 65536 << QString();
        QTest::newRow("short dword") << 4 << QByteArray("\x0c\x1a") << 6668 << QString();
        QTest::newRow("more than 4 bytes") << 4 << QByteArray(5, 'x') << 0 << failed;
        QTest::newRow("text of 4 bytes") << 1 << QByteArray("6668") << 0 << invalid;
        QTest::newRow("text of 5 bytes") << 1 << QByteArray("66680") << 0 << failed;
        QTest::newRow("binary of 4 bytes") << 3 << QByteArray(4, '\0') << 0 << invalid;
        QTest::newRow("missing") << -1 << QByteArray() << 0 << failed;
    }
    void readInteger() {
        QFETCH(int, type);
        QFETCH(QByteArray, data);
        QFETCH(int, value);
        QFETCH(QString, error);
        if (type >= 0)
            Open()->WriteRaw("Port", std::uint32_t(type), Bytes(data));
        auto reg = Open();
        try {
            const std::int32_t got = reg->ReadInteger("Port");
            QVERIFY2(error.isEmpty(), "no error raised");
            QCOMPARE(got, value);
        } catch (const ERegistryException& e) {
            QCOMPARE(QString::fromStdString(e.Message()), error);
        }
    }

    // Each kind of value has its line in the file and comes back with its exact type and bytes.
    void storeFormat_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("text") << QByteArray("Server") << 1 << QByteArray("irc.oftc.net")
                              << QByteArray("\"Server\"=\"irc.oftc.net\"");
        QTest::newRow("empty text")
            << QByteArray("E") << 1 << QByteArray() << QByteArray("\"E\"=\"\"");
        QTest::newRow("escapes") << QByteArray("a\"b\\c") << 1 << QByteArray("x\\y\"z\t\xc3\xbc")
                                 << QByteArray("\"a\\\"b\\\\c\"=\"x\\\\y\\\"z\\x09\\xc3\\xbc\"");
        QTest::newRow("text with zero") << QByteArray("N") << 1 << QByteArray("Pel\0", 4)
                                        << QByteArray("\"N\"=hex(1):50,65,6c,00");
        QTest::newRow("dword") << QByteArray("Port") << 4 << QByteArray("\x0c\x1a\0\0", 4)
                               << QByteArray("\"Port\"=dword:00001a0c");
        QTest::newRow("short dword")
            << QByteArray("Port") << 4 << QByteArray("\x0c") << QByteArray("\"Port\"=hex(4):0c");
        QTest::newRow("expandable")
            << QByteArray("X") << 2 << QByteArray("%A%") << QByteArray("\"X\"=hex(2):25,41,25");
        QTest::newRow("no data, large type") << QByteArray("T") << int(0x7fffffff) << QByteArray()
                                             << QByteArray("\"T\"=hex(7fffffff):");
        QByteArray all;
        for (int i = 0; i < 256; ++i)
            all += char(i);
        QByteArray allHex;
        for (int i = 0; i < 256; ++i)
            allHex += QByteArray::number(i, 16).rightJustified(2, '0') + (i < 255 ? "," : "");
        QTest::newRow("every byte")
            << QByteArray("B") << 3 << all << QByteArray("\"B\"=hex(3):" + allHex);
    }
    void storeFormat() {
        QFETCH(QByteArray, name);
        QFETCH(int, type);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, line);
        Open()->WriteRaw(Bytes(name), std::uint32_t(type), Bytes(data));
        const QByteArray text = FileBytes(m_file);
        QVERIFY2(text.startsWith("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Corvane]\n"),
                 text.constData());
        QVERIFY2(text.split('\n').contains(line), text.constData());
        const std::optional<TRegValue> back = Open()->ReadRaw(Bytes(name));
        QVERIFY(back.has_value());
        QCOMPARE(back->Type, std::uint32_t(type));
        QCOMPARE(QByteArray::fromStdString(back->Data), data);
    }

    // Keys and values of others, and hand-written spellings, survive our writes.
    void foreignContentIsKept() {
        const QByteArray before = "REGEDIT4\n"
                                  "[HKEY_LOCAL_MACHINE\\Software\\Other]\n"
                                  "\"Path\"=\"C:\\\\x\"\n"
                                  "\n\n"
                                  "[HKEY_CURRENT_USER\\Software\\Other]\n"
                                  "\"Blob\"=hex:DE,AD\n"
                                  "[HKEY_CURRENT_USER\\Software\\Corvane]\n"
                                  "\"Server\"=\"old\"\n";
        PutFile(m_file, before);
        Open()->WriteString("server", "new");
        QCOMPARE(FileBytes(m_file), QByteArray("REGEDIT4\n"
                                               "\n[HKEY_LOCAL_MACHINE\\Software\\Other]\n"
                                               "\"Path\"=\"C:\\\\x\"\n"
                                               "\n[HKEY_CURRENT_USER\\Software\\Other]\n"
                                               "\"Blob\"=hex(3):de,ad\n"
                                               "\n[HKEY_CURRENT_USER\\Software\\Corvane]\n"
                                               "\"Server\"=\"new\"\n"));
    }

    void deleteValue() {
        auto reg = Open();
        reg->WriteString("A", "1");
        reg->WriteString("B", "2");
        QVERIFY(reg->DeleteValue("a"));
        QVERIFY(!reg->DeleteValue("A"));
        QVERIFY(!reg->ValueExists("A"));
        QCOMPARE(reg->ReadString("B"), AnsiString("2"));
    }

    void filesArePrivate() {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home->path() + QStringLiteral("/a/b")));
        Open()->WriteInteger("Port", 1);
        const QString dir = m_home->path() + QStringLiteral("/a/b/corvane");
        QCOMPARE(Mode(dir), 0700);
        QCOMPARE(Mode(dir + QStringLiteral("/registry.reg")), 0600);
        QCOMPARE(Mode(dir + QStringLiteral("/registry.lock")), 0600);
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden),
                 QStringList({QStringLiteral("registry.lock"), QStringLiteral("registry.reg")}));
    }

    // A file that is not a whole store is reported, by its path, and never replaced.
    void damagedStoreIsRefused_data() {
        QTest::addColumn<QByteArray>("content");
        const QByteArray head = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Corvane]\n";
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("no signature") << QByteArray(head).mid(9);
        QTest::newRow("cut in a line") << head + "\"Server\"=\"irc.oft";
        QTest::newRow("cut before the line feed") << head + "\"Server\"=\"irc.oftc.net\"";
        QTest::newRow("value before any key") << QByteArray("REGEDIT4\n\"A\"=\"b\"\n");
        QTest::newRow("bad hex") << head + "\"A\"=hex(1):5,00\n";
        QTest::newRow("trailing comma") << head + "\"A\"=hex(1):50,\n";
        QTest::newRow("short dword") << head + "\"A\"=dword:1a0c\n";
        QTest::newRow("junk after the text") << head + "\"A\"=\"b\" x\n";
        QTest::newRow("raw control byte") << head + "\"A\"=\"b\tc\"\n";
        QTest::newRow("duplicate value") << head + "\"A\"=\"b\"\n\"a\"=\"c\"\n";
        QTest::newRow("duplicate key") << head + head.mid(9);
        QTest::newRow("binary junk") << QByteArray("\x7f"
                                                   "ELF\x02\x01\x01\0\0\n",
                                                   10);
    }
    void damagedStoreIsRefused() {
        QFETCH(QByteArray, content);
        auto before = Open(); // opened while the store was still good
        before->WriteString("Server", "x");
        PutFile(m_file, content);

        const std::function<void()> operations[] = {
            [] { TRegistry().OpenKey(KeyPath, true); },  [&] { before->ValueExists("Server"); },
            [&] { before->ReadString("Server"); },       [&] { before->ReadInteger("Port"); },
            [&] { before->WriteString("Server", "y"); }, [&] { before->WriteInteger("Port", 1); },
            [&] { before->DeleteValue("Server"); },
        };
        for (const auto& operation : operations) {
            try {
                operation();
                QFAIL("the damaged store was accepted");
            } catch (const ERegistryException& e) {
                QVERIFY2(e.Message().find(m_file.toStdString()) != std::string::npos,
                         e.Message().c_str());
            }
        }
        QCOMPARE(FileBytes(m_file), content);
    }

    void unwritableStore_data() {
        QTest::addColumn<bool>("openFirst");
        QTest::newRow("folder cannot be made") << false;
        QTest::newRow("folder gone after the open") << true;
    }
    void unwritableStore() {
        QFETCH(bool, openFirst);
        const QString blocker = m_home->path() + QStringLiteral("/blocker");
        PutFile(blocker, "a file, not a folder\n");
        TRegistry reg;
        if (openFirst) {
            QVERIFY(reg.OpenKey(KeyPath, true));
            QVERIFY(QDir(m_home->path() + QStringLiteral("/corvane")).removeRecursively());
            PutFile(m_home->path() + QStringLiteral("/corvane"), "in the way\n");
        } else {
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocker));
            QVERIFY(!reg.OpenKey(KeyPath, true));
            QVERIFY(!reg.ValueExists("Server"));
        }
        const std::pair<const char*, std::function<void()>> writes[] = {
            {"Server", [&] { reg.WriteString("Server", "irc.oftc.net"); }},
            {"Port", [&] { reg.WriteInteger("Port", 6668); }},
        };
        for (const auto& [name, write] : writes) {
            try {
                write();
                QFAIL("the write did not fail");
            } catch (const ERegistryException& e) {
                QCOMPARE(e.Message(), "Failed to set data for '" + AnsiString(name) + "'");
            }
        }
        QCOMPARE(FileBytes(blocker), QByteArray("a file, not a folder\n"));
    }

    // Each write starts from the file as it is, not from what the writer saw at its open.
    void writersInTurnKeepEachOthersValues() {
        auto first = Open();
        auto second = Open();
        first->WriteString("Server", "one");
        second->WriteString("NickName", "two");
        first->WriteInteger("Port", 3);
        second->WriteString("Server", "four");
        auto reader = Open();
        QCOMPARE(reader->ReadString("Server"), AnsiString("four"));
        QCOMPARE(reader->ReadString("NickName"), AnsiString("two"));
        QCOMPARE(reader->ReadInteger("Port"), 3);
    }

    void concurrentWritersLoseNothing() {
        const int count = 150;
        QProcess a, b;
        a.start(QStringLiteral(REGISTRY_WRITER),
                {QStringLiteral("count"), QStringLiteral("A"), QString::number(count)});
        b.start(QStringLiteral(REGISTRY_WRITER),
                {QStringLiteral("count"), QStringLiteral("B"), QString::number(count)});
        for (QProcess* p : {&a, &b}) {
            QVERIFY(p->waitForFinished(60000));
            QCOMPARE(p->exitStatus(), QProcess::NormalExit);
            QVERIFY2(p->exitCode() == 0, p->readAllStandardError().constData());
        }
        auto reg = Open();
        QCOMPARE(reg->ReadInteger("A"), count);
        QCOMPARE(reg->ReadInteger("B"), count);
    }

    // A writer killed at any moment leaves a store that parses, with the old or the new value.
    void killedWriterLeavesWholeStore() {
        const AnsiString texts[2] = {AnsiString(4000, 'a'), AnsiString(4000, 'b')};
        Open()->WriteString("Kept", "kept");
        Open()->WriteString("Big", texts[0]);
        for (int round = 0; round < 300; ++round) {
            QProcess child;
            child.start(QStringLiteral(REGISTRY_WRITER),
                        {QStringLiteral("loop"), QStringLiteral("Big")});
            QVERIFY(child.waitForStarted(5000));
            // A varying number of whole writes, then the kill lands inside a later one.
            qsizetype seen = 0;
            while (seen < 1 + round % 3) {
                if (child.bytesAvailable() == 0)
                    QVERIFY2(child.waitForReadyRead(5000), "the writer made no progress");
                seen += child.readAllStandardOutput().count('.');
            }
            child.kill();
            QVERIFY(child.waitForFinished(5000));
            auto reg = Open();
            const AnsiString big = reg->ReadString("Big");
            QVERIFY2(big == texts[0] || big == texts[1], "a torn value");
            QCOMPARE(reg->ReadString("Kept"), AnsiString("kept"));
        }
    }
};

QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
