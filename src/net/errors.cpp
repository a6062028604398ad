/*
 * Turns the system's errno values and getaddrinfo's results into Winsock-style codes, keeps the
 * last such code for each thread, and gives the text for a code. A failing call hands its errno to
 * Fail, which translates and stores it; the caller then reads it with WSAGetLastError, and
 * ErrorTextOf words it. Look-up failures have a translation of their own, which falls back on the
 * errno one for system errors.
 */
#include "errors.h"

#include <netdb.h>

namespace corvane::ws {

namespace {

// One per thread, as errno is: a failure on one thread can't overwrite the code another is about
// to read. A code from another thread has to be handed over and set again, as
// TClientSocket::Resolved does with its error argument.
thread_local int tLastError = 0;

struct ErrorRow {
    int code;
    const char* text;
};

// Searched from the top by code, so the order of the rows is free, but of two rows with one code
// only the first would be found.
constexpr ErrorRow kErrorTexts[] = {
    {0, "No error occurd"},
    {WSAEINTR, "Interrupted System call"},
    {WSAEBADF, "Bad file number"},
    {WSAEACCES, "Permission denied"},
    {WSAEFAULT, "Bad address"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEMFILE, "Too many open files"},
    {WSAEWOULDBLOCK, "Operation would block"},
    {WSAEINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, "Operation: already in progress"},
    {WSAENOTSOCK, "Socket operation on non-Socket"},
    {WSAEDESTADDRREQ, "Destination address required"},
    {WSAEMSGSIZE, "Message too long"},
    {WSAEPROTOTYPE, "Protocol wrong type for Socket"},
    {WSAENOPROTOOPT, "Bad protocol option"},
    {WSAEPROTONOSUPPORT, "Protocol not Supported"},
    {WSAESOCKTNOSUPPORT, "Socket type not Supported"},
    {WSAEOPNOTSUPP, "Operation not Supported on Socket"},
    {WSAEPFNOSUPPORT, "Protocol family not Supported"},
    {WSAEAFNOSUPPORT, "Address family not Supported by protocol family"},
    {WSAEADDRINUSE, "Address already in uSe"},
    {WSAEADDRNOTAVAIL, "Can't assign requested address"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, "Net dropped connection or reset"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAEISCONN, "Socket is already connected"},
    {WSAENOTCONN, "Socket is not connected"},
    {WSAESHUTDOWN, "Can't Send after Socket Shutdown"},
    {WSAETOOMANYREFS, "Too many references: can't Splice"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAELOOP, "Too many levels of Symbolic links"},
    {WSAENAMETOOLONG, "File name too long"},
    {WSAEHOSTDOWN, "Host is down"},
    {WSAEHOSTUNREACH, "No Route to Host"},
    {WSAENOTEMPTY, "Directory not empty"},
    {WSAEPROCLIM, "Too many processes"},
    {WSAEUSERS, "Too many users"},
    {WSAEDQUOT, "Disc Quota Exceeded"},
    {WSAESTALE, "Stale NFS file handle"},
    {WSAEREMOTE, "Too many levels of remote in path"},
    {WSASYSNOTREADY, "Network SubSystem is unavailable"},
    {WSAVERNOTSUPPORTED, "WINSOCK DLL Version out of range"},
    {WSANOTINITIALISED, "Successful WSASTARTUP not yet performed"},
    {WSAHOST_NOT_FOUND, "Host not found"},
    {WSATRY_AGAIN, "Non-Authoritative Host not found"},
    {WSANO_RECOVERY, "Non-Recoverable errors: FORMERR: REFUSED: NOTIMP"},
    {WSANO_DATA, "Valid name: no data record of requested type"},
};

} // namespace

// Several errno values may share one code, so the way back is not unique: EPERM and EACCES both
// give WSAEACCES.
int ErrorFromErrno(int e) {
    switch (e) {
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAEBADF;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    // On Linux EWOULDBLOCK is the same number as EAGAIN; a case of its own would be a duplicate
    // label and not compile.
    case EAGAIN:
        return WSAEWOULDBLOCK;
    // Kept apart from WSAEWOULDBLOCK: StartNext takes just this code for a connect under way, and
    // any other as a failed address.
    case EINPROGRESS:
        return WSAEINPROGRESS;
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
    // A send to a connection the peer has closed reads as a reset, like ECONNRESET.
    case EPIPE:
        return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETOOMANYREFS:
        return WSAETOOMANYREFS;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case ELOOP:
        return WSAELOOP;
    case ENAMETOOLONG:
        return WSAENAMETOOLONG;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    case ENOTEMPTY:
        return WSAENOTEMPTY;
    case EUSERS:
        return WSAEUSERS;
    case EDQUOT:
        return WSAEDQUOT;
    case ESTALE:
        return WSAESTALE;
    case EREMOTE:
        return WSAEREMOTE;
    default:
        // For example EIO, 5 on Linux, becomes 20005; the errno can still be had by subtracting
        // 20000.
        return 20000 + e; // no counterpart: outside the table, so "Unknown error"
    }
}

// savedErrno counts for EAI_SYSTEM alone; it must be taken right after the look-up, before another
// call changes errno.
int ErrorFromGai(int gai, int savedErrno) {
    switch (gai) {
    case 0:
        return 0;
    case EAI_NONAME:
        return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
        return WSATRY_AGAIN;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
        return WSANO_DATA;
#endif
    case EAI_MEMORY:
        return WSAENOBUFS;
    case EAI_SYSTEM:
        return ErrorFromErrno(savedErrno);
    // What has no case above, such as EAI_FAIL or EAI_SERVICE, counts as a failure that a retry
    // won't mend.
    default:
        return WSANO_RECOVERY;
    }
}

// Reading doesn't clear the code, so it tells of a failure only after a call that reported one;
// StartNext and RacerDone set it to 0 once they have read it.
int WSAGetLastError() {
    return tLastError;
}
void WSASetLastError(int code) {
    tLastError = code;
}

// Returns SOCKET_ERROR whatever e is, so that a wrapper can store the code and report the failure
// in one return statement.
int Fail(int e) {
    tLastError = ErrorFromErrno(e);
    return SOCKET_ERROR;
}

// The text is a string literal: it stays valid for the whole run, and the caller must not free it.
const char* ErrorTextOf(int code) {
    for (const ErrorRow& row : kErrorTexts) {
        if (row.code == code)
            return row.text;
    }
    return "Unknown error";
}

} // namespace corvane::ws
