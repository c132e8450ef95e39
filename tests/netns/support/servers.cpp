// Test servers; see servers.h.
#include "tests/netns/support/servers.h"

#include "tests/netns/support/sockets.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace vorn::test {
namespace {

// A pipe whose read end wakes a poll() once a byte is written to it.
void openWakePipe(platform::UniqueFd &readEnd, platform::UniqueFd &writeEnd)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe");
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
}

// Nothing reads the byte back out, so the read end stays readable: one write stops every thread
// that polls it, now or later, which lets the accept loop and all workers share one pipe.
void wake(const platform::UniqueFd &writeEnd)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(writeEnd.get(), &byte, 1);
}

} // namespace

uint8_t patternByte(uint64_t index)
{
    // The cast keeps the low eight bits. The product alone would repeat every 256 bytes; the
    // shifted terms break that, so displaced data shows. Byte 0 is 0, while byte 256 is 0 ^ 1 = 1.
    return uint8_t((index * 131) ^ (index >> 8) ^ (index >> 19));
}

std::string patternBytes(uint64_t count)
{
    std::string out(count, '\0');
    for (uint64_t i = 0; i < count; ++i)
        out[i] = char(patternByte(i));
    return out;
}

TcpServer::TcpServer(const std::string &address, uint16_t port)
{
    openWakePipe(_wakeRead, _wakeWrite);
    _listener.reset(listenOn(SocketAddress::make(address, port)));
    // Read back from the socket because port 0 lets the kernel choose one.
    _port = localAddress(_listener.get()).port();
}

// Called from the derived constructors, not from TcpServer's, because a connection may arrive at
// once and serve() is pure virtual until the derived object exists.
void TcpServer::startServing()
{
    _thread = std::thread([this] {
        while (true) {
            pollfd fds[2] = {{_listener.get(), POLLIN, 0}, {_wakeRead.get(), POLLIN, 0}};
            // The wake pipe is looked at before the listener, so a stop wins over a connection
            // that is still waiting.
            if (poll(fds, 2, -1) < 0 || fds[1].revents)
                return;
            const int client = accept4(_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            ++_accepted;
            {
                // Counted here and not in the worker: once the accept thread has been joined,
                // _workers covers every connection it handed out.
                std::lock_guard lock(_mutex);
                ++_workers;
            }
            std::thread([this, client] {
                serve(client);
                close(client);
                // The client is closed before the count drops, so no connection is left open when
                // stopServing() returns. The lock is held through notify_all(), so the waiter
                // cannot go on and destroy _done in the middle of the call.
                std::lock_guard lock(_mutex);
                if (--_workers == 0)
                    _done.notify_all();
            }).detach();
        }
    });
}

void TcpServer::stopServing()
{
    // The derived destructor stops first and ~TcpServer() calls again; the empty descriptor makes
    // the second call do nothing.
    if (!_wakeWrite)
        return;
    wake(_wakeWrite);
    if (_thread.joinable())
        _thread.join();
    // Only after the join can the count no longer rise. The workers are detached, so waiting for
    // zero takes the place of joining them, and the descriptors they poll are closed only after
    // that.
    std::unique_lock lock(_mutex);
    _done.wait(lock, [&] { return _workers == 0; });
    _listener.reset();
    _wakeRead.reset();
    _wakeWrite.reset();
}

TcpServer::~TcpServer()
{
    stopServing();
}

EchoServer::EchoServer(const std::string &address, uint16_t port) : TcpServer(address, port)
{
    startServing();
}
EchoServer::~EchoServer()
{
    // Must happen here and not only in the base destructor: by then the EchoServer part is gone
    // and a worker could no longer call its serve().
    stopServing();
}

void EchoServer::serve(int client)
{
    std::vector<char> buffer(65536);
    while (true) {
        // Polling the pipe as well lets a stop end a connection whose client stays open but
        // silent.
        pollfd fds[2] = {{client, POLLIN, 0}, {_wakeRead.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || fds[1].revents)
            return;
        const ssize_t n = read(client, buffer.data(), buffer.size());
        if (n <= 0)
            return;
        if (!writeAll(client, buffer.data(), size_t(n)))
            return;
    }
}

HttpServer::HttpServer(const std::string &address, uint16_t port) : TcpServer(address, port)
{
    startServing();
}
HttpServer::~HttpServer()
{
    stopServing();
}

void HttpServer::serve(int client)
{
    std::string request;
    char buffer[4096];
    // The head may come in several pieces, so the search runs again after each read; the size
    // limit ends it for a client that never sends the blank line.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd fds[2] = {{client, POLLIN, 0}, {_wakeRead.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || fds[1].revents)
            return;
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0)
            return;
        request.append(buffer, size_t(n));
    }
    // For "GET /bytes/5 HTTP/1.1" the first space is at 3 and the next at 12, so the path is the 8
    // characters from 4 on.
    const size_t pathStart = request.find(' ') + 1;
    const std::string path = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
    uint64_t length = std::strlen(kPage);
    const bool generated = path.rfind("/bytes/", 0) == 0;
    if (generated)
        length = std::stoull(path.substr(7));
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
        "\r\nConnection: close\r\n\r\n";
    if (!writeAll(client, head.data(), head.size()))
        return;
    if (!generated) {
        writeAll(client, kPage, length);
        return;
    }
    // The body is made chunk by chunk, so memory does not grow with the length asked for. With
    // 100000 bytes the chunks are 65536 and 34464, the second starting with patternByte(65536).
    std::vector<char> chunk(1 << 16);
    for (uint64_t sent = 0; sent < length;) {
        const size_t n = size_t(std::min<uint64_t>(chunk.size(), length - sent));
        for (size_t i = 0; i < n; ++i)
            chunk[i] = char(patternByte(sent + i));
        // This is also how a huge download ends once its client has reset the connection.
        if (!writeAll(client, chunk.data(), n))
            return;
        sent += n;
    }
}

