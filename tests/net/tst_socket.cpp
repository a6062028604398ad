// The core of the socket layer without connections: error texts, the exception's message,
// the mapping of platform errors, and the dispatch of notifications to the events.

#include "net/socket.h"
#include "net/winsock.h"
#include "platform/report.h"

#include <QTest>
#include <cerrno>
#include <netdb.h>
#include <unistd.h>

using namespace corvane;

namespace {
// Sets the layer's last error or builds a notification by hand, calls the layer directly and
// compares the texts, codes and event calls that come back. The last error is state shared by all
// these calls: reading it through ErrorText or SocketError also clears it, so each test plants its
// code just before the call. Notifications go straight into WndProc, so no event loop or peer is
// needed.
QString Q(const AnsiString& s) {
    return ToQ(s);
}
} // namespace

// A test with a _data partner runs once per row, with init and cleanup around each row, so no row
// starts with the last error or the reports of the one before.
class TestSocket : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void ErrorTextTable_data();
    void ErrorTextTable();
    void SocketErrorMessage_data();
    void SocketErrorMessage();
    void ErrnoMapsByName_data();
    void ErrnoMapsByName();
    void LookupFailuresMap_data();
    void LookupFailuresMap();
    void DispatchByCode_data();
    void DispatchByCode();
    void OtherMessagesGetDefaultHandling_data();
    void OtherMessagesGetDefaultHandling();
    void LocalNameIsHostName();

private:
    QStringList FReported;
};

void TestSocket::init() {
    ws::WSASetLastError(0);
    FReported.clear();
    // The reporter captures this, so cleanup has to replace it before the test object goes away.
    SetExceptionReporter([this](const AnsiString& m) { FReported << Q(m); });
}

void TestSocket::cleanup() {
    SetExceptionReporter({});
}

void TestSocket::ErrorTextTable_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    // The texts are compared character for character, odd spellings and capitals included: to
    // change one here means to change it in the layer too.
    const struct {
        int code;
        const char* text;
    } rows[] = {
        {0, "No error occurd"},
        {10004, "Interrupted System call"},
        {10009, "Bad file number"},
        {10013, "Permission denied"},
        {10014, "Bad address"},
        {10022, "Invalid argument"},
        {10024, "Too many open files"},
        {10035, "Operation would block"},
        {10036, "Operation now in progress"},
        {10037, "Operation: already in progress"},
        {10038, "Socket operation on non-Socket"},
        {10039, "Destination address required"},
        {10040, "Message too long"},
        {10041, "Protocol wrong type for Socket"},
        {10042, "Bad protocol option"},
        {10043, "Protocol not Supported"},
        {10044, "Socket type not Supported"},
        {10045, "Operation not Supported on Socket"},
        {10046, "Protocol family not Supported"},
        {10047, "Address family not Supported by protocol family"},
        {10048, "Address already in uSe"},
        {10049, "Can't assign requested address"},
        {10050, "Network is down"},
        {10051, "Network is unreachable"},
        {10052, "Net dropped connection or reset"},
        {10053, "Software caused connection abort"},
        {10054, "Connection reset by peer"},
        {10055, "No buffer space available"},
        {10056, "Socket is already connected"},
        {10057, "Socket is not connected"},
        {10058, "Can't Send after Socket Shutdown"},
        {10059, "Too many references: can't Splice"},
        {10060, "Connection timed out"},
        {10061, "Connection refused"},
        {10062, "Too many levels of Symbolic links"},
        {10063, "File name too long"},
        {10064, "Host is down"},
        {10065, "No Route to Host"},
        {10066, "Directory not empty"},
        {10067, "Too many processes"},
        {10068, "Too many users"},
        {10069, "Disc Quota Exceeded"},
        {10070, "Stale NFS file handle"},
        {10071, "Too many levels of remote in path"},
        {10091, "Network SubSystem is unavailable"},
        {10092, "WINSOCK DLL Version out of range"},
        {10093, "Successful WSASTARTUP not yet performed"},
        {11001, "Host not found"},
        {11002, "Non-Authoritative Host not found"},
        {11003, "Non-Recoverable errors: FORMERR: REFUSED: NOTIMP"},
        {11004, "Valid name: no data record of requested type"},
        // Codes outside the table.
        {11000, "Unknown error"},
        {11005, "Unknown error"},
        {10000, "Unknown error"},
        {10001, "Unknown error"},
        {10072, "Unknown error"},
        {111, "Unknown error"},
        {-1, "Unknown error"},
    };
    // Rows are named after their code, so a failure tells apart the codes that share the text for
    // unknown errors.
    for (const auto& r : rows)
        QTest::addRow("%d", r.code) << r.code << QString::fromLatin1(r.text);
}

void TestSocket::ErrorTextTable() {
    QFETCH(int, code);
    QFETCH(QString, text);
    // ErrorText takes no argument; it finds its code in the last error, which is why the code is
    // planted first.
    ws::WSASetLastError(code);
    QCOMPARE(Q(ErrorText()), text);
    // Reading the text clears the error.
    QCOMPARE(ws::WSAGetLastError(), 0);
    // So for 10061 the first call gives "Connection refused" and the second gives the text for 0.
    QCOMPARE(Q(ErrorText()), QStringLiteral("No error occurd"));
}

