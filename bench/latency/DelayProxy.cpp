// A TCP proxy on 127.0.0.1 that makes a loopback server look as far away as
// a server across the internet: every byte is delivered half a round-trip
// time after it was sent, in each direction; a new connection's first bytes
// reach the server only after the round trip of the TCP handshake; and with a
// cap, each direction is one link of that many bits per second shared by all
// connections, whose queue is served first come, first served.
//
//   qeva_delay_proxy <target-port> <rtt-ms> [<cap-mbit-per-s>]
// Listens on a port of its own, prints "port <n>" once it does, and runs until
// it is killed. scripts/bench-latency puts it in front of nginx.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

// A direction stops reading while this much waits in it: the sender then
// meets the full socket buffers of a slow link.
constexpr std::size_t kMostQueued = 32u << 20;

struct Chunk {
    Clock::time_point release;
    std::string data;  // empty: the end of the stream
};

struct Direction {
    int from = -1;
    int to = -1;
    std::deque<Chunk> queue;
    std::size_t queued = 0;
    std::size_t written = 0;  // of the head chunk
    bool ended = false;       // the end was read
    bool delivered = false;   // the end was passed on
    bool blocked = false;     // waiting for room to write
};

struct Pipe {
    Direction up;    // client to server
    Direction down;  // server to client
    Clock::time_point accepted;
};

struct Link {
    double bytesPerSecond = 0;  // 0: no cap
    Clock::time_point free{};
};

[[noreturn]] void Fail(const std::string& What) {
    std::perror(What.c_str());
    std::exit(1);
}

void NonBlocking(int Fd) {
    ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in Loopback(int Port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(Port));
    return address;
}

