// IP fragments as they cross the device. A datagram that the client's stack sent
// in fragments is put back together before it is relayed, with bounded memory
// and time; a datagram for the client larger than the device's MTU leaves in
// fragments, as its source may send it (IPv4 fragments, or IPv6 fragment
// headers). Pure functions and one table on byte spans, used by one thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace vorn::helper::engine {

// An IPv4 packet with more fragments or an offset, or an IPv6 packet whose
// first next header is the fragment header. The packet's lengths must already
// have been checked (parsePacket).
bool isFragment(std::span<const uint8_t> packet);

// The packet cut into fragments of at most mtu bytes each; nothing when it is
// not larger than mtu, when the MTU leaves no room for 8 bytes of payload, or
// (IPv4) when the packet may not be fragmented.
std::vector<std::vector<uint8_t>> fragmentPacket(std::span<const uint8_t> packet, size_t mtu);

class Reassembler {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        size_t maxDatagrams = 64;                // put together at the same time
        size_t maxBytes = 1 << 20;               // held for all of them, with what each piece costs besides
        std::chrono::milliseconds timeout{5000}; // from a datagram's first fragment
    };
    // What the table spends on a held piece besides its bytes, counted against maxBytes,
    // so that tiny fragments cannot hold more than the limit says.
    static constexpr size_t kPieceOverhead = 96;

    explicit Reassembler(Limits limits) : _limits(limits) {}
    Reassembler() : Reassembler(Limits{}) {}

    // Takes one fragment; the whole packet once its last piece is there (IPv4:
    // the first fragment's header with its length and fragment field set anew;
    // IPv6: without the fragment header). A fragment that overlaps another
    // (other than a copy of it) or ends beyond 65,535 bytes ends its datagram.
    // Room for a new datagram is made by the oldest. Each piece is held as it
    // came, so that a fragment costs the same however many are held and
    // wherever it lies.
    std::optional<std::vector<uint8_t>> add(std::span<const uint8_t> fragment, Clock::time_point now);

    // Drops the datagrams whose time is up.
    void sweep(Clock::time_point now);

    size_t datagrams() const { return _datagrams.size(); }
    size_t bytes() const { return _bytes; }

private:
    // Family, addresses, identification and (IPv4) protocol.
    struct Key {
        uint8_t family = 4;
        std::array<uint8_t, 32> addresses{}; // source, then destination (IPv4: the first 8 bytes)
        uint32_t id = 0;
        uint8_t protocol = 0;
        auto operator<=>(const Key &) const = default;
    };
    struct Piece {
        size_t end = 0;
        std::vector<uint8_t> bytes;
    };
    struct Datagram {
        Clock::time_point first;
        std::vector<uint8_t> header;    // of the fragment at offset 0, once it came
        std::map<size_t, Piece> pieces; // by their start; none empty, none overlapping
        size_t have = 0;                // bytes in the pieces
        size_t cost = 0;                // counted against the limit
        std::optional<size_t> total;    // known from the last fragment
        std::list<Key>::iterator age;
    };

    void drop(std::map<Key, Datagram>::iterator found);

    Limits _limits;
    std::map<Key, Datagram> _datagrams;
    std::list<Key> _oldestFirst;
    size_t _bytes = 0;
};

} // namespace vorn::helper::engine
