/*
 * Opens one short connection to learn whether a port speaks TLS. The constructor sets the socket's
 * handlers and the timer before it connects; whichever of them reaches a verdict first calls
 * Finish, which ignores later ones, closes the socket and tells the listener from the event loop.
 */
#include "port_probe.h"

#include "net/socket.h"
#include "net/tls.h"
#include "platform/report.h"

#include <QTimer>

namespace corvane {

TPortProbe::TPortProbe(const AnsiString& Host, std::uint16_t Port, bool Tls, TDone Done)
    : FSocket(std::make_unique<TClientSocket>(nullptr)), FTimer(new QTimer(this)),
      FDone(std::move(Done)) {
    FSocket->Address = Host;
    FSocket->Port = IntToStr(Port);
    FSocket->Asynchronous = true;
    FSocket->UseTls = Tls;
    FSocket->OnOpen = [this, Tls](TObject*, int) {
        if (Tls)
            return Finish(TAnswer::Tls);
        // Any IRC server answers a line before registration (451, or the PONG).
        FSocket->SendLine("PING :corvane\r");
    };
    FSocket->OnError = [this](TObject*, const Exception& E) {
        Finish(dynamic_cast<const ECertificateError*>(&E) ? TAnswer::Tls : TAnswer::Unknown);
    };
    // A first byte that cannot begin a TLS record gives Plain at once; otherwise the second byte
    // decides. The bound of 2 keeps FSeen inside FFirst.
    FSocket->OnRead = [this](TObject*, int) {
        unsigned char byte = 0;
        if (FSocket->RecvBuf(&byte, 1) != 1 || FSeen >= 2)
            return;
        FFirst[FSeen++] = byte;
        if (FSeen == 2 || !ws::IsTlsRecordStart(FFirst, FSeen))
            Finish(ws::IsTlsRecordStart(FFirst, FSeen) ? TAnswer::Tls : TAnswer::Plain);
    };
    FSocket->OnClose = [this](TObject*, int) { Finish(TAnswer::Unknown); };
    FTimer->setSingleShot(true);
    connect(FTimer, &QTimer::timeout, this, [this] { Guarded([&] { Finish(TAnswer::Unknown); }); });
    FTimer->start(kTimeout);
    try {
        FSocket->SetConnected(true);
    } catch (const Exception&) {
        // Finish queues the verdict, so even a connect that throws here does not run Done inside
        // the constructor.
        Finish(TAnswer::Unknown);
    }
}

// Defaulted here because the unique_ptr needs TClientSocket complete to delete it.
TPortProbe::~TPortProbe() = default;

void TPortProbe::Finish(TAnswer Answer) {
    if (std::exchange(FFinished, true))
        return;
    FTimer->stop();
    // Told from the loop, not from inside the socket's notification: the listener may delete
    // the probe and its socket.
    QMetaObject::invokeMethod(
        this,
        [this, Answer] {
            Guarded([&] {
                FSocket->OnRead = nullptr;
                FSocket->SetConnected(false);
                // Called through a copy: the listener may delete the probe, and FDone with it.
                if (const TDone done = FDone)
                    done(Answer);
            });
        },
        Qt::QueuedConnection);
}

} // namespace corvane
