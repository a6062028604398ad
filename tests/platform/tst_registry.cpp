// The registry stand-in: its reading rules, the store file's format and its durability.
#include "platform/registry.h"
#include "support/temp_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvane;

using namespace corvane::testing;

namespace {

// The length goes along with the pointer, so zero bytes inside the data survive: "Pel\0" stays 4
// bytes, where the pointer alone would end the text after 3.
std::string Bytes(const QByteArray& a) {
    return std::string(a.constData(), std::size_t(a.size()));
}

// Missing folders are made first and old content is cut off, so the file ends up with exactly
// these bytes; an empty array gives an empty file. A failed check returns from this helper only,
// and the calling test goes on with the failure recorded.
void PutFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// The mask keeps the sticky, setuid and setgid bits beside the nine permission bits, so 01703
// comes back whole. A failed stat gives -1, which no real mode equals. stat follows links, so for
// a link this is the mode of its target.
int Mode(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// readlink adds no terminating zero, so the length has to come from its result. It does not follow
// the link, which lets a test compare the stored text itself, relative parts included.
QByteArray LinkText(const QString& path) {
    char buf[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buf, sizeof buf);
    return n < 0 ? QByteArray("<not a link>") : QByteArray(buf, n);
}

// chmod sets the bits exactly as given, while a mode passed when a file or folder is created would
// be trimmed by the umask.
void SetMode(const QString& path, int mode) {
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
}

// Reads until the process has printed at least n dots in all.
bool WaitForDots(QProcess& p, qsizetype n, qsizetype& seen) {
    // The caller owns the count, and dots beyond n that arrive in the same read stay in it. The 5
    // seconds start again with each wait, so they limit the silence between outputs and not the
    // whole time.
    while (seen < n) {
        // Data already buffered is taken before waiting, because waitForReadyRead waits for new
        // data and could time out with the dots already here.
        if (p.bytesAvailable() == 0 && !p.waitForReadyRead(5000))
            return false;
        seen += p.readAllStandardOutput().count('.');
    }
    return true;
}

// The order matters: SetOf compares the first four, by index, with its expected texts and reads
// Port apart as a number.
const char* const Settings[] = {"Server", "RealName", "UserName", "NickName", "Port"};

// The set the five settings in the store form: "A0" and the like as registry_writer saves them,
// "defaults", "none" when all are missing, or empty for a mix. Raises when the store is damaged.
QString SetOf() {
    // The reads below are separate calls, not one update, so the answer holds only while nobody
    // writes. The test that uses it waits until both writers have ended.
    TRegistry reg;
    if (!reg.OpenKey(KeyPath, false))
        return QStringLiteral("none");
    // Counting first separates a store with no settings from a partly written one: 0 is "none", 1
    // to 4 is a mix, and only 5 goes on to the comparison of the values.
    int present = 0;
    for (const char* name : Settings)
        present += reg.ValueExists(name) ? 1 : 0;
    if (present == 0)
        return QStringLiteral("none");
    if (present != 5)
        return {};
    const AnsiString server = reg.ReadString("Server");
    // Server alone decides which set the other four must belong to. A Server text without the "s-"
    // form is held against the defaults, so an unknown text ends as a mix.
    AnsiString id = "defaults";
    AnsiString expected[4] = {"irc.oftc.net", "Pelmor", "Pelmor", "Pelmor"};
    std::int32_t port = 6668;
    // The length of 4 leaves exactly two characters after "s-", which the port formula indexes.
    // For "s-B1" the id is "B1" and the port 7000 + 2 * 1 + 1 = 7003; A0, A1 and B0 give 7000,
    // 7001 and 7002, so a port from another set is noticed.
    if (server.size() == 4 && server.starts_with("s-")) {
        id = server.substr(2);
        expected[0] = server;
        expected[1] = "r-" + id;
        expected[2] = "u-" + id;
        expected[3] = "n-" + id;
        port = 7000 + 2 * (id[0] - 'A') + (id[1] - '0');
    }
    for (int i = 0; i < 4; ++i) {
        if (reg.ReadString(Settings[i]) != expected[i])
            return {};
    }
    return reg.ReadInteger("Port") == port ? QString::fromStdString(id) : QString();
}

} // namespace

// Exercises TRegistry from three sides: through its own calls, through the bytes, modes and links
// of the store file, and through registry_writer processes that write at the same time or are
// killed. Each test starts in a temporary home made by init, and most accesses go through a fresh
// object from Open, so that values have to pass through the file. Tests that loosen folder modes
// put them back before they read the result.
class TestRegistry : public QObject {
    Q_OBJECT

    std::unique_ptr<TTempStore> m_home;
    // The store's path as init found it. It does not follow a test that later points
    // XDG_CONFIG_HOME elsewhere.
    QString m_file;

