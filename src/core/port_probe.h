#pragma once
// Whether a server's port speaks TLS, asked on a connection of its own when the watch's own
// connection cannot tell: a plain registration closed with no word back, or a handshake met
// with silence (a plain server waits for a line that never comes).

#include "platform/sysutils.h"

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class QTimer;

namespace corvane {

class TClientSocket;

class TPortProbe : public QObject {
public:
    enum class TAnswer {
        Tls,     // a handshake went through, or stopped at the certificate
        Plain,   // a line sent in plain text was answered in plain text
        Unknown, // no answer in time, or the connect failed
    };
    using TDone = std::function<void(TAnswer)>;

    // Tls: tries a handshake; otherwise connects in plain text and sends one PING. Done is told
    // once, on a later turn of the loop; the probe may be deleted from it.
    TPortProbe(const AnsiString& Host, std::uint16_t Port, bool Tls, TDone Done);
    ~TPortProbe() override;

    static constexpr std::chrono::seconds kTimeout{5};

private:
    void Finish(TAnswer Answer);

    std::unique_ptr<TClientSocket> FSocket;
    QTimer* FTimer;
    TDone FDone;
    unsigned char FFirst[2] = {};
    int FSeen = 0;
    bool FFinished = false;
};

} // namespace corvane
