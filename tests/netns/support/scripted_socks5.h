// A SOCKS5 server for tests whose every connection follows a script: it can cut
// its answers into pieces, accept and never answer, or, once ready, echo what it
// gets, never read again, send without end, or close after reading a few bytes.
// CONNECT and UDP ASSOCIATE are answered alike; an association's relay echoes
// every datagram, header and all, so that it comes back as the destination's
// answer. One thread per connection; listens at once in the calling thread's
// network namespace.
#pragma once

#include "platform/unique_fd.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

class ScriptedSocks5 {
public:
    enum class After { Echo, Stall, Send, CloseAfterReading };
    struct Script {
        bool answer = true;         // false: read the greeting, then say nothing
        std::vector<size_t> pieces; // sizes the answers are cut into, in turn; empty: whole
        std::string early;          // sent right after the CONNECT reply
        After after = After::Echo;
        size_t readBeforeClose = 0; // for CloseAfterReading
    };

    explicit ScriptedSocks5(Script script, const std::string &address = "127.0.0.1");
    ~ScriptedSocks5();
    ScriptedSocks5(const ScriptedSocks5 &) = delete;
    ScriptedSocks5 &operator=(const ScriptedSocks5 &) = delete;

    uint16_t port() const { return _port; }
    std::string url() const;
    int connections() const { return _connections.load(); }
    int ready() const { return _ready.load(); } // handshakes answered in full

private:
    void acceptLoop();
    void serve(int fd);
    bool sendPieces(int fd, const std::vector<uint8_t> &message);
    void echoDatagrams(int control, int udp);

    Script _script;
    std::string _address;
    platform::UniqueFd _listener;
    uint16_t _port = 0;
    std::atomic<bool> _stopping{false};
    std::atomic<int> _connections{0};
    std::atomic<int> _ready{0};
    std::thread _acceptThread;
    std::mutex _mutex;
    std::set<int> _open;
    std::vector<std::thread> _workers;
};

} // namespace vorn::test