void TestSocket::SocketErrorMessage_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QString>("message");

    // The message is the caller's words, a carriage return, then the prefix and the text of the
    // last error; the carriage return alone parts the two lines.
    QTest::newRow("refused") << 10061 << QStringLiteral("Could not Connect")
                             << QStringLiteral(
                                    "Could not Connect\rWinsock Error : Connection refused");
    QTest::newRow("no error") << 0 << QStringLiteral("Error in Recieve")
                              << QStringLiteral(
                                     "Error in Recieve\rWinsock Error : No error occurd");
    QTest::newRow("unknown code") << 12345 << QStringLiteral("Could not listen")
                                  << QStringLiteral(
                                         "Could not listen\rWinsock Error : Unknown error");
}

void TestSocket::SocketErrorMessage() {
    QFETCH(int, code);
    QFETCH(QString, msg);
    QFETCH(QString, message);
    ws::WSASetLastError(code);
    const ESocketError e = SocketError(FromQ(msg));
    QCOMPARE(Q(e.Message()), message);
    QCOMPARE(e.ClassName(), "ESocketError");
    // Building the exception read the error, and so cleared it.
    QCOMPARE(ws::WSAGetLastError(), 0);
    // The last error is 0 by now, so the text for 0 is appended. Catching by reference to the base
    // class keeps the message whole, and a type not derived from Exception would escape the test.
    try {
        throw SocketError("x");
    } catch (const Exception& caught) {
        QCOMPARE(Q(caught.Message()), QStringLiteral("x\rWinsock Error : No error occurd"));
    }
}

void TestSocket::ErrnoMapsByName_data() {
    QTest::addColumn<int>("err");
    QTest::addColumn<int>("code");

    QTest::newRow("none") << 0 << 0;
    // On most Linux systems ECONNREFUSED is 111, and ErrorTextTable shows that 111 has no text of
    // its own: an errno has to pass through this mapping before ErrorText can name it.
    QTest::newRow("ECONNREFUSED") << ECONNREFUSED << 10061;
    QTest::newRow("EADDRINUSE") << EADDRINUSE << 10048;
    // EWOULDBLOCK and EAGAIN are one value on Linux but may differ elsewhere; both have to give
    // 10035.
    QTest::newRow("EWOULDBLOCK") << EWOULDBLOCK << 10035;
    QTest::newRow("EAGAIN") << EAGAIN << 10035;
    QTest::newRow("ECONNRESET") << ECONNRESET << 10054;
    // EPIPE, which a write gets once the connection is gone, shares the code of a reset, so
    // callers have one case to handle.
    QTest::newRow("EPIPE") << EPIPE << 10054;
    QTest::newRow("ETIMEDOUT") << ETIMEDOUT << 10060;
    QTest::newRow("EHOSTUNREACH") << EHOSTUNREACH << 10065;
    QTest::newRow("ENETUNREACH") << ENETUNREACH << 10051;
    QTest::newRow("EADDRNOTAVAIL") << EADDRNOTAVAIL << 10049;
    QTest::newRow("ENOTCONN") << ENOTCONN << 10057;
    QTest::newRow("EINPROGRESS") << EINPROGRESS << 10036;
    QTest::newRow("EMFILE") << EMFILE << 10024;
    QTest::newRow("EBADF") << EBADF << 10009;
    QTest::newRow("EINVAL") << EINVAL << 10022;
    QTest::newRow("ENOTSOCK") << ENOTSOCK << 10038;
}

void TestSocket::ErrnoMapsByName() {
    QFETCH(int, err);
    QFETCH(int, code);
    QCOMPARE(ws::ErrorFromErrno(err), code);
}

void TestSocket::LookupFailuresMap_data() {
    QTest::addColumn<int>("gai");
    QTest::addColumn<int>("code");

    QTest::newRow("EAI_NONAME") << EAI_NONAME << 11001;
    QTest::newRow("EAI_AGAIN") << EAI_AGAIN << 11002;
    QTest::newRow("EAI_FAIL") << EAI_FAIL << 11003;
#ifdef EAI_NODATA
    // Not every C library defines EAI_NODATA, so this row exists only where the macro does.
    QTest::newRow("EAI_NODATA") << EAI_NODATA << 11004;
#endif
}

void TestSocket::LookupFailuresMap() {
    QFETCH(int, gai);
    QFETCH(int, code);
    QCOMPARE(ws::ErrorFromGai(gai, 0), code);
}

