// The benchmark's delay line; see delay_line.h.
#include "bench/engine/delay_line.h"

#include "tests/netns/support/netns_bed.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace vorn::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Opens a TUN device of this name in the namespace, gives it the address with
// its peer, and brings it up.
platform::UniqueFd openEnd(const DelayLine::End &end, const std::string &peer, int mtu)
{
    platform::UniqueFd fd;
    // The device belongs to the namespace in which it is made, while the descriptor can be used
    // from outside it afterwards.
    test::NetnsBed::inNamespace(end.ns, [&] {
        fd.reset(open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd)
            return;
        ifreq request{};
        // With IFF_NO_PI a read or write carries the bare IP packet, without a header in front.
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        // The request is zeroed and one byte is kept back, so the name always ends in a null; a
        // longer one is cut to 15 characters.
        std::strncpy(request.ifr_name, end.device.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd.get(), TUNSETIFF, &request) != 0)
            fd.reset();
    });
    if (!fd)
        throw std::runtime_error("delay line: cannot make " + end.device + " in " + end.ns);
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"ip", "addr", "add", end.address, "peer", peer, "dev", end.device},
          std::vector<std::string>{"ip", "link", "set", end.device, "mtu", std::to_string(mtu), "txqueuelen", "10000",
                                   "up"}}) {
        const auto result = test::NetnsBed::runIn(end.ns, arguments);
        if (result.exitStatus != 0)
            throw std::runtime_error("delay line: " + result.output + result.errorOutput);
    }
    return fd;
}

} // namespace

// The queue is counted in packets of full MTU: 1500000 bytes at an MTU of 1500 give 1000 slots,
// and a small packet takes a whole slot too. There are never fewer than 16.
DelayLine::DelayLine(End a, End b, std::chrono::microseconds oneWay, size_t queueBytes, int mtu, Filter filter)
    : _delay(oneWay), _slots(std::max<size_t>(16, queueBytes / size_t(mtu))), _mtu(mtu), _filter(std::move(filter))
{
    // Both devices exist before either thread starts, since each direction reads one and writes
    // the other.
    _fdA = openEnd(a, b.address, mtu);
    _fdB = openEnd(b, a.address, mtu);
    _aToB = std::thread([this] { forward(_fdA.get(), _fdB.get(), true); });
    _bToA = std::thread([this] { forward(_fdB.get(), _fdA.get(), false); });
}

DelayLine::~DelayLine()
{
    // The threads see this within about 50 ms, the longest they wait, and are joined before the
    // descriptors they use are closed.
    _stop = true;
    _aToB.join();
    _bToA.join();
}

// One direction: reads what the source device sends, keeps each packet in a
// ring of fixed slots until its time has come, and writes it to the other
// device; a packet that finds the ring full is dropped, and so is one the filter refuses.
void DelayLine::forward(int from, int to, bool aToB)
{
    struct Slot {
        Clock::time_point due;
        size_t length = 0;
    };
    std::vector<Slot> slots(_slots);
    std::vector<uint8_t> data(_slots * size_t(_mtu));
    size_t head = 0, count = 0;
    while (!_stop.load(std::memory_order_relaxed)) {
        auto now = Clock::now();
        // The delay is the same for each packet and one thread fills the ring, so packets fall due
        // in order and only the head needs a look.
        while (count > 0 && slots[head].due <= now) {
            if (write(to, &data[head * size_t(_mtu)], slots[head].length) > 0)
                _forwarded.fetch_add(1, std::memory_order_relaxed);
            head = (head + 1) % _slots;
            --count;
        }
        // Without a packet due sooner, the wait is 50 ms, so that the stop flag is seen on a quiet
        // line.
        auto wait = std::chrono::microseconds(50000);
        if (count > 0)
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::microseconds>(slots[head].due - now));
        pollfd p{from, POLLIN, 0};
        // Nanoseconds for ppoll, as poll could only wait whole milliseconds. A packet already due
        // gives 0, not a negative time.
        const timespec timeout{0, long(std::max<long long>(0, wait.count()) * 1000)};
        if (ppoll(&p, 1, &timeout, nullptr) <= 0)
            continue;
        // At most 256 reads in a row, so that a steady stream cannot keep due packets waiting.
        for (int i = 0; i < 256; ++i) {
            const size_t tail = (head + count) % _slots;
            // With the ring full the packet is still read, into spill, to take it off the device;
            // left there, it would make ppoll return at once each time.
            uint8_t *into = count < _slots ? &data[tail * size_t(_mtu)] : nullptr;
            uint8_t spill[65536];
            const ssize_t n = read(from, into ? into : spill, into ? size_t(_mtu) : sizeof spill);
            if (n <= 0)
                break;
            if (!into) {
                _dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (_filter && !_filter(aToB, {into, size_t(n)})) {
                _filtered.fetch_add(1, std::memory_order_relaxed);
                // The count has not grown, so the next packet overwrites this slot.
                continue;
            }
            slots[tail] = {Clock::now() + _delay, size_t(n)};
            ++count;
        }
    }
}

} // namespace vorn::bench