class Proxy {
  public:
    Proxy(int TargetPort, Nanos Rtt, double CapBitsPerSecond) : TargetPort_(TargetPort), Rtt_(Rtt) {
        Links_[0].bytesPerSecond = CapBitsPerSecond / 8;
        Links_[1].bytesPerSecond = CapBitsPerSecond / 8;
        Epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        Timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        Listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        ::setsockopt(Listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        if (::bind(Listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(Listener_, 512) != 0 ||
            ::getsockname(Listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            Fail("listen");
        }
        Port_ = ntohs(address.sin_port);
        Watch(Listener_, EPOLLIN);
        Watch(Timer_, EPOLLIN);
    }

    int Port() const { return Port_; }

    void Run() {
        std::vector<epoll_event> events(256);
        for (;;) {
            const int n = ::epoll_wait(Epoll_, events.data(), static_cast<int>(events.size()), -1);
            if (n < 0) {
                continue;
            }
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                const auto flags = events[static_cast<std::size_t>(i)].events;
                if (fd == Listener_) {
                    Accept();
                } else if (fd == Timer_) {
                    std::uint64_t expired = 0;
                    [[maybe_unused]] const auto got = ::read(Timer_, &expired, sizeof expired);
                } else {
                    Ready(fd, flags);
                }
            }
            Deliver();
            Reap();
            ArmTimer();
        }
    }

  private:
    void Watch(int Fd, std::uint32_t Events) {
        epoll_event event{};
        event.events = Events;
        event.data.fd = Fd;
        if (::epoll_ctl(Epoll_, EPOLL_CTL_ADD, Fd, &event) != 0) {
            ::epoll_ctl(Epoll_, EPOLL_CTL_MOD, Fd, &event);
        }
    }

    // What a socket is to be watched for: reading while its direction has
    // room, writing while the other direction waits for room.
    void Rewatch(int Fd) {
        const auto found = ByFd_.find(Fd);
        if (found == ByFd_.end()) {
            return;
        }
        Pipe& pipe = *found->second;
        const bool client = Fd == pipe.up.from;
        Direction& reading = client ? pipe.up : pipe.down;
        Direction& writing = client ? pipe.down : pipe.up;
        std::uint32_t events = 0;
        if (!reading.ended && reading.queued < kMostQueued) {
            events |= EPOLLIN;
        }
        if (writing.blocked) {
            events |= EPOLLOUT;
        }
        epoll_event event{};
        event.events = events;
        event.data.fd = Fd;
        ::epoll_ctl(Epoll_, EPOLL_CTL_MOD, Fd, &event);
    }

    void Accept() {
        for (;;) {
            const int client = ::accept4(Listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in target = Loopback(TargetPort_);
            if (::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            NonBlocking(client);
            NonBlocking(server);
            auto pipe = std::make_shared<Pipe>();
            pipe->accepted = Clock::now();
            pipe->up.from = client;
            pipe->up.to = server;
            pipe->down.from = server;
            pipe->down.to = client;
            ByFd_[client] = pipe;
            ByFd_[server] = pipe;
            Pipes_.push_back(pipe);
            Watch(client, EPOLLIN);
            Watch(server, EPOLLIN);
        }
    }

    void Ready(int Fd, std::uint32_t Flags) {
        const auto found = ByFd_.find(Fd);
        if (found == ByFd_.end()) {
            return;
        }
        const std::shared_ptr<Pipe> pipe = found->second;
        const bool client = Fd == pipe->up.from;
        if ((Flags & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
            Read(*pipe, client ? pipe->up : pipe->down, client ? 0 : 1);
        }
        if ((Flags & EPOLLOUT) != 0) {
            (client ? pipe->down : pipe->up).blocked = false;
        }
        Rewatch(pipe->up.from);
        Rewatch(pipe->down.from);
    }

    // When bytes read now reach the other side.
    Clock::time_point ReleaseOf(const Pipe& Owner, int Way, std::size_t Bytes) {
        const auto now = Clock::now();
        Clock::time_point sent = now;
        Link& link = Links_[Way];
        if (link.bytesPerSecond > 0) {
            const auto start = std::max(now, link.free);
            link.free = start + std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(
                                    static_cast<double>(Bytes) / link.bytesPerSecond));
            sent = link.free;
        }
        auto release = sent + Rtt_ / 2;
        // The client's first bytes left only after the handshake's round trip.
        if (Way == 0) {
            release = std::max(release, Owner.accepted + Rtt_ + Rtt_ / 2);
        }
        return release;
    }

    void Read(Pipe& Owner, Direction& Way, int Index) {
        // Small pieces behind a cap, so that a link of a few megabytes per
        // second delivers evenly.
        const std::size_t piece = Links_[Index].bytesPerSecond > 0 ? 16384 : 262144;
        while (!Way.ended && Way.queued < kMostQueued) {
            std::string data(piece, '\0');
            const ssize_t got = ::read(Way.from, data.data(), data.size());
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return;
                }
                if (errno == EINTR) {
                    continue;
                }
            }
            if (got <= 0) {
                Way.ended = true;
                Way.queue.push_back({ReleaseOf(Owner, Index, 0), std::string()});
                return;
            }
            data.resize(static_cast<std::size_t>(got));
            Way.queued += data.size();
            Way.queue.push_back({ReleaseOf(Owner, Index, data.size()), std::move(data)});
        }
    }

    void Deliver() {
        const auto now = Clock::now();
        for (const auto& pipe : Pipes_) {
            for (Direction* way : {&pipe->up, &pipe->down}) {
                bool changed = false;
                while (!way->blocked && !way->queue.empty() && way->queue.front().release <= now) {
                    Chunk& head = way->queue.front();
                    if (head.data.empty()) {
                        ::shutdown(way->to, SHUT_WR);
                        way->delivered = true;
                        way->queue.pop_front();
                        continue;
                    }
                    const ssize_t sent = ::send(way->to, head.data.data() + way->written,
                                                head.data.size() - way->written, MSG_NOSIGNAL);
                    if (sent < 0) {
                        if (errno == EAGAIN || errno == EWOULDBLOCK) {
                            way->blocked = true;
                        } else {
                            // The receiver has gone: nothing more to pass on.
                            way->queue.clear();
                            way->queued = 0;
                            way->ended = way->delivered = true;
                        }
                        changed = true;
                        break;
                    }
                    way->written += static_cast<std::size_t>(sent);
                    if (way->written == head.data.size()) {
                        way->queued -= head.data.size();
                        way->written = 0;
                        way->queue.pop_front();
                        changed = true;
                    }
                }
                if (changed) {
                    Rewatch(pipe->up.from);
                    Rewatch(pipe->down.from);
                }
            }
        }
    }

    // Pipes whose two directions have ended and been passed on.
    void Reap() {
        for (auto it = Pipes_.begin(); it != Pipes_.end();) {
            Pipe& pipe = **it;
            if (pipe.up.delivered && pipe.down.delivered) {
                ByFd_.erase(pipe.up.from);
                ByFd_.erase(pipe.down.from);
                ::close(pipe.up.from);
                ::close(pipe.down.from);
                it = Pipes_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void ArmTimer() {
        std::optional<Clock::time_point> next;
        for (const auto& pipe : Pipes_) {
            for (const Direction* way : {&pipe->up, &pipe->down}) {
                if (!way->blocked && !way->queue.empty()) {
                    const auto at = way->queue.front().release;
                    next = next ? std::min(*next, at) : at;
                }
            }
        }
        itimerspec when{};
        if (next) {
            const auto ns = std::max<std::int64_t>(
                1, std::chrono::duration_cast<Nanos>(next->time_since_epoch()).count());
            when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
            when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        ::timerfd_settime(Timer_, TFD_TIMER_ABSTIME, &when, nullptr);
    }

    const int TargetPort_;
    const Nanos Rtt_;
    Link Links_[2];
    int Epoll_ = -1;
    int Timer_ = -1;
    int Listener_ = -1;
    int Port_ = 0;
    std::vector<std::shared_ptr<Pipe>> Pipes_;
    std::map<int, std::shared_ptr<Pipe>> ByFd_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: qeva_delay_proxy <target-port> <rtt-ms> [<cap-mbit-per-s>]\n");
        return 2;
    }
    const int target = std::atoi(argv[1]);
    const Nanos rtt = std::chrono::duration_cast<Nanos>(
        std::chrono::duration<double, std::milli>(std::atof(argv[2])));
    const double cap = argc == 4 ? std::atof(argv[3]) * 1e6 : 0;
    Proxy proxy(target, rtt, cap);
    std::printf("port %d\n", proxy.Port());
    std::fflush(stdout);
    proxy.Run();
}