void TestSocket::DispatchByCode_data() {
    QTest::addColumn<qintptr>("lParam");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("connectedAfter");

    // In the expected calls the number after an event's name is the socket, the 7 that
    // DispatchByCode puts in WParam; after info it is the progress code.
    QTest::newRow("FD_READ") << qintptr(1) << QStringList{QStringLiteral("read:7")} << false;
    QTest::newRow("FD_WRITE") << qintptr(2) << QStringList{QStringLiteral("write:7")} << false;
    // Nothing here takes urgent data, so the code has no event.
    QTest::newRow("FD_OOB") << qintptr(4) << QStringList{} << false;
    // Accept, connect and close tell OnInfo first and their own event second; the lists are
    // compared in order, so swapping the two fails.
    QTest::newRow("FD_ACCEPT") << qintptr(8)
                               << QStringList{QStringLiteral("info:4"), QStringLiteral("accept:7")}
                               << false;
    // This is the one row that leaves Connected true.
    QTest::newRow("FD_CONNECT") << qintptr(16)
                                << QStringList{QStringLiteral("info:2"), QStringLiteral("open:7")}
                                << true;
    QTest::newRow("FD_CLOSE") << qintptr(32)
                              << QStringList{QStringLiteral("info:3"), QStringLiteral("close:7")}
                              << false;
    // The error code in the high half is not examined.
    QTest::newRow("FD_READ with an error")
        << qintptr((10054 << 16) | 1) << QStringList{QStringLiteral("read:7")} << false;
    QTest::newRow("code 0") << qintptr(0) << QStringList{} << false;
    // Codes are matched whole, not bit by bit: 3 is read and write together (1 + 2), 48 is connect
    // and close (16 + 32), 63 is all six bits, and none of them may raise an event.
    QTest::newRow("code 3") << qintptr(3) << QStringList{} << false;
    QTest::newRow("code 48") << qintptr(48) << QStringList{} << false;
    QTest::newRow("code 63") << qintptr(63) << QStringList{} << false;
    QTest::newRow("code 64") << qintptr(64) << QStringList{} << false;
}

void TestSocket::DispatchByCode() {
    QFETCH(qintptr, lParam);
    QFETCH(QStringList, calls);
    QFETCH(bool, connectedAfter);

    TClientSocket s(nullptr);
    QStringList log;
    s.OnInfo = [&](TObject* sender, TInfoType code) {
        // A failing QCOMPARE returns from this handler only; the test runs on, but the failure is
        // recorded and the call is missing from the log.
        QCOMPARE(sender, &s);
        log << QStringLiteral("info:%1").arg(int(code));
    };
    // Makes one handler per event. The name is captured by value because the parameter is gone
    // when the handler runs; log and s are locals of the test and are captured by reference.
    auto record = [&](const char* name) {
        return [&log, &s, name](TObject* sender, int sock) {
            QCOMPARE(sender, &s);
            log << QStringLiteral("%1:%2").arg(QLatin1String(name)).arg(sock);
        };
    };
    s.OnRead = record("read");
    s.OnWrite = record("write");
    s.OnAccept = record("accept");
    s.OnOpen = record("open");
    s.OnClose = record("close");

    TMessage m;
    m.Msg = WM_SOCKET;
    m.WParam = 7;
    m.LParam = lParam;
    // The handlers run inside this call, so the log is complete when it returns.
    s.WndProc(m);
    QCOMPARE(log, calls);
    QCOMPARE(s.Connected(), connectedAfter);
    QVERIFY(FReported.isEmpty());

    // The flag changes and progress reports happen with no event assigned, too.
    TClientSocket bare(nullptr);
    bare.WndProc(m);
    QCOMPARE(bare.Connected(), connectedAfter);
}

void TestSocket::OtherMessagesGetDefaultHandling_data() {
    QTest::addColumn<uint>("msg");
    QTest::newRow("WM_SOCKET + 1") << uint(WM_SOCKET + 1);
    QTest::newRow("WM_USER") << uint(WM_USER);
    QTest::newRow("WM_PAINT") << 0x000Fu;
}

void TestSocket::OtherMessagesGetDefaultHandling() {
    QFETCH(uint, msg);
    TClientSocket s(nullptr);
    int calls = 0;
    s.OnInfo = [&](TObject*, TInfoType) { ++calls; };
    s.OnRead = [&](TObject*, int) { ++calls; };
    TMessage m;
    m.Msg = msg;
    m.WParam = 7;
    // Both parameters are those of a valid read notification, so Msg alone has to keep it away
    // from OnRead.
    m.LParam = FD_READ;
    // The planted value tells a Result that WndProc has written from one it left alone; it must
    // end up as what DefWindowProc returns for the same message.
    m.Result = 12345;
    s.WndProc(m);
    QCOMPARE(calls, 0);
    QCOMPARE(m.Result, DefWindowProc(s.WindowHandle(), msg, 7, FD_READ));
}

void TestSocket::LocalNameIsHostName() {
    QVERIFY(SocketStartup());
    // The buffer is zeroed and gethostname is told 255 of its 256 bytes, so the last byte stays
    // zero even if a long name is cut without a terminator.
    char buf[256] = {};
    QCOMPARE(::gethostname(buf, 255), 0);
    QCOMPARE(Q(LocalName()), QString::fromUtf8(buf));
}

QTEST_GUILESS_MAIN(TestSocket)
#include "tst_socket.moc"
