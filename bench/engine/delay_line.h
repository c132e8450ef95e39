// A delay line for the benchmark: a point-to-point link between two network
// namespaces made of one TUN device in each, that hands every packet over to
// the other side a fixed time after it was sent, each way, through a bounded
// queue that drops what does not fit (as a router does). It gives kernel TCP
// a real round trip where the bed's veth has none. The devices go with it.
#pragma once

#include "platform/unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace vorn::bench {

class DelayLine {
public:
    struct End {
        std::string ns;      // network namespace
        std::string device;  // its TUN device, made here
        std::string address; // its IPv4 address; the other end's is its peer
    };
    // oneWay is the delay of each direction; queueBytes bounds what each
    // direction holds in flight (at the MTU's size per packet).
    DelayLine(End a, End b, std::chrono::microseconds oneWay, size_t queueBytes, int mtu = 1500);
    ~DelayLine();
    DelayLine(const DelayLine &) = delete;
    DelayLine &operator=(const DelayLine &) = delete;

    uint64_t forwarded() const { return _forwarded.load(); }
    uint64_t dropped() const { return _dropped.load(); } // queue full

private:
    void forward(int from, int to);

    std::chrono::microseconds _delay;
    size_t _slots;
    int _mtu;
    platform::UniqueFd _fdA;
    platform::UniqueFd _fdB;
    std::atomic<bool> _stop{false};
    std::atomic<uint64_t> _forwarded{0};
    std::atomic<uint64_t> _dropped{0};
    std::thread _aToB, _bToA;
};

} // namespace vorn::bench
