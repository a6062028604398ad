#pragma once
// Inside the layer: the record of a registered socket, shared by the units that work on it
// (the event loop, the send queue, TLS reads and writes).

#include "platform/messages.h"
#include "tls.h"
#include "winsock.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace corvane::ws {

// One registered socket: its registration, what the layer took from the kernel and has not
// yet handed out, and what the kernel has not yet taken.
struct Handle {
    int fd = -1;
    HWND wnd = 0;
    std::uint32_t msg = 0;
    long mask = 0;
    bool listening = false;

    std::uint32_t generation = 0; // tells this record from a later one of the same number
    std::uint32_t watched = 0;    // the events the set watches fd for; 0 when not in it

    std::string rx;
    THeld held; // the unread part of rx, and the owner's re-enabling of FD_READ and FD_ACCEPT
    bool inRead = false; // a batch of FD_READ notifications is being handed out
    bool eof = false;
    int eofError = 0; // the code of a reset; 0 for an orderly close
    bool closeDelivered = false;

    std::string tx;
    bool writePending = false; // FD_WRITE owed to the window

    // The TLS session the bytes go through; none for a plain socket.
    TTlsPtr tls;
    bool tlsWantsWrite = false; // a TLS read needs the socket writable first
    std::string tlsFailure;     // why the session rejected what came, when it did

    int pendingFd = -1; // a connection taken from the kernel, waiting for Accept
    sockaddr_storage pendingAddr{};
    int pendingError = 0;

    bool busy = false; // a notification of this socket is being handled
    bool scheduled = false;
    bool dead = false;

    std::size_t RxAvailable() const { return std::size_t(held.end - held.next); }
};

using HandlePtr = std::shared_ptr<Handle>;

// The record of a registered socket, or none.
HandlePtr Find(int fd);
// The same without touching reference counts, for the receive path that runs once a byte.
Handle* FindRaw(int fd);
// Forgets the record: nothing more is watched, held or reported for the socket.
void Drop(const HandlePtr& h);
// Watches the socket for what it waits for now, or runs it from the loop where the kernel has
// nothing to wake it for.
void UpdateNotifiers(Handle* h);

// Writes what is queued, through the TLS session where there is one; FD_WRITE is owed once
// the queue is empty.
void Flush(Handle* h);
void FlushTls(Handle* h);
// What the TLS session has decrypted, held as a plain receive's bytes would be.
void FillFromTls(Handle* h);

// The IPv4 record of a peer, also of one mapped into IPv6; an IPv6 peer leaves the family.
sockaddr_in AsV4(const sockaddr_storage& a);

} // namespace corvane::ws