    // A registry object on the key, as the settings module opens it.
    std::unique_ptr<TRegistry> Open() {
        // A key that does not open brings a warning only, since QVERIFY returns without a value
        // and cannot be used here. The object is handed out all the same, so a test can go on to
        // the write and check what that raises.
        auto reg = std::make_unique<TRegistry>();
        if (!reg->OpenKey(KeyPath, true))
            qWarning("the key could not be opened");
        return reg;
    }

private slots:
    // Qt Test calls this before each test function and again before each data row, so no row sees
    // the values, links or modes of the one before.
    void init() {
        m_home = std::make_unique<TTempStore>();
        QVERIFY(m_home->isValid());
        m_file = m_home->File();
    }

    void storeFollowsTheEnvironment_data() {
        QTest::addColumn<QByteArray>("xdg");
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QString>("expected");
        // The trailing slash in the variable must not be doubled in the result.
        QTest::newRow("XDG_CONFIG_HOME") << QByteArray("/x/cfg/") << QByteArray("/h")
                                         << QStringLiteral("/x/cfg/corvane/registry.reg");
        QTest::newRow("empty means unset") << QByteArray("") << QByteArray("/h")
                                           << QStringLiteral("/h/.config/corvane/registry.reg");
        // A relative path would depend on the folder the program was started in, so HOME decides,
        // just as for an empty variable.
        QTest::newRow("relative is ignored") << QByteArray("cfg") << QByteArray("/h")
                                             << QStringLiteral("/h/.config/corvane/registry.reg");
    }
    void storeFollowsTheEnvironment() {
        QFETCH(QByteArray, xdg);
        QFETCH(QByteArray, home);
        QFETCH(QString, expected);
        // HOME is put back straight after the call and before the comparison, because a failing
        // QCOMPARE returns at once and would leave the false home to the tests that follow.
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
            // Without the create flag a missing key is a plain false, not an exception, and the
            // next line shows that the same object can still open the key.
            QVERIFY(!reg.OpenKey("\\Software\\Corvane", false)); // not there yet
            QVERIFY(reg.OpenKey(KeyPath, true));
            QCOMPARE(reg.CurrentPath(), AnsiString("Software\\Corvane"));
            QCOMPARE(reg.RootKey(), HKEY_CURRENT_USER);
            reg.WriteString("Server", "a");
        }
        TRegistry reg;
        QVERIFY(reg.OpenKey("\\SOFTWARE", false)); // a parent exists through its child
        QVERIFY(reg.OpenKey("corvane", false));    // relative to the open key
        // Keys are matched without regard to case, but the path keeps the caller's spelling, and
        // has no leading backslash.
        QCOMPARE(reg.CurrentPath(), AnsiString("SOFTWARE\\corvane"));
        QCOMPARE(reg.ReadString("SERVER"), AnsiString("a"));
        // A failed open leaves the key that was open before in place, which the unchanged path on
        // the next line shows.
        QVERIFY(!reg.OpenKey("\\Software\\Missing", false));
        QCOMPARE(reg.CurrentPath(), AnsiString("SOFTWARE\\corvane"));
        reg.CloseKey();
        // With no key open the question is answered with false, although the value is still in the
        // file.
        QVERIFY(!reg.ValueExists("Server"));
        // Even with the create flag, an empty part between two backslashes is refused with false
        // and does not raise.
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
        // The length is passed wherever the data holds a zero byte; without it QByteArray would
        // stop there and the row would test nothing.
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
        // Empty data is settled before the type is looked at: type 3 without bytes reads as empty
        // text, while the same type with "abc" in the next row is an error.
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
        // The writing object was a temporary and is already gone, so the value read here comes
        // from the store file.
        auto reg = Open();
        // Both outcomes are checked against the same column. When the read returns, error must be
        // empty; when it raises, the message must equal error, so an exception in a row that
        // expects none fails as well.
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
        // The bytes stand lowest first: 0c 1a 00 00 is 0x1a0c, or 26 * 256 + 12 = 6668.
        QTest::newRow("6668") << 4 << QByteArray("\x0c\x1a\0\0", 4) << 6668 << QString();
        QTest::newRow("signed") << 4 << QByteArray("\xff\xff\xff\xff") << -1 << QString();
        // One more than 16 bits can hold, so a value cut to the size of a port would come back as
        // 0.
        QTest::newRow("65536") << 4 << QByteArray("\0\0\x01\0", 4) << 65536 << QString();
        // Missing high bytes count as zero, so two bytes are enough for 6668.
        QTest::newRow("short dword") << 4 << QByteArray("\x0c\x1a") << 6668 << QString();
        QTest::newRow("more than 4 bytes") << 4 << QByteArray(5, 'x') << 0 << failed;
        // The size is judged before the type. Four bytes of text fit and fail on the type, while
        // the five bytes in the next row already fail for their size and give the other message,
        // although their type is wrong too.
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
        // Quotes and backslashes get a backslash, in names as in texts. The tab and the two bytes
        // above 0x7f are written as \x and two hex digits, which keeps the line plain ASCII.
        QTest::newRow("escapes") << QByteArray("a\"b\\c") << 1 << QByteArray("x\\y\"z\t\xc3\xbc")
                                 << QByteArray("\"a\\\"b\\\\c\"=\"x\\\\y\\\"z\\x09\\xc3\\xbc\"");
        // A text that holds a zero byte leaves the quoted form for hex, with its type number in
        // the brackets, so that the zero is still there when it is read back.
        QTest::newRow("text with zero") << QByteArray("N") << 1 << QByteArray("Pel\0", 4)
                                        << QByteArray("\"N\"=hex(1):50,65,6c,00");
        // dword shows the number, not the byte order: the bytes 0c 1a 00 00 become 00001a0c.
        QTest::newRow("dword") << QByteArray("Port") << 4 << QByteArray("\x0c\x1a\0\0", 4)
                               << QByteArray("\"Port\"=dword:00001a0c");
        // The dword form stands for four bytes, so a single byte goes out as hex(4); otherwise it
        // would come back three bytes longer.
        QTest::newRow("short dword")
            << QByteArray("Port") << 4 << QByteArray("\x0c") << QByteArray("\"Port\"=hex(4):0c");
        QTest::newRow("expandable")
            << QByteArray("X") << 2 << QByteArray("%A%") << QByteArray("\"X\"=hex(2):25,41,25");
        // The type is written in hex without leading zeros, and empty data leaves nothing after
        // the colon. This is the largest type that the int column can carry.
        QTest::newRow("no data, large type") << QByteArray("T") << int(0x7fffffff) << QByteArray()
                                             << QByteArray("\"T\"=hex(7fffffff):");
        QByteArray all;
        for (int i = 0; i < 256; ++i)
            all += char(i);
        QByteArray allHex;
        // Each byte is padded to two digits, so 5 becomes 05, and the comma goes between bytes
        // only, since a trailing one counts as damage.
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
        // The file is split into lines so that the expected text must be a whole line; a plain
        // search would also accept it as a part of a longer one.
        QVERIFY2(text.split('\n').contains(line), text.constData());
        // A second object reads the value back from the file, which proves that the line loses
        // neither the type nor a byte.
        const std::optional<TRegValue> back = Open()->ReadRaw(Bytes(name));
        QVERIFY(back.has_value());
        QCOMPARE(back->Type, std::uint32_t(type));
        QCOMPARE(QByteArray::fromStdString(back->Data), data);
    }

