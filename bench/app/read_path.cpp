// Read path: a loopback peer sends a listing of 10,000 RPL_LINKS lines and an RPL_ENDOFLINKS.
// Times a real session from the first byte sent to OnLinks, and, in the same run over the same
// bytes, a reference reader as a fast client reads: recv into 64 KiB, memchr for LF, each
// line's head compared where it lies, nothing copied. Both clocks start at the peer's send.

#include "core/uCorvane.h"
#include "net/socket.h"
#include "window/uMain.h"

#include <QApplication>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLines = 10000;

std::string Listing() {
    std::string s;
    for (int i = 0; i < kLines; ++i)
        s += ":hub.bench.net 364 Pelmor leaf" + std::to_string(i) +
             ".bench.net hub.bench.net :1 A leaf server of the bench network\r\n";
    s += ":hub.bench.net 365 Pelmor * :End of LINKS list\r\n";
    return s;
}

// Accepts one client, reads until it has sent "LINKS\r\n" (or nothing, for the plain reader),
// notes the time and sends the listing.
class Peer {
public:
    explicit Peer(const std::string& data) : data_(data) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Peer() {
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    Clock::time_point start() const { return start_.load(); }

    void serve(bool waitForLinks) {
        thread_ = std::thread([this, waitForLinks] {
            const int c = ::accept(fd_, nullptr, nullptr);
            std::string got;
            char buf[4096];
            while (waitForLinks && got.find("LINKS\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                got.append(buf, std::size_t(n));
            }
            start_ = Clock::now();
            std::size_t off = 0;
            while (off < data_.size()) {
                const ssize_t n = ::send(c, data_.data() + off, data_.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                off += std::size_t(n);
            }
            // Keep the connection until the reader is done with it.
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
            ::close(c);
        });
    }

private:
    const std::string& data_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<Clock::time_point> start_{};
    std::thread thread_;
};

double SessionRun(const std::string& data, std::size_t& names) {
    Peer peer(data);
    peer.serve(true);
    TCorvane session(peer.port(), "127.0.0.1", "Pelmor", "bench", "Pelmor", "Pelmor");
    bool done = false;
    Clock::time_point end;
    session.OnLinks = [&](TStringList& links) {
        end = Clock::now();
        names = links.size();
        done = true;
    };
    session.Connect();
    session.RequestLinks();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    session.Socket()->Disconnect();
    return std::chrono::duration<double, std::milli>(end - peer.start()).count();
}

double ReferenceRun(const std::string& data, std::size_t& lines) {
    static constexpr char kEnd[] = ":hub.bench.net 365 ";
    constexpr std::size_t kEndLen = sizeof kEnd - 1;
    Peer peer(data);
    peer.serve(false);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(peer.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<char> buf(64 * 1024);
    // Of a line that a receive splits, only its head, as much as the comparison needs.
    std::string carry;
    carry.reserve(kEndLen);
    bool split = false;
    lines = 0;
    bool done = false;
    while (!done) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        const char* p = buf.data();
        const char* stop = p + n;
        while (!done) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', std::size_t(stop - p)));
            const std::size_t len = std::size_t((lf ? lf : stop) - p);
            if (split || !lf)
                carry.append(p, std::min(len, kEndLen - carry.size()));
            if (!lf) {
                split = true;
                break;
            }
            done = split ? carry == kEnd : len >= kEndLen && std::memcmp(p, kEnd, kEndLen) == 0;
            split = false;
            carry.clear();
            ++lines;
            p = lf + 1;
        }
    }
    const Clock::time_point end = Clock::now();
    ::close(fd);
    return std::chrono::duration<double, std::milli>(end - peer.start()).count();
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SocketStartup();
    Main = new TMain();
    const std::string data = Listing();
    const int rounds = 7;
    std::vector<double> session, reference;
    std::size_t names = 0, lines = 0;
    for (int i = 0; i < rounds; ++i) {
        session.push_back(SessionRun(data, names));
        reference.push_back(ReferenceRun(data, lines));
    }
    std::sort(session.begin(), session.end());
    std::sort(reference.begin(), reference.end());
    const double s = session[rounds / 2];
    const double r = reference[rounds / 2];
    const double bytes = double(data.size());
    auto nsPerByte = [bytes](double ms) { return ms * 1e6 / bytes; };
    std::printf("read path: %d RPL_LINKS lines + RPL_ENDOFLINKS, %zu bytes, median of %d\n", kLines,
                data.size(), rounds);
    std::printf("  session (first byte sent to OnLinks, %zu names):   %8.2f ms  %6.2f ns/byte\n",
                names, s, nsPerByte(s));
    std::printf("  reference (recv 64 KiB, memchr LF, no copies, %zu lines): %8.2f ms  %6.2f "
                "ns/byte\n",
                lines, r, nsPerByte(r));
    std::printf("  ratio session / reference: %.2f (target: at most 10)\n", s / r);
    delete Main;
    return names == std::size_t(kLines) && lines == std::size_t(kLines + 1) ? 0 : 1;
}
