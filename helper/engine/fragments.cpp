// Fragmentation and reassembly; see fragments.h.
#include "helper/engine/fragments.h"

#include "helper/engine/packet.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

namespace vorn::helper::engine {
namespace {

// Splits packets too large for an MTU into IPv4 or IPv6 fragments, and puts received fragments
// back together into whole packets. Splitting keeps no state beyond a counter for IPv6
// identifications. Reassembly files each piece under a key made from its addresses and
// identification, and hands the packet back from the add call that closes the last gap. A map of
// datagrams, a list of their keys in order of arrival and a byte count change together, so that
// limits and the time-out can discard the oldest first.
constexpr uint8_t kIpv6FragmentHeader = 44;
constexpr size_t kIpv6Header = 40;
constexpr size_t kFragmentHeader = 8;
constexpr size_t kMaxDatagram = 65535;

// The checksum covers its own field, so that field has to be zero while the sum is taken; call
// this after every other header change.
void sealIpv4Header(uint8_t *ip, size_t headerLength)
{
    write16(ip + 10, 0);
    write16(ip + 10, internetChecksum({ip, headerLength}));
}

// What a fragment says about itself.
struct Piece {
    size_t headerLength = 0; // what comes before the fragment's data (IPv6: with the fragment header)
    size_t offset = 0;       // of its data in the datagram's payload
    size_t length = 0;
    bool more = false;
    uint8_t protocol = 0; // IPv6: the next header after the fragment header
};

// Lengths come from the packet's own length field, not from packet.size(), so the caller must pass
// a packet that holds its headers and as much data as that field says.
std::optional<Piece> readPiece(std::span<const uint8_t> packet)
{
    Piece piece;
    const uint8_t *p = packet.data();
    if ((p[0] >> 4) == 4) {
        piece.headerLength = size_t(p[0] & 0x0f) * 4;
        const size_t total = read16(p + 2);
        const uint16_t field = read16(p + 6);
        // IPv4 counts offsets in units of 8 bytes: a field of 0x20b9 gives 185 * 8 = 1480 with
        // more pieces to follow.
        piece.offset = size_t(field & 0x1fff) * 8;
        piece.more = field & 0x2000;
        piece.length = total - piece.headerLength;
        piece.protocol = p[9];
        return piece;
    }
    const size_t total = kIpv6Header + read16(p + 4);
    if (total < kIpv6Header + kFragmentHeader)
        return std::nullopt;
    const uint8_t *fragment = p + kIpv6Header;
    const uint16_t field = read16(fragment + 2);
    piece.headerLength = kIpv6Header + kFragmentHeader;
    // Here the offset sits in the upper 13 bits, so masking already yields bytes: 0x05a9 gives
    // 1448 with the more flag set.
    piece.offset = size_t(field & 0xfff8);
    piece.more = field & 1;
    piece.length = total - piece.headerLength;
    piece.protocol = fragment[0];
    return piece;
}

} // namespace

bool isFragment(std::span<const uint8_t> packet)
{
    if (packet.size() < 20)
        return false;
    // The mask takes in the more flag and the offset but not the don't-fragment bit: a first piece
    // shows by its flag, a last one by its offset.
    if ((packet[0] >> 4) == 4)
        return (read16(packet.data() + 6) & 0x3fff) != 0;
    return packet.size() >= kIpv6Header && (packet[0] >> 4) == 6 && packet[6] == kIpv6FragmentHeader;
}

// An empty result means either that the packet fits the MTU or that it cannot be split, so a
// caller has to compare the sizes to tell these apart.
std::vector<std::vector<uint8_t>> fragmentPacket(std::span<const uint8_t> packet, size_t mtu)
{
    std::vector<std::vector<uint8_t>> out;
    if (packet.size() <= mtu || packet.size() < 20)
        return out;
    const uint8_t *p = packet.data();
    if ((p[0] >> 4) == 4) {
        const size_t header = size_t(p[0] & 0x0f) * 4;
        if (read16(p + 6) & 0x4000 || mtu < header + 8) // don't fragment
            return out;
        // Rounded down because offsets count in eights: an MTU of 1500 with a 20-byte header gives
        // 1480, an MTU of 1400 gives 1376.
        const size_t step = (mtu - header) & ~size_t(7);
        for (size_t at = header; at < packet.size(); at += step) {
            const size_t length = std::min(step, packet.size() - at);
            std::vector<uint8_t> piece(header + length);
            std::memcpy(piece.data(), p, header);
            std::memcpy(piece.data() + header, p + at, length);
            write16(piece.data() + 2, uint16_t(piece.size()));
            const bool more = at + length < packet.size();
            write16(piece.data() + 6, uint16_t((at - header) / 8) | (more ? 0x2000 : 0));
            sealIpv4Header(piece.data(), header);
            out.push_back(std::move(piece));
        }
        return out;
    }
    if (mtu < kIpv6Header + kFragmentHeader + 8)
        return out;
    static std::atomic<uint32_t> nextId{0x7f3a0001};
    // Every piece of one packet carries the same id, which is how the receiver groups them. Only
    // distinct values matter, not ordering between threads, so relaxed is enough.
    const uint32_t id = nextId.fetch_add(1, std::memory_order_relaxed);
    const size_t step = (mtu - kIpv6Header - kFragmentHeader) & ~size_t(7);
    for (size_t at = kIpv6Header; at < packet.size(); at += step) {
        const size_t length = std::min(step, packet.size() - at);
        std::vector<uint8_t> piece(kIpv6Header + kFragmentHeader + length);
        uint8_t *q = piece.data();
        std::memcpy(q, p, kIpv6Header);
        write16(q + 4, uint16_t(kFragmentHeader + length));
        q[6] = kIpv6FragmentHeader;
        q[kIpv6Header] = p[6];
        const bool more = at + length < packet.size();
        // The offset is a multiple of 8, which leaves the low bits free for the more flag.
        write16(q + kIpv6Header + 2, uint16_t(at - kIpv6Header) | (more ? 1 : 0));
        write32(q + kIpv6Header + 4, id);
        std::memcpy(q + kIpv6Header + kFragmentHeader, p + at, length);
        out.push_back(std::move(piece));
    }
    return out;
}

// The list entry goes first because its iterator is stored in the datagram; references into the
// datagram are dead afterwards.
void Reassembler::drop(std::map<Key, Datagram>::iterator found)
{
    _bytes -= found->second.cost;
    _oldestFirst.erase(found->second.age);
    _datagrams.erase(found);
}

std::optional<std::vector<uint8_t>> Reassembler::add(std::span<const uint8_t> fragment, Clock::time_point now)
{
    const auto piece = readPiece(fragment);
    if (!piece)
        return std::nullopt;
    const uint8_t *p = fragment.data();
    const bool v4 = (p[0] >> 4) == 4;
    Key key;
    if (v4) {
        std::memcpy(key.addresses.data(), p + 12, 8);
        key.id = read16(p + 4);
        key.protocol = p[9];
    } else {
        key.family = 6;
        std::memcpy(key.addresses.data(), p + 8, 32);
        key.id = read32(p + kIpv6Header + 4);
    }
    auto found = _datagrams.find(key);
    const size_t end = piece->offset + piece->length;
    // Every piece but the last carries a multiple of 8 bytes.
    const bool sound = end + piece->headerLength <= kMaxDatagram && (!piece->more || piece->length % 8 == 0) &&
                       (piece->length > 0 || !piece->more);
    if (!sound) {
        if (found != _datagrams.end())
            drop(found);
        return std::nullopt;
    }
    // The overhead makes many tiny pieces count against the byte limit too. An empty last piece
    // costs nothing, as it is not stored and only fixes the total.
    const size_t cost = piece->length > 0 ? piece->length + kPieceOverhead : 0;
    if (found == _datagrams.end()) {
        // A new datagram pushes out the oldest ones, whereas a further piece of a known datagram
        // that exceeds the byte limit ends that datagram itself.
        while (!_datagrams.empty() && (_datagrams.size() >= _limits.maxDatagrams || _bytes + cost > _limits.maxBytes))
            drop(_datagrams.find(_oldestFirst.front()));
        if (cost > _limits.maxBytes)
            return std::nullopt;
        Datagram fresh;
        fresh.first = now;
        fresh.age = _oldestFirst.insert(_oldestFirst.end(), key);
        found = _datagrams.emplace(key, std::move(fresh)).first;
    }
    Datagram &datagram = found->second;
    auto &pieces = datagram.pieces;
    // The held pieces are ordered and apart: only the neighbours can overlap.
    const auto next = pieces.lower_bound(piece->offset);
    if (piece->length > 0) {
        if (next != pieces.end() && next->first == piece->offset && next->second.end == end)
            return std::nullopt; // a copy
        const bool overlaps = (next != pieces.end() && next->first < end) ||
                              (next != pieces.begin() && std::prev(next)->second.end > piece->offset);
        if (overlaps) {
            drop(found);
            return std::nullopt;
        }
    }
    if (!piece->more) {
        // The end is fixed once: a second last piece with another end, or held data beyond this
        // end, discards the whole datagram.
        if ((datagram.total && *datagram.total != end) || (!pieces.empty() && pieces.rbegin()->second.end > end)) {
            drop(found);
            return std::nullopt;
        }
        datagram.total = end;
    }
    if ((datagram.total && end > *datagram.total) || _bytes + cost > _limits.maxBytes) {
        drop(found);
        return std::nullopt;
    }
    if (piece->length > 0) {
        const uint8_t *data = p + piece->headerLength;
        pieces.emplace_hint(next, piece->offset, Piece{end, std::vector<uint8_t>(data, data + piece->length)});
        datagram.have += piece->length;
        datagram.cost += cost;
        _bytes += cost;
    }
    if (piece->offset == 0) {
        datagram.header.assign(p, p + (v4 ? piece->headerLength : kIpv6Header));
        // Undoes the split: the protocol named in the fragment header returns to the fixed header,
        // as the fragment header itself is left out.
        if (!v4)
            datagram.header[6] = piece->protocol;
    }
    // Held pieces never overlap or pass the total, so equal byte counts mean no gap: 0 to 1448 and
    // 1448 to 2000 make 2000.
    if (!datagram.total || datagram.header.empty() || datagram.have != *datagram.total)
        return std::nullopt;

    std::vector<uint8_t> whole;
    whole.reserve(datagram.header.size() + *datagram.total);
    whole.insert(whole.end(), datagram.header.begin(), datagram.header.end());
    for (const auto &[start, held] : pieces)
        whole.insert(whole.end(), held.bytes.begin(), held.bytes.end());
    if (v4) {
        write16(whole.data() + 2, uint16_t(whole.size()));
        write16(whole.data() + 6, 0);
        sealIpv4Header(whole.data(), datagram.header.size());
    } else {
        write16(whole.data() + 4, uint16_t(*datagram.total));
    }
    drop(found);
    return whole;
}

void Reassembler::sweep(Clock::time_point now)
{
    while (!_oldestFirst.empty()) {
        const auto found = _datagrams.find(_oldestFirst.front());
        // Later pieces do not renew the first arrival time, so the list stays in order of age and
        // the first datagram still in time ends the sweep.
        if (now - found->second.first < _limits.timeout)
            return;
        drop(found);
    }
}

} // namespace vorn::helper::engine
