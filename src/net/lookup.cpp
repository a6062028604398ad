#include "lookup.h"

#include "errors.h"
#include "event_loop.h"

#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace corvane::ws {

namespace {

// A look-up of one name and everyone who waits for its answer.
struct LookUpJob {
    std::string name;
    std::vector<TResolvedAll> waiters;
};

// What look-up threads share with the GUI thread. Never destroyed: a detached look-up may
// still run while the program ends.
struct Shared {
    std::mutex mutex;
    std::shared_ptr<const TResolverAll> resolver; // the test seam
    // Look-ups by name, running or waiting for a thread; the waiting ones in order.
    std::unordered_map<std::string, std::shared_ptr<LookUpJob>> jobs;
    std::deque<std::shared_ptr<LookUpJob>> queue;
    int threads = 0;
    TThreadStarter starter; // the test seam
};

Shared& Workers() {
    static auto* shared = new Shared;
    return *shared;
}

std::vector<TAddress> LookUp(const std::string& name) {
    std::shared_ptr<const TResolverAll> seam;
    {
        const std::lock_guard lock(Workers().mutex);
        seam = Workers().resolver;
    }
    if (seam)
        return (*seam)(name);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &result);
    if (rc != 0 || !result) {
        WSASetLastError(ErrorFromGai(rc, errno));
        return {};
    }
    std::vector<TAddress> out;
    for (const addrinfo* a = result; a; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
            a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        TAddress t;
        std::memcpy(&t.Addr, a->ai_addr, a->ai_addrlen);
        t.Len = a->ai_addrlen;
        out.push_back(t);
    }
    ::freeaddrinfo(result);
    if (out.empty())
        WSASetLastError(WSANO_DATA);
    return out;
}

// A literal address: IPv4 as inet_addr reads it (0.0.0.0 counts as none), or IPv6, also in
// brackets.
bool Literal(const std::string& name, std::vector<TAddress>& out, bool& isLiteral) {
    const in_addr_t dotted = ::inet_addr(name.c_str());
    if (dotted != INADDR_NONE) {
        isLiteral = true;
        if (dotted != 0)
            out.push_back(AddressV4(dotted));
        return true;
    }
    std::string text = name;
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    sockaddr_in6 a6{};
    if (::inet_pton(AF_INET6, text.c_str(), &a6.sin6_addr) == 1) {
        isLiteral = true;
        a6.sin6_family = AF_INET6;
        TAddress t;
        std::memcpy(&t.Addr, &a6, sizeof a6);
        t.Len = sizeof a6;
        out.push_back(t);
        return true;
    }
    isLiteral = false;
    return false;
}

// A worker: runs look-ups from the queue until none waits, so a busy resolver keeps at most
// kLookUpThreads threads, however many attempts come and go.
void LookUpWorker(std::shared_ptr<LookUpJob> job) {
    for (;;) {
        WSASetLastError(0);
        const std::vector<TAddress> addresses = LookUp(job->name);
        const int left = WSAGetLastError();
        const int error = addresses.empty() ? (left != 0 ? left : WSANO_DATA) : 0;
        std::unique_lock lock(Workers().mutex);
        Shared& w = Workers();
        // Taken out under the lock: a later ask for the name starts a look-up of its own.
        w.jobs.erase(job->name);
        std::vector<TResolvedAll> waiters = std::move(job->waiters);
        PostToLoop([addresses, error, waiters = std::move(waiters)] {
            for (const TResolvedAll& done : waiters)
                done(addresses, error);
        });
        if (w.queue.empty()) {
            --w.threads;
            return;
        }
        job = std::move(w.queue.front());
        w.queue.pop_front();
    }
}