    // Keys and values of others, and hand-written spellings, survive our writes.
    void foreignContentIsKept() {
        // Written as a person might: uneven blank lines, hex without a type number and capital hex
        // digits.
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
        // Order, keys and values stay, but the layout becomes the store's own: one blank line
        // before each key, and hex:DE,AD as hex(3):de,ad. The value was written as "server" and
        // keeps the name "Server" that it had in the file.
        QCOMPARE(FileBytes(m_file), QByteArray("REGEDIT4\n"
                                               "\n[HKEY_LOCAL_MACHINE\\Software\\Other]\n"
                                               "\"Path\"=\"C:\\\\x\"\n"
                                               "\n[HKEY_CURRENT_USER\\Software\\Other]\n"
                                               "\"Blob\"=hex(3):de,ad\n"
                                               "\n[HKEY_CURRENT_USER\\Software\\Corvane]\n"
                                               "\"Server\"=\"new\"\n"));
    }

    // Value names are unique within their key only.
    void sameNameUnderTwoKeys() {
        // The other key comes first, so a search by value name alone would find "other" and change
        // the wrong line.
        PutFile(m_file, "REGEDIT4\n"
                        "[HKEY_CURRENT_USER\\Software\\Other]\n"
                        "\"Server\"=\"other\"\n"
                        "[HKEY_CURRENT_USER\\Software\\Corvane]\n"
                        "\"Server\"=\"ours\"\n");
        QCOMPARE(Open()->ReadString("Server"), AnsiString("ours"));
        Open()->WriteString("Server", "new");
        TRegistry other;
        QVERIFY(other.OpenKey("\\Software\\Other", false));
        QCOMPARE(other.ReadString("Server"), AnsiString("other"));
        QCOMPARE(Open()->ReadString("Server"), AnsiString("new"));
    }

    void deleteValue() {
        auto reg = Open();
        reg->WriteString("A", "1");
        reg->WriteString("B", "2");
        // The name is matched without regard to case. The result tells whether something was
        // removed, so the second call, with nothing left to delete, gives false and does not
        // raise.
        QVERIFY(reg->DeleteValue("a"));
        QVERIFY(!reg->DeleteValue("A"));
        QVERIFY(!reg->ValueExists("A"));
        QCOMPARE(reg->ReadString("B"), AnsiString("2"));
    }

