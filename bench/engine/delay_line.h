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
#include <functional>
#include <span>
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
    // Whether a packet goes on (from a to b when aToB); runs on the line's threads.
    using Filter = std::function<bool(bool aToB, std::span<const uint8_t> packet)>;
    // oneWay is the delay of each direction; queueBytes bounds what each
    // direction holds in flight (at the MTU's size per packet); a filter loses
    // what it refuses.
    DelayLine(End a, End b, std::chrono::microseconds oneWay, size_t queueBytes, int mtu = 1500, Filter filter = {});
    ~DelayLine();
    DelayLine(const DelayLine &) = delete;
    DelayLine &operator=(const DelayLine &) = delete;

    uint64_t forwarded() const { return _forwarded.load(); }
    uint64_t dropped() const { return _dropped.load(); } // queue full
    uint64_t filtered() const { return _filtered.load(); }

private:
    void forward(int from, int to, bool aToB);

    std::chrono::microseconds _delay;
    size_t _slots;
    int _mtu;
    Filter _filter;
    platform::UniqueFd _fdA;
    platform::UniqueFd _fdB;
    std::atomic<bool> _stop{false};
    std::atomic<uint64_t> _forwarded{0};
    std::atomic<uint64_t> _dropped{0};
    std::atomic<uint64_t> _filtered{0};
    std::thread _aToB, _bToA;
};

} // namespace vorn::bench