void StartLookUps(std::unique_lock<std::mutex>& lock) {
    Shared& w = Workers();
    while (!w.queue.empty() && w.threads < kLookUpThreads) {
        std::shared_ptr<LookUpJob> job = std::move(w.queue.front());
        w.queue.pop_front();
        try {
            if (w.starter)
                w.starter([job] { LookUpWorker(job); });
            else
                std::thread(LookUpWorker, job).detach();
            ++w.threads;
        } catch (const std::system_error& e) {
            // No thread to be had: this attempt fails with that, and the loop never resolves.
            // With no worker left to take them, the waiting ones fail the same way.
            std::vector<std::shared_ptr<LookUpJob>> failed{std::move(job)};
            if (w.threads == 0) {
                for (auto& waiting : w.queue)
                    failed.push_back(std::move(waiting));
                w.queue.clear();
            }
            for (const auto& f : failed)
                w.jobs.erase(f->name);
            const int error = ErrorFromErrno(e.code().value());
            lock.unlock();
            for (const auto& f : failed) {
                for (TResolvedAll& done : f->waiters)
                    PostToLoop([error, done = std::move(done)] { done({}, error); });
            }
            lock.lock();
            return;
        }
    }
}

} // namespace

TAddress TAddress::WithPort(std::uint16_t port) const {
    TAddress out = *this;
    if (out.Family() == AF_INET)
        reinterpret_cast<sockaddr_in&>(out.Addr).sin_port = htons(port);
    else if (out.Family() == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(out.Addr).sin6_port = htons(port);
    return out;
}

TAddress AddressV4(std::uint32_t ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    TAddress t;
    std::memcpy(&t.Addr, &a, sizeof a);
    t.Len = sizeof a;
    return t;
}

std::vector<TAddress> ResolveAll(const std::string& name) {
    std::vector<TAddress> out;
    bool literal = false;
    if (Literal(name, out, literal))
        return out;
    return LookUp(name);
}

void SetResolver(TResolverAll resolver) {
    auto seam = resolver ? std::make_shared<const TResolverAll>(std::move(resolver)) : nullptr;
    const std::lock_guard lock(Workers().mutex);
    Workers().resolver.swap(seam); // the old one goes outside the lock
}

void SetResolver(TResolver resolver) {
    if (!resolver)
        return SetResolver(nullptr);
    SetResolver(TResolverAll([resolver = std::move(resolver)](const std::string& name) {
        const std::uint32_t ip = resolver(name);
        return ip == 0 ? std::vector<TAddress>() : std::vector<TAddress>{AddressV4(ip)};
    }));
}

void SetResolver(std::nullptr_t) {
    SetResolver(TResolverAll());
}

void ResolveAllAsync(const std::string& name, TResolvedAll done) {
    PrepareLoop(); // on the GUI thread, before a worker posts to it
    std::vector<TAddress> literal;
    bool isLiteral = false;
    if (Literal(name, literal, isLiteral)) {
        // 0.0.0.0 is no address: not resolved, as the synchronous look-up says, with no error.
        PostToLoop([literal, done = std::move(done)] { done(literal, 0); });
        return;
    }
    // Threads of our own rather than getaddrinfo_a: gai_cancel cannot stop a look-up that has
    // begun, and getaddrinfo_a reports by a signal or on a thread of its own anyway. The
    // threads hold only their copies; an abandoned look-up runs to its end and its answer is
    // dropped.
    std::unique_lock lock(Workers().mutex);
    Shared& w = Workers();
    if (const auto it = w.jobs.find(name); it != w.jobs.end()) {
        it->second->waiters.push_back(std::move(done));
        return;
    }
    auto job = std::make_shared<LookUpJob>();
    job->name = name;
    job->waiters.push_back(std::move(done));
    w.jobs.emplace(name, job);
    w.queue.push_back(std::move(job));
    StartLookUps(lock);
}

void SetThreadStarter(TThreadStarter starter) {
    const std::lock_guard lock(Workers().mutex);
    Workers().starter = std::move(starter);
}

int LookUpThreads() {
    const std::lock_guard lock(Workers().mutex);
    return Workers().threads;
}

} // namespace corvane::ws