    void filesArePrivate() {
        // Neither a nor b exists yet, so this write has to make the whole chain of folders.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home->path() + QStringLiteral("/a/b")));
        Open()->WriteInteger("Port", 1);
        const QString dir = m_home->path() + QStringLiteral("/a/b/corvane");
        QCOMPARE(Mode(dir), 0700);
        QCOMPARE(Mode(dir + QStringLiteral("/registry.reg")), 0600);
        QCOMPARE(Mode(dir + QStringLiteral("/registry.lock")), 0600);
        // The exact list, hidden files included, shows that the temporary file registry.reg.new is
        // gone after a save.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden),
                 QStringList({QStringLiteral("registry.lock"), QStringLiteral("registry.reg")}));
    }

    // A file that is not a whole store is reported, by its path, and never replaced.
    void damagedStoreIsRefused_data() {
        QTest::addColumn<QByteArray>("content");
        // The first 9 bytes are "REGEDIT4" and its line feed. Rows below use mid(9) to drop the
        // signature or to repeat just the key line.
        const QByteArray head = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Corvane]\n";
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("no signature") << QByteArray(head).mid(9);
        QTest::newRow("cut in a line") << head + "\"Server\"=\"irc.oft";
        // The value is complete here, yet the file is refused: without the final line feed a
        // finished line cannot be told from a cut one.
        QTest::newRow("cut before the line feed") << head + "\"Server\"=\"irc.oftc.net\"";
        QTest::newRow("value before any key") << QByteArray("REGEDIT4\n\"A\"=\"b\"\n");
        QTest::newRow("bad hex") << head + "\"A\"=hex(1):5,00\n";
        QTest::newRow("trailing comma") << head + "\"A\"=hex(1):50,\n";
        // dword needs its full eight digits, so 1a0c is not read as 00001a0c.
        QTest::newRow("short dword") << head + "\"A\"=dword:1a0c\n";
        QTest::newRow("junk after the text") << head + "\"A\"=\"b\" x\n";
        QTest::newRow("raw control byte") << head + "\"A\"=\"b\tc\"\n";
        // Names that differ only in case are the same value, so "A" and "a" under one key are a
        // duplicate; the rows with "apart" show that the two need not be neighbours.
        QTest::newRow("duplicate value") << head + "\"A\"=\"b\"\n\"a\"=\"c\"\n";
        QTest::newRow("duplicate key") << head + head.mid(9);
        QTest::newRow("duplicate value, apart") << head + "\"A\"=\"b\"\n\"B\"=\"c\"\n\"a\"=\"d\"\n";
        QTest::newRow("duplicate key, apart and in other letters")
            << head + "[HKEY_CURRENT_USER\\Other]\n\n[hkey_current_user\\software\\CORVANE]\n";
        // The literal is split after \x7f because the E that follows is a hex digit and would be
        // read into the escape. The length of 10 keeps the two zero bytes and the line feed.
        QTest::newRow("binary junk") << QByteArray("\x7f"
                                                   "ELF\x02\x01\x01\0\0\n",
                                                   10);
    }
    void damagedStoreIsRefused() {
        QFETCH(QByteArray, content);
        // This object has already read and written the good store, so its calls below show that it
        // looks at the file again and does not answer from what it knew.
        auto before = Open(); // opened while the store was still good
        before->WriteString("Server", "x");
        PutFile(m_file, content);

        const std::function<void()> operations[] = {
            [] { TRegistry().OpenKey(KeyPath, true); },  [&] { before->ValueExists("Server"); },
            [&] { before->ReadString("Server"); },       [&] { before->ReadInteger("Port"); },
            [&] { before->WriteString("Server", "y"); }, [&] { before->WriteInteger("Port", 1); },
            [&] { before->DeleteValue("Server"); },
        };
        // Opening, asking, reading, writing and deleting must each raise. An answer such as "no
        // such value" would let a caller take the damaged store for an empty one and write
        // defaults over it.
        for (const auto& operation : operations) {
            try {
                operation();
                QFAIL("the damaged store was accepted");
            } catch (const ERegistryException& e) {
                QVERIFY2(e.Message().find(m_file.toStdString()) != std::string::npos,
                         e.Message().c_str());
            }
        }
        // Compared after the whole round, so neither the two writes nor the delete has touched the
        // damaged bytes.
        QCOMPARE(FileBytes(m_file), content);
    }

    // Nothing planted in the store's folder leads a save elsewhere: a folder others may write
    // to, or that is not the user's, is refused outright; in a private one a link as the lock
    // file is refused, and a link left as the temporary file is removed, not followed.
    void plantedLinksAreNeverFollowed_data() {
        QTest::addColumn<QString>("planted"); // in the folder, a link to the victim by this name
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<bool>("foreign"); // the folder belongs to another user
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QString>("why"); // after the refusal's text; %D is the store's folder
        const QString temp = QStringLiteral("registry.reg.new");
        const QString lock = QStringLiteral("registry.lock");
        const auto writable = [](const char* mode) {
            // The mode is reported as four octal digits, so the sticky bit shows: 01703 appears as
            // 1703.
            return QStringLiteral("the folder '%D' is writable by group or others (mode ") +
                   QLatin1String(mode) + QLatin1Char(')');
        };
        QTest::newRow("temporary file, open folder")
            << temp << 0777 << false << false << writable("0777");
        QTest::newRow("lock file, open folder")
            << lock << 0777 << false << false << writable("0777");
        QTest::newRow("open folder") << QString() << 0777 << false << false << writable("0777");
        QTest::newRow("group may write") << QString() << 0770 << false << false << writable("0770");
        // The sticky bit stops others from removing files that are not theirs, but they can still
        // add new ones, so the write bit for others is enough for the refusal.
        QTest::newRow("others may write, sticky")
            << QString() << 01703 << false << false << writable("1703");
        QTest::newRow("another user's folder")
            << QString() << 0700 << true << false
            << QStringLiteral("the folder '%D' is owned by another user (nobody)");
        // The quoted reason is the system's text for ELOOP, the error that open gives for a link
        // it was told not to follow.
        QTest::newRow("lock file, private folder")
            << lock << 0700 << false << false
            << QStringLiteral("the lock file '%D/registry.lock' cannot be opened (Too many "
                              "levels of symbolic links)");
        QTest::newRow("temporary file, private folder")
            << temp << 0700 << false << true << QString();
        // Only write access by others counts; a folder they can read and enter is accepted.
        QTest::newRow("nothing planted, others may read")
            << QString() << 0755 << false << true << QString();
    }
    void plantedLinksAreNeverFollowed() {
        QFETCH(QString, planted);
        QFETCH(int, folderMode);
        QFETCH(bool, foreign);
        QFETCH(bool, saved);
        QFETCH(QString, why);
        if (foreign && ::geteuid() != 0)
            QSKIP("only root can give a folder to another user");
        // A first save in the still private folder creates the folder, the lock file and the value
        // "old", which a refused save must leave in place.
        Open()->WriteString("Server", "old");
        const QString dir = QFileInfo(m_file).path();
        const QString victim = m_home->path() + QStringLiteral("/victim");
        const QByteArray victimBytes = "the victim's own bytes\n";
        PutFile(victim, victimBytes);
        // The victim's mode differs from the store's 0600, so a save that changed only the
        // permissions through the link would be noticed too.
        SetMode(victim, 0640);
        if (!planted.isEmpty()) {
            // The first save left a real lock file, and a link cannot be made under a name that is
            // taken.
            QFile::remove(dir + QLatin1Char('/') + planted);
            QVERIFY(QFile::link(victim, dir + QLatin1Char('/') + planted));
        }
        // The mode is loosened only after the first save and the planting, as the save would
        // otherwise be refused already.
        SetMode(dir, folderMode);
        if (foreign)
            QCOMPARE(::chown(QFile::encodeName(dir).constData(), 65534, gid_t(-1)), 0);

        // A single write and an update must be refused with the same message. In the update it
        // names Server, the first value written, and not Port.
        const std::function<void(TRegistry&)> saves[] = {
            [](TRegistry& reg) { reg.WriteString("Server", "new"); },
            [](TRegistry& reg) {
                reg.BeginUpdate();
                reg.WriteString("Server", "new");
                reg.WriteInteger("Port", 1);
                reg.EndUpdate();
            },
        };
        // A folder that is not the user's alone is not even read: its file could be anything.
        const bool privateFolder = (folderMode & 022) == 0 && !foreign;
        for (const auto& save : saves) {
            try {
                save(*Open());
                QVERIFY2(saved, "the save was not refused");
            } catch (const ERegistryException& e) {
                QVERIFY2(!saved, e.Message().c_str());
                QCOMPARE(QString::fromStdString(e.Message()),
                         QStringLiteral("Failed to set data for 'Server': ") +
                             QString(why).replace(QStringLiteral("%D"), dir));
            }
            // Checked after each way of saving, by content and by mode, whether the save went
            // through or was refused.
            QCOMPARE(FileBytes(victim), victimBytes);
            QCOMPARE(Mode(victim), 0640);
            if (privateFolder)
                QCOMPARE(Open()->ReadString("Server"), AnsiString(saved ? "new" : "old"));
        }
        // Owner and mode go back before the last read, because a store in a folder that is not
        // private is not read at all. That read then covers the refused rows as well, which must
        // still hold "old".
        if (foreign)
            QCOMPARE(::chown(QFile::encodeName(dir).constData(), ::geteuid(), gid_t(-1)), 0);
        SetMode(dir, 0700);
        QCOMPARE(Open()->ReadString("Server"), AnsiString(saved ? "new" : "old"));
    }

    // A store that is a link stays one: the save replaces the file at its end, whose folder,
    // like every link's, must be private.
    void linkedStoreStaysALink_data() {
        // %T stands for a path that is known only once the temporary home exists, so the test puts
        // it in.
        QTest::addColumn<QString>("link"); // the store's link, from m_home; %T is the target
        QTest::addColumn<bool>("hop");     // through a second link, m_home/hop.reg
        QTest::addColumn<bool>("exists");  // the target, before the save
        QTest::addColumn<int>("linkFolderMode");
        QTest::addColumn<int>("targetFolderMode");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QString>("why"); // %L is the link's folder
        const QString relative = QStringLiteral("../dotfiles/corvane.reg");
        QTest::newRow("absolute") << QStringLiteral("%T") << false << true << 0700 << 0700 << true
                                  << QString();
        // A relative link counts from the folder it lies in: from corvane in the temporary home,
        // ../dotfiles leads to the folder beside it.
        QTest::newRow("relative") << relative << false << true << 0700 << 0700 << true << QString();
        QTest::newRow("two links")
            << QStringLiteral("../hop.reg") << true << true << 0700 << 0700 << true << QString();
        // The target does not exist but its folder does, so the save must create the file there
        // and not put a new one in place of the link.
        QTest::newRow("dangling") << relative << false << false << 0700 << 0700 << true
                                  << QString();
        // The message joins the link's folder and the link's text as they stand, so the ".." is
        // still in the path.
        QTest::newRow("target in an open folder")
            << relative << false << true << 0700 << 0777 << false
            << QStringLiteral("the folder '%L/../dotfiles' is writable by group or others (mode "
                              "0777)");
        // The target's own folder is private here. The save is refused all the same, since whoever
        // can write to the link's folder could point the link elsewhere.
        QTest::newRow("link in an open folder")
            << relative << false << true << 0777 << 0700 << false
            << QStringLiteral("the folder '%L' is writable by group or others (mode 0777)");
    }
    void linkedStoreStaysALink() {
        QFETCH(QString, link);
        QFETCH(bool, hop);
        QFETCH(bool, exists);
        QFETCH(int, linkFolderMode);
        QFETCH(int, targetFolderMode);
        QFETCH(bool, saved);
        QFETCH(QString, why);
        const QString folder = m_home->path() + QStringLiteral("/dotfiles");
        const QString target = folder + QStringLiteral("/corvane.reg");
        QVERIFY(QDir().mkpath(folder));
        // A normal save makes the store first; it is then moved to the target, or removed for the
        // dangling row, which frees its name for the link.
        Open()->WriteString("Server", "old");
        if (exists)
            QVERIFY(QFile::rename(m_file, target));
        else
            QVERIFY(QFile::remove(m_file));
        const QString hopFile = m_home->path() + QStringLiteral("/hop.reg");
        if (hop)
            QCOMPARE(::symlink(QFile::encodeName(target).constData(),
                               QFile::encodeName(hopFile).constData()),
                     0);
        link.replace(QStringLiteral("%T"), target);
        QCOMPARE(
            ::symlink(QFile::encodeName(link).constData(), QFile::encodeName(m_file).constData()),
            0);
        // The modes are set last, when the files and links are in place, so that they bear on the
        // save below and not on the setup.
        SetMode(QFileInfo(m_file).path(), linkFolderMode);
        SetMode(folder, targetFolderMode);
        const QByteArray before = FileBytes(target);

        try {
            auto reg = Open();
            reg->BeginUpdate();
            reg->WriteString("Server", "new");
            reg->WriteInteger("Port", 7);
            reg->EndUpdate();
            QVERIFY2(saved, "the save was not refused");
        } catch (const ERegistryException& e) {
            // Each refused one has a folder on its way that others can write.
            QVERIFY2(!saved, e.Message().c_str());
            QCOMPARE(QString::fromStdString(e.Message()),
                     QStringLiteral("Failed to set data for 'Server': ") +
                         QString(why).replace(QStringLiteral("%L"), QFileInfo(m_file).path()));
        }
        // Both folders are made private again before the results are read, since the store is not
        // read through an open one.
        SetMode(QFileInfo(m_file).path(), 0700);
        SetMode(folder, 0700);
        // The link must still hold the same text. A save that renamed its new file over the link
        // would leave a plain file here, and LinkText would give its marker.
        QCOMPARE(LinkText(m_file), QFile::encodeName(link));
        if (hop)
            QCOMPARE(LinkText(hopFile), QFile::encodeName(target));
        // For a refused save the unchanged target is the whole result; the checks below expect the
        // new values.
        if (!saved) {
            QCOMPARE(FileBytes(target), before);
            return;
        }
        // The line feed in front pins the match to the start of a line, and the two lines together
        // show that both writes of the update arrived.
        QVERIFY2(FileBytes(target).contains("\n\"Server\"=\"new\"\n\"Port\"=dword:00000007\n"),
                 FileBytes(target).constData());
        QCOMPARE(Mode(target), 0600);
        auto reg = Open();
        QCOMPARE(reg->ReadString("Server"), AnsiString("new"));
        QCOMPARE(reg->ReadInteger("Port"), 7);
        // The lock file lies beside the target and not only beside the link, so writers that reach
        // the file by different links meet at the same lock. No temporary file is left here
        // either.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
                 QStringList({QStringLiteral("corvane.reg"), QStringLiteral("registry.lock")}));
    }

    // One update is one locked change: the reads in it see its own writes, and an update that
    // is dropped, or that writes nothing, leaves the file as it was.
    void updates() {
        Open()->WriteString("Server", "old");
        const QByteArray before = FileBytes(m_file);
        {
            auto reg = Open();
            reg->BeginUpdate();
            reg->WriteString("Server", "new");
            QCOMPARE(reg->ReadString("Server"), AnsiString("new"));
            // The value is already visible to the object that wrote it, while the file waits for
            // EndUpdate.
            QCOMPARE(FileBytes(m_file), before);
            // Closing the key in the middle of an update drops the update, as the comparison after
            // this block shows.
            reg->CloseKey();
            QVERIFY(!reg->ValueExists("Server"));
        }
        QCOMPARE(FileBytes(m_file), before);
        {
            auto reg = Open();
            reg->BeginUpdate();
            QVERIFY(reg->ValueExists("Server"));
            // This update only read, so there is nothing to save. The object can then begin
            // another one, which ends unfinished with the block.
            reg->EndUpdate();
            reg->BeginUpdate();
            reg->WriteString("Server", "dropped"); // by the destructor
        }
        QCOMPARE(FileBytes(m_file), before);
        auto reg = Open();
        reg->BeginUpdate();
        // A delete is visible inside its own update just as a write is, and both reach the file
        // together at EndUpdate.
        QVERIFY(reg->DeleteValue("Server"));
        QVERIFY(!reg->ValueExists("Server"));
        reg->WriteString("A", "1");
        reg->EndUpdate();
        QVERIFY(!reg->ValueExists("Server"));
        QCOMPARE(reg->ReadString("A"), AnsiString("1"));
    }

    void unwritableStore_data() {
        QTest::addColumn<bool>("openFirst");
        QTest::addColumn<QString>("why"); // %H is the home folder
        QTest::newRow("folder cannot be made")
            << false
            << QStringLiteral("the folder '%H/blocker/corvane' cannot be made (Not a directory)");
        QTest::newRow("folder gone after the open")
            << true << QStringLiteral("'%H/corvane' is not a folder");
    }
    // Both rows end in the same two writes, but one starts with a key that opened normally and the
    // other with an open that already failed.
    void unwritableStore() {
        QFETCH(bool, openFirst);
        QFETCH(QString, why);
        const QString blocker = m_home->path() + QStringLiteral("/blocker");
        PutFile(blocker, "a file, not a folder\n");
        TRegistry reg;
        if (openFirst) {
            QVERIFY(reg.OpenKey(KeyPath, true));
            // The folder goes away behind the open object and a plain file takes its name, so the
            // write must look at the folder again and not rely on the open.
            QVERIFY(QDir(m_home->path() + QStringLiteral("/corvane")).removeRecursively());
            PutFile(m_home->path() + QStringLiteral("/corvane"), "in the way\n");
        } else {
            // The store's folder would now lie below a plain file, where mkdir fails with "Not a
            // directory".
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocker));
            // Opening gives false and the question after it is answered with false, so a program
            // can still start without a store. Only a write raises, and it names the folder as the
            // reason, not the key that is not open.
            QVERIFY(!reg.OpenKey(KeyPath, true));
            QVERIFY(!reg.ValueExists("Server"));
        }
        // Each write must name its own value in the message, so the text and the number are tried
        // separately.
        const std::pair<const char*, std::function<void()>> writes[] = {
            {"Server", [&] { reg.WriteString("Server", "irc.oftc.net"); }},
            {"Port", [&] { reg.WriteInteger("Port", 6668); }},
        };
        for (const auto& [name, write] : writes) {
            try {
                write();
                QFAIL("the write did not fail");
            } catch (const ERegistryException& e) {
                QCOMPARE(QString::fromStdString(e.Message()),
                         QStringLiteral("Failed to set data for '%1': ").arg(QLatin1String(name)) +
                             QString(why).replace(QStringLiteral("%H"), m_home->path()));
            }
        }
        QCOMPARE(FileBytes(blocker), QByteArray("a file, not a folder\n"));
    }

    // Each write starts from the file as it is, not from what the writer saw at its open.
    void writersInTurnKeepEachOthersValues() {
        // Both objects are opened before either writes. If second wrote back what it saw at its
        // open, its NickName would wipe out the Server that first had just saved.
        auto first = Open();
        auto second = Open();
        first->WriteString("Server", "one");
        second->WriteString("NickName", "two");
        first->WriteInteger("Port", 3);
        // For the same value the last write wins, so "four" replaces "one".
        second->WriteString("Server", "four");
        auto reader = Open();
        QCOMPARE(reader->ReadString("Server"), AnsiString("four"));
        QCOMPARE(reader->ReadString("NickName"), AnsiString("two"));
        QCOMPARE(reader->ReadInteger("Port"), 3);
    }

    void concurrentWritersLoseNothing() {
        // Each write replaces the whole file, so the lock has to cover the reading as well as the
        // replacing. Otherwise one process could put back a file that lacks the other's latest
        // number.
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
        // The processes write different values, so each must end at its own last number, 150,
        // whatever the order of their writes.
        auto reg = Open();
        QCOMPARE(reg->ReadInteger("A"), count);
        QCOMPARE(reg->ReadInteger("B"), count);
    }

    // Two instances saving the five settings, or one saving while the other loads them and so
    // writes the missing defaults, killed at any moment: the store always parses and the five
    // always form one whole set.
    void killedSaversLeaveWholeSets_data() {
        QTest::addColumn<QStringList>("first"); // registry_writer's arguments
        QTest::addColumn<QStringList>("second");
        QTest::addColumn<QStringList>("whole");
        QTest::newRow("two saves") << QStringList{"save", "A"} << QStringList{"save", "B"}
                                   << QStringList{"A0", "A1", "B0", "B1"};
        // Deleting the settings and writing the defaults are two updates, so a kill between them
        // leaves "none", which is therefore a whole state here. In the first row nobody deletes,
        // so it would be a failure there.
        QTest::newRow("a save and a load of defaults")
            << QStringList{"save", "A"} << QStringList{"defaults", "-"}
            << QStringList{"A0", "A1", "defaults", "none"};
    }
    void killedSaversLeaveWholeSets() {
        QFETCH(QStringList, first);
        QFETCH(QStringList, second);
        QFETCH(QStringList, whole);
        // The store is not renewed between rounds, so each round starts on what the last kills
        // left behind.
        for (int round = 0; round < 25; ++round) {
            // The seed is the round number, so the delays are the same in each run; where in a
            // save the kill lands still depends on the system.
            QRandomGenerator random{quint32(round)};
            QProcess writers[2];
            writers[0].start(QStringLiteral(REGISTRY_WRITER), first);
            writers[1].start(QStringLiteral(REGISTRY_WRITER), second);
            // One dot from each means that at least one save or load is complete, so the store
            // exists before the kills.
            for (QProcess& w : writers) {
                qsizetype seen = 0;
                QVERIFY2(WaitForDots(w, 1, seen), "a writer made no progress");
            }
            // Both are inside a save by now, most of the time; each kill lands anywhere in one.
            for (QProcess& w : writers) {
                // The pause is below 4 milliseconds. The second writer gets one of its own after
                // the first kill, so it runs on beside a process that died, perhaps with the lock
                // in its hands.
                QThread::usleep(random.bounded(4000));
                w.kill();
            }
            // Both must be gone before the store is read. A writer that ended by itself, for
            // instance on an exception with code 1, shows as a normal exit and fails here with its
            // error text.
            for (QProcess& w : writers) {
                QVERIFY(w.waitForFinished(5000));
                QVERIFY2(w.exitStatus() == QProcess::CrashExit,
                         w.readAllStandardError().constData());
            }
            QString set;
            try {
                set = SetOf();
            } catch (const ERegistryException& e) {
                QFAIL(e.Message().c_str());
            }
            // SetOf gives an empty text for a mix, and no row lists that as whole.
            QVERIFY2(
                whole.contains(set),
                qPrintable(
                    QStringLiteral("round %1: %2").arg(round).arg(set.isEmpty() ? "a mix" : set)));
        }
    }

    // A writer killed at any moment leaves a store that parses, with the old or the new value.
    void killedWriterLeavesWholeStore() {
        // The same two texts as in registry_writer's loop. They differ in each of their 4000
        // characters, so a value put together from both equals neither.
        const AnsiString texts[2] = {AnsiString(4000, 'a'), AnsiString(4000, 'b')};
        // The child never writes this value, so losing it would show that a killed save harmed
        // what it only had to carry along.
        Open()->WriteString("Kept", "kept");
        Open()->WriteString("Big", texts[0]);
        for (int round = 0; round < 300; ++round) {
            QProcess child;
            child.start(QStringLiteral(REGISTRY_WRITER),
                        {QStringLiteral("loop"), QStringLiteral("Big")});
            QVERIFY(child.waitForStarted(5000));
            // A varying number of whole writes, then the kill lands inside a later one.
            qsizetype seen = 0;
            // Rounds 0, 1 and 2 wait for 1, 2 and 3 dots, and round 3 starts at 1 again.
            while (seen < 1 + round % 3) {
                if (child.bytesAvailable() == 0)
                    QVERIFY2(child.waitForReadyRead(5000), "the writer made no progress");
                seen += child.readAllStandardOutput().count('.');
            }
            // The kill gives the child no chance to clean up. The next round's child must still
            // get its first dot out within 5 seconds, so neither a held lock nor a temporary file
            // may stay in its way.
            child.kill();
            QVERIFY(child.waitForFinished(5000));
            auto reg = Open();
            const AnsiString big = reg->ReadString("Big");
            // Either text is right: the kill may come before or after the moment a save takes
            // effect.
            QVERIFY2(big == texts[0] || big == texts[1], "a torn value");
            QCOMPARE(reg->ReadString("Kept"), AnsiString("kept"));
        }
    }
};

QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