UdpServer::UdpServer(const std::string &address, uint16_t port, Answer answer)
{
    openWakePipe(_wakeRead, _wakeWrite);
    _fd.reset(bindUdp(SocketAddress::make(address, port)));
    _port = localAddress(_fd.get()).port();
    _thread = std::thread([this, answer = std::move(answer)] {
        // Large enough for the biggest UDP datagram, so none is cut short.
        std::vector<uint8_t> buffer(65536);
        while (true) {
            pollfd fds[2] = {{_fd.get(), POLLIN, 0}, {_wakeRead.get(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || fds[1].revents)
                return;
            SocketAddress from;
            socklen_t length = sizeof from.storage;
            const ssize_t n = recvfrom(_fd.get(), buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr *>(&from.storage), &length);
            if (n < 0)
                continue;
            const auto reply = answer(std::span<const uint8_t>(buffer.data(), size_t(n)));
            if (reply)
                sendto(_fd.get(), reply->data(), reply->size(), 0, reinterpret_cast<sockaddr *>(&from.storage), length);
        }
    });
}

UdpServer::~UdpServer()
{
    wake(_wakeWrite);
    _thread.join();
}

// The lambda uses _answered from the server's thread, so _answered must stay declared before
// _server: it then exists before that thread starts and outlives its join.
DnsResponder::DnsResponder(const std::string &address, uint16_t port)
    : _server(address, port, [this](std::span<const uint8_t> query) -> std::optional<std::vector<uint8_t>> {
          if (query.size() < 12)
              return std::nullopt;
          std::vector<uint8_t> answer(query.begin(), query.end());
          // Flags for a response with recursion desired and available and no error; the id and the
          // question stay as they came.
          answer[2] = 0x81;
          answer[3] = 0x80;
          answer[7] = 1; // one answer
          // The name is a pointer to offset 12, where the question's name starts; then type A,
          // class IN, a TTL of 60 seconds and the 4 address bytes.
          const uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
          answer.insert(answer.end(), std::begin(record), std::end(record));
          // Counted before it leaves: whoever holds the answer sees it counted.
          ++_answered;
          return answer;
      })
{
}

DelayedResponder::DelayedResponder(const std::string &address, uint16_t port)
    : _fd(bindUdp(SocketAddress::make(address, port)))
{
    _thread = std::thread([this] { run(); });
}

DelayedResponder::~DelayedResponder()
{
    // There is no wake pipe here: run() waits at most 20 ms before it looks at the flag again.
    // Answers not yet due are dropped.
    _stop = true;
    _thread.join();
}

void DelayedResponder::run()
{
    using Clock = std::chrono::steady_clock;
    struct Answer {
        SocketAddress to;
        std::string text;
    };
    // Ordered by due time, so begin() is the next to send; a multimap because two answers may fall
    // due at the same instant.
    std::multimap<Clock::time_point, Answer> due;
    char buffer[2048];
    while (!_stop) {
        int waitMs = 20;
        // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the answer is due. 7.2
        // ms gives 8, an overdue answer 0, and 300 ms is held to 20 so that a stop is noticed.
        if (!due.empty())
            waitMs = int(std::clamp<long>(
                std::chrono::ceil<std::chrono::milliseconds>(due.begin()->first - Clock::now()).count(), 0, 20));
        pollfd ready{_fd.get(), POLLIN, 0};
        if (poll(&ready, 1, waitMs) == 1) {
            SocketAddress from;
            socklen_t length = sizeof from.storage;
            const ssize_t n =
                recvfrom(_fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from.storage), &length);
            // A failed receive becomes an empty text, which neither branch below answers.
            const std::string text(buffer, size_t(std::max<ssize_t>(n, 0)));
            if (text == "port?") {
                due.emplace(Clock::now(), Answer{from, "port " + std::to_string(from.port())});
            } else if (text.size() >= 17) {
                std::string answer = text;
                answer[2] = char(0x81);
                answer[3] = char(0x80);
                // Byte 12 is the length of the first label and its text starts at 13.
                // "late250.test" gives the label "late250" and a delay of 250 ms; "late" without a
                // number gives 0.
                const std::string label = text.substr(13, size_t(uint8_t(text[12])));
                const int late = label.starts_with("late") ? std::atoi(label.c_str() + 4) : 0;
                due.emplace(Clock::now() + std::chrono::milliseconds(late), Answer{from, answer});
            }
        }
        // One reading of the clock serves the whole pass. The entry is erased only after the send,
        // which still refers to it.
        for (const auto now = Clock::now(); !due.empty() && due.begin()->first <= now; due.erase(due.begin())) {
            const Answer &answer = due.begin()->second;
            sendto(_fd.get(), answer.text.data(), answer.text.size(), 0,
                   reinterpret_cast<const sockaddr *>(&answer.to.storage), answer.to.length());
        }
    }
}

std::string dnsQuery(uint16_t id, const std::string &name)
{
    std::string out{char(id >> 8), char(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    // Each label goes out behind its length: "a.bc" becomes 1 "a" 2 "bc". For the last label
    // find() gives npos, which min() turns into the end of the name, and start then passes the
    // size and ends the loop.
    while (start <= name.size()) {
        const size_t dot = std::min(name.find('.', start), name.size());
        out.push_back(char(dot - start));
        out.append(name, start, dot - start);
        start = dot + 1;
    }
    // The empty root label that ends the name, then type A and class IN.
    out.append({0, 0, 1, 0, 1});
    return out;
}

} // namespace vorn::test
