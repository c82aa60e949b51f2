/*
 * Limits how long a connection may go without a complete request and how many connections one
 * address may hold. Serving threads report events: Opened and AnswerSent set a deadline,
 * RequestArrived and Closed remove it, and one timer thread shuts down sockets whose deadline has
 * passed. Lock_ guards the deadlines, the per-address counts and the changing fields of the
 * records. Each record from Opened must go to Closed exactly once, which frees it.
 */
#include "ConnectionWatch.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <utility>
#include <vector>

namespace qeva::publish {

struct TConnectionWatch::TConnection {
    int fd = -1;
    // The address's bytes when it is capped, else empty.
    std::string capKey;
    std::string addressText;
    // The time span behind the current deadline, kept only for the log line.
    std::chrono::seconds limit{};
    bool watched = false;
    // Valid only while watched is true. Other inserts and erases leave a multimap iterator intact,
    // so the entry can be erased without a search.
    std::multimap<TClock::time_point, TConnection*>::iterator deadline;
    unsigned requests = 0;
};

namespace {

// The address's bytes, an IPv4 address mapped into IPv6 as IPv4; empty for
// other families.
std::string AddressKey(const sockaddr* Address, socklen_t Length) {
    if (Address == nullptr) {
        return {};
    }
    if (Address->sa_family == AF_INET && Length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(Address);
        return std::string(reinterpret_cast<const char*>(&v4->sin_addr), 4);
    }
    if (Address->sa_family == AF_INET6 && Length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(Address);
        const auto* bytes = reinterpret_cast<const char*>(&v6->sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            return std::string(bytes + 12, 4);
        }
        return std::string(bytes, 16);
    }
    return {};
}

std::string AddressText(const std::string& Key) {
    char text[INET6_ADDRSTRLEN] = "?";
    // The key's length tells the family; an empty key leaves the text at "?".
    if (Key.size() == 4 || Key.size() == 16) {
        inet_ntop(Key.size() == 4 ? AF_INET : AF_INET6, Key.data(), text, sizeof text);
    }
    return text;
}

}  // namespace

bool IsLoopbackAddress(const sockaddr* Address, socklen_t Length) {
    const std::string key = AddressKey(Address, Length);
    if (key.size() == 4) {
        return key[0] == 127;
    }
    static const std::string loopback6(reinterpret_cast<const char*>(&in6addr_loopback),
                                       sizeof in6addr_loopback);
    return key == loopback6;
}

// Timer_ is the last member declared, so the thread starts only once the lock, the maps and the
// options exist.
TConnectionWatch::TConnectionWatch(TOptions Options)
    : Options_(std::move(Options)), Timer_([this](std::stop_token Stop) { Watch(Stop); }) {}

TConnectionWatch::~TConnectionWatch() {
    // The stop request also wakes a wait on Changed_, which takes the stop token. Joining here
    // ends the thread before the members it uses are destroyed.
    Timer_.request_stop();
    Timer_.join();
}

bool TConnectionWatch::MayAccept(const sockaddr* Address, socklen_t Length) {
    if (Options_.MaxPerAddress == 0 || IsLoopbackAddress(Address, Length)) {
        return true;
    }
    const std::string key = AddressKey(Address, Length);
    const std::lock_guard lock(Lock_);
    // Only reads the count and reserves nothing; Opened does the counting.
    const auto found = PerAddress_.find(key);
    if (found == PerAddress_.end() || found->second < Options_.MaxPerAddress) {
        return true;
    }
    // Not logged: a client that keeps trying would write a line each time.
    return false;
}

TConnectionWatch::TConnection* TConnectionWatch::Opened(int Fd, const sockaddr* Address,
                                                        socklen_t Length) {
    auto connection = std::make_unique<TConnection>();
    connection->fd = Fd;
    const std::string key = AddressKey(Address, Length);
    connection->addressText = AddressText(key);
    bool over = false;
    {
        const std::lock_guard lock(Lock_);
        if (Options_.MaxPerAddress != 0 && !IsLoopbackAddress(Address, Length)) {
            connection->capKey = key;
            // Threads accept at once: the cap is checked again where it counts.
            over = ++PerAddress_[key] > Options_.MaxPerAddress;
        }
        connection->limit = Options_.HeaderTime;
        SetDeadline(*connection, TClock::now() + Options_.HeaderTime);
    }
    // With a cap of 2 and one connection open, two threads can both pass MayAccept; Opened then
    // counts 2 and 3, and the third is shut down. Its record still goes back to the caller and
    // stays until Closed.
    if (over) {
        ::shutdown(Fd, SHUT_RDWR);
    }
    return connection.release();
}

unsigned TConnectionWatch::RequestArrived(TConnection* Connection) {
    const std::lock_guard lock(Lock_);
    // The timer may have removed the deadline already; erasing through the stale iterator would be
    // undefined behaviour.
    if (Connection->watched) {
        Deadlines_.erase(Connection->deadline);
        Connection->watched = false;
    }
    return ++Connection->requests;
}

void TConnectionWatch::AnswerSent(TConnection* Connection) {
    const std::lock_guard lock(Lock_);
    Connection->limit = Options_.KeepAliveTime;
    SetDeadline(*Connection, TClock::now() + Options_.KeepAliveTime);
}

void TConnectionWatch::Closed(TConnection* Connection) {
    // Declared before the lock, so the record is freed after the lock is released. By then its
    // deadline is gone and Watch can no longer reach it.
    const std::unique_ptr<TConnection> owner(Connection);
    const std::lock_guard lock(Lock_);
    if (Connection->watched) {
        Deadlines_.erase(Connection->deadline);
    }
    if (!Connection->capKey.empty()) {
        const auto found = PerAddress_.find(Connection->capKey);
        // Dropping a count that reaches zero keeps the map from growing with every address ever
        // seen.
        if (found != PerAddress_.end() && --found->second == 0) {
            PerAddress_.erase(found);
        }
    }
}

// Under Lock_.
void TConnectionWatch::SetDeadline(TConnection& Connection, TClock::time_point Deadline) {
    if (Connection.watched) {
        Deadlines_.erase(Connection.deadline);
    }
    Connection.deadline = Deadlines_.emplace(Deadline, &Connection);
    Connection.watched = true;
    // Only a new earliest deadline must wake the timer. If it sleeps towards a keep-alive end 10 s
    // away and a new connection is due in 5 s, it would otherwise wake too late.
    if (Connection.deadline == Deadlines_.begin()) {
        Changed_.notify_one();
    }
}

void TConnectionWatch::Watch(const std::stop_token& Stop) {
    std::unique_lock lock(Lock_);
    std::vector<std::string> lines;
    while (!Stop.stop_requested()) {
        const auto now = TClock::now();
        while (!Deadlines_.empty() && Deadlines_.begin()->first <= now) {
            TConnection& connection = *Deadlines_.begin()->second;
            Deadlines_.erase(Deadlines_.begin());
            connection.watched = false;
            // The library still owns the descriptor (its close is reported
            // under this lock first); shutting it down makes it see the end.
            ::shutdown(connection.fd, SHUT_RDWR);
            if (Options_.Log) {
                lines.push_back(connection.addressText + ": no complete request within " +
                                std::to_string(connection.limit.count()) + " s; connection closed");
            }
        }
        if (!lines.empty()) {
            // Logging runs without the lock, so a slow log does not hold up the serving threads.
            // Deadlines may change meanwhile, hence the fresh start of the loop afterwards.
            lock.unlock();
            for (const auto& line : lines) {
                Options_.Log(line);
            }
            lines.clear();
            lock.lock();
            continue;
        }
        if (Deadlines_.empty()) {
            Changed_.wait(lock, Stop, [this] { return !Deadlines_.empty(); });
        } else {
            // Copied, because the entry may be erased while the thread waits. If it was, the wait
            // just ends at the old time and the loop looks again.
            const auto first = Deadlines_.begin()->first;
            Changed_.wait_until(lock, Stop, first, [this, first] {
                return Deadlines_.empty() || Deadlines_.begin()->first < first;
            });
        }
    }
}

}  // namespace qeva::publish
