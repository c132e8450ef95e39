// The translation table and the in-place rewrite of TCP packets; see translation.h.
#include "helper/engine/translation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vorn::helper::engine {
namespace {

// Ports handed out as the translated source ports, in turn, so that a port comes
// back only long after its last flow.
constexpr uint16_t kFirstNatPort = 1024;
constexpr size_t kNatPorts = 65536 - kFirstNatPort;
// Ports looked at past those whose connection to the same target the kernel
// still holds in TIME-WAIT. When all of them are (more new connections to one
// target than ports in a TIME-WAIT period), the first is taken all the same:
// the kernel refuses about half such SYNs with an acknowledgement, which the
// client answers with a reset that ends the TIME-WAIT and a SYN a moment later,
// which keeps its port (see Flow::abandoned).
constexpr size_t kTimeWaitSkips = 64;

uint32_t addressHash(const IpAddress &address)
{
    uint32_t h = 2166136261u; // FNV-1a
    for (size_t i = 0; i < address.size(); ++i)
        h = (h ^ address.bytes[i]) * 16777619u;
    return h;
}

// The sequence number after a segment: its data, SYN and FIN.
uint32_t segmentEnd(std::span<const uint8_t> packet, const ParsedPacket &parsed)
{
    const uint8_t *tcp = packet.data() + parsed.transportOffset;
    const uint32_t data = uint32_t(parsed.length - parsed.transportOffset - size_t(tcp[12] >> 4) * 4);
    return read32(tcp + 4) + data + (parsed.tcpFlags & kTcpSyn ? 1 : 0) + (parsed.tcpFlags & kTcpFin ? 1 : 0);
}

// The window scale that a SYN offers (RFC 7323), or 0 without one.
uint8_t windowShift(std::span<const uint8_t> packet, const ParsedPacket &parsed)
{
    const uint8_t *tcp = packet.data() + parsed.transportOffset;
    const size_t header = std::min(size_t(tcp[12] >> 4) * 4, parsed.length - parsed.transportOffset);
    for (size_t i = 20; i < header;) {
        const uint8_t kind = tcp[i];
        if (kind == 0) // the end of the options
            break;
        if (kind == 1) { // padding
            ++i;
            continue;
        }
        if (i + 1 >= header || tcp[i + 1] < 2 || i + tcp[i + 1] > header)
            break;
        if (kind == 3 && tcp[i + 1] == 3)
            return std::min<uint8_t>(tcp[i + 2], 14);
        i += tcp[i + 1];
    }
    return 0;
}

// Whole seconds of a time point, plus one so that 0 means none.
uint32_t secondOf(Clock::time_point at)
{
    return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count()) + 1;
}

// RFC 1624: a ones'-complement checksum after 16-bit words changed from old to new.
struct ChecksumDelta {
    uint32_t sum = 0;
    void replace(const uint8_t *before, const uint8_t *after, size_t bytes)
    {
        for (size_t i = 0; i < bytes; i += 2) {
            sum += uint16_t(~read16(before + i));
            sum += read16(after + i);
        }
    }
    void replace16(uint16_t before, uint16_t after)
    {
        sum += uint16_t(~before);
        sum += after;
    }
    void apply(uint8_t *field) const
    {
        uint32_t total = uint16_t(~read16(field)) + sum;
        while (total >> 16)
            total = (total & 0xffff) + (total >> 16);
        write16(field, uint16_t(~total));
    }
    // To a sum that is kept as it is, not inverted.
    void applyToSum(uint8_t *field) const
    {
        uint32_t total = read16(field) + sum;
        while (total >> 16)
            total = (total & 0xffff) + (total >> 16);
        write16(field, uint16_t(total));
    }
};

} // namespace

void rewriteTcp(std::span<uint8_t> packet, const ParsedPacket &parsed, const IpAddress &source, uint16_t sourcePort,
                const IpAddress &destination, uint16_t destinationPort, bool partialChecksum)
{
    uint8_t *ip = packet.data();
    uint8_t *tcp = ip + parsed.transportOffset;
    const size_t addressBytes = parsed.version == 4 ? 4 : 16;
    uint8_t *sourceField = ip + (parsed.version == 4 ? 12 : 8);
    uint8_t *destinationField = sourceField + addressBytes;

    ChecksumDelta addresses;
    addresses.replace(sourceField, source.bytes.data(), addressBytes);
    addresses.replace(destinationField, destination.bytes.data(), addressBytes);
    ChecksumDelta segment = addresses;
    segment.replace16(read16(tcp), sourcePort);
    segment.replace16(read16(tcp + 2), destinationPort);

    std::memcpy(sourceField, source.bytes.data(), addressBytes);
    std::memcpy(destinationField, destination.bytes.data(), addressBytes);
    write16(tcp, sourcePort);
    write16(tcp + 2, destinationPort);
    if (parsed.version == 4)
        addresses.apply(ip + 10);
    if (partialChecksum)
        addresses.applyToSum(tcp + 16);
    else
        segment.apply(tcp + 16);
}

bool isSpecialAddress(const IpAddress &address)
{
    const uint8_t *b = address.bytes.data();
    if (address.family == 4) {
        const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
        return b[0] == 0 || b[0] == 127 || (b[0] & 0xf0) == 0xe0 || broadcast;
    }
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t unspecified[16] = {};
    return b[0] == 0xff || std::memcmp(b, loopback, 16) == 0 || std::memcmp(b, unspecified, 16) == 0;
}

size_t FlowTable::KeyHash::operator()(const Key &key) const
{
    // FNV-1a over the four fields.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            h = (h ^ p[i]) * 1099511628211ull;
    };
    mix(key.client.bytes.data(), key.client.size());
    mix(key.target.bytes.data(), key.target.size());
    const uint16_t ports[2] = {key.clientPort, key.targetPort};
    mix(reinterpret_cast<const uint8_t *>(ports), sizeof ports);
    return size_t(h);
}

void FlowTable::FreeMemory::operator()(void *memory) const
{
    std::free(memory);
}

FlowTable::FlowTable(Limits limits)
    : _limits(limits), _portUse(static_cast<PortUse *>(std::calloc(kNatPorts, sizeof(PortUse))))
{
    if (!_portUse)
        throw std::bad_alloc();
}

FlowTable::~FlowTable()
{
    // Every flow has its port; a superseded one no longer has its key.
    for (auto &[port, flow] : _byPort)
        delete flow;
}

void FlowTable::setLocal(int family, std::optional<IpAddress> address, uint16_t listenerPort)
{
    std::lock_guard lock(_mutex);
    (family == 4 ? _local4 : _local6) = address;
    (family == 4 ? _listener4 : _listener6) = listenerPort;
}

bool FlowTable::hasLocal(int family) const
{
    std::lock_guard lock(_mutex);
    return family == 4 ? _local4.has_value() && _listener4 : _local6.has_value() && _listener6;
}

bool FlowTable::fromKernel(const ParsedPacket &parsed) const
{
    std::lock_guard lock(_mutex);
    const std::optional<IpAddress> &local = parsed.version == 4 ? _local4 : _local6;
    const uint16_t listener = parsed.version == 4 ? _listener4 : _listener6;
    return listener && parsed.sourcePort == listener && local && parsed.source == *local;
}

bool FlowTable::inTimeWait(uint16_t port, uint32_t targetHash, Clock::time_point now) const
{
    const PortUse &use = _portUse[port - kFirstNatPort];
    const auto linger = std::chrono::duration_cast<std::chrono::seconds>(_limits.closedLinger).count();
    // Whole seconds: one more, so that a port is never taken early.
    return use.closedSecond != 0 && use.targetHash == targetHash &&
           int64_t(secondOf(now)) - int64_t(use.closedSecond) <= linger;
}

std::optional<uint16_t> FlowTable::allocatePort(const IpAddress &target, Clock::time_point now)
{
    const uint32_t targetHash = addressHash(target);
    std::optional<uint16_t> first;
    size_t skipped = 0;
    uint16_t next = _nextPort;
    for (size_t tried = 0; tried < kNatPorts; ++tried) {
        if (next < kFirstNatPort)
            next = kFirstNatPort;
        const uint16_t port = next++;
        if (_byPort.count(port))
            continue;
        if (!inTimeWait(port, targetHash, now)) {
            _nextPort = next;
            return port;
        }
        if (!first)
            first = port;
        if (++skipped == kTimeWaitSkips)
            break;
    }
    // Every port looked at waits for this target: the one closed longest ago,
    // and the rest stay in turn.
    if (first)
        _nextPort = uint16_t(*first + 1);
    return first;
}

FlowTable::Flow *FlowTable::create(std::span<const uint8_t> packet, const ParsedPacket &parsed, const IpAddress &local,
                                   Clock::time_point now)
{
    const auto port = allocatePort(parsed.destination, now);
    if (!port)
        return nullptr;
    auto *flow = new Flow;
    flow->id = _nextId++;
    flow->client = parsed.source;
    flow->clientPort = parsed.sourcePort;
    flow->target = parsed.destination;
    flow->targetPort = parsed.destinationPort;
    flow->local = local;
    flow->natPort = *port;
    flow->created = flow->lastSeen = now;
    flow->clientIsn = read32(packet.data() + parsed.transportOffset + 4);
    flow->pendingPosition = _pending.insert(_pending.end(), flow);
    _byKey.emplace(Key{flow->client, flow->clientPort, flow->target, flow->targetPort}, flow);
    _byPort.emplace(flow->natPort, flow);
    ++_open;
    return flow;
}

void FlowTable::accept(Flow *flow)
{
    if (flow->accepted)
        return;
    flow->accepted = true;
    _pending.erase(flow->pendingPosition);
}

void FlowTable::close(Flow *flow, Clock::time_point now)
{
    if (flow->closed)
        return;
    accept(flow); // no longer waiting for anyone
    flow->closed = true;
    flow->closedAt = now;
    --_open;
    flow->closedPosition = _closed.insert(_closed.end(), flow);
    while (_closed.size() > _limits.maxClosed)
        erase(_closed.front());
}

void FlowTable::erase(Flow *flow)
{
    if (flow->kernelClosedFirst && !flow->kernelReset)
        _portUse[flow->natPort - kFirstNatPort] = {addressHash(flow->target), secondOf(flow->lastSeen)};
    if (flow->closed)
        _closed.erase(flow->closedPosition);
    else
        --_open;
    if (!flow->accepted)
        _pending.erase(flow->pendingPosition);
    if (!flow->superseded)
        _byKey.erase(Key{flow->client, flow->clientPort, flow->target, flow->targetPort});
    _byPort.erase(flow->natPort);
    delete flow;
}

FlowTable::Verdict FlowTable::translate(std::span<uint8_t> packet, const ParsedPacket &parsed, Clock::time_point now,
                                        bool partialChecksum)
{
    std::lock_guard lock(_mutex);
    const bool v4 = parsed.version == 4;
    const std::optional<IpAddress> &local = v4 ? _local4 : _local6;
    const uint16_t listener = v4 ? _listener4 : _listener6;
    const bool reset = parsed.tcpFlags & kTcpRst;

    // The kernel's answer on a translated flow.
    if (listener && parsed.sourcePort == listener && local && parsed.source == *local) {
        const auto found = _byPort.find(parsed.destinationPort);
        Flow *flow = found == _byPort.end() || !(found->second->target == parsed.destination) ? nullptr : found->second;
        // A connection that no longer reaches its client: one whose flow is
        // gone, or one the client has replaced by a new connection on the same
        // addresses and ports (and would answer with a reset in the old
        // connection's sequence space, where it would meet the new one). The
        // kernel hears that reset from here, so that its socket ends rather
        // than resend its FIN for minutes.
        if (!flow || flow->superseded)
            return reset ? Verdict::Dropped : Verdict::Unknown;
        flow->lastSeen = now;
        const uint32_t end = segmentEnd(packet, parsed);
        if (!flow->sentAny || int32_t(end - flow->sentEnd) > 0) {
            flow->sentAny = true;
            flow->sentEnd = end;
        }
        const bool acks = parsed.tcpFlags & kTcpAck;
        const uint32_t ack = read32(packet.data() + parsed.transportOffset + 8);
        const bool syn = parsed.tcpFlags & kTcpSyn;
        if (syn) {
            flow->kernelWindowShift = windowShift(packet, parsed);
            flow->kernelSyn = true;
            flow->kernelIsn = read32(packet.data() + parsed.transportOffset + 4);
        }
        if (acks) {
            // A SYN's own window is never scaled.
            const uint32_t window = read16(packet.data() + parsed.transportOffset + 14);
            flow->kernelAcked = true;
            flow->kernelAck = ack;
            flow->kernelWindow = window << (syn ? 0 : flow->kernelWindowShift);
        }
        const bool acksClientFin = flow->clientFin && acks && int32_t(ack - flow->clientFinEnd) >= 0;
        if ((parsed.tcpFlags & kTcpFin) && !flow->kernelFin) {
            flow->kernelFin = true;
            flow->kernelFinEnd = end;
            flow->kernelClosedFirst = !acksClientFin;
        }
        flow->kernelAckedFin = flow->kernelAckedFin || acksClientFin;
        flow->kernelReset = flow->kernelReset || reset;
        endTimeWait(flow, listener);
        rewriteTcp(packet, parsed, flow->target, flow->targetPort, flow->client, flow->clientPort, partialChecksum);
        // The kernel gave up a connection it never handed over: nobody will.
        if (reset && !flow->accepted)
            erase(flow);
        return Verdict::Translated;
    }

    if (isSpecialAddress(parsed.destination) || isSpecialAddress(parsed.source) || parsed.sourcePort == 0 ||
        parsed.destinationPort == 0)
        return Verdict::Dropped;
    const auto found = _byKey.find(Key{parsed.source, parsed.sourcePort, parsed.destination, parsed.destinationPort});
    Flow *flow = found == _byKey.end() ? nullptr : found->second;
    if (parsed.isSyn() && flow && !flow->closed && (flow->clientFin || flow->clientReset) &&
        read32(packet.data() + parsed.transportOffset + 4) != flow->clientIsn) {
        // A new connection on the ports of one whose client has ended it (a
        // client that reconnects at once from the same port) while the relay
        // still finishes the old one: a flow and a port of its own, as the
        // kernel would take it for the old connection on the old port.
        _byKey.erase(found);
        flow->superseded = true;
        flow = nullptr;
    }
    if (parsed.isSyn() && flow && flow->closed) {
        const uint32_t seq = read32(packet.data() + parsed.transportOffset + 4);
        if (flow->abandoned && seq == flow->clientIsn) {
            // The same attempt once more, after the client's reset: on the same
            // port, where that reset has just ended what the kernel held.
            if (!makeRoom())
                return Verdict::OverCap;
            reopen(flow, now);
        } else {
            // The client starts anew on the same ports: a new flow, on a new port,
            // so that the kernel does not take it for the old connection.
            erase(flow);
            flow = nullptr;
        }
    }
    if (!flow) {
        if (!parsed.isSyn())
            return reset ? Verdict::Dropped : Verdict::Unknown;
        if (!listener || !local)
            return Verdict::NoLocalAddress;
        if (!makeRoom())
            return Verdict::OverCap;
        flow = create(packet, parsed, *local, now);
        if (!flow)
            return Verdict::OverCap;
    }
    if (reset && !resetCounts(*flow, read32(packet.data() + parsed.transportOffset + 4)))
        return Verdict::Dropped;
    flow->lastSeen = now;
    if (parsed.tcpFlags & kTcpFin) {
        flow->clientFin = true;
        flow->clientFinEnd = segmentEnd(packet, parsed);
    }
    if (parsed.tcpFlags & kTcpAck) {
        const uint32_t ack = read32(packet.data() + parsed.transportOffset + 8);
        if (!flow->clientAcked || int32_t(ack - flow->clientAck) > 0) {
            flow->clientAcked = true;
            flow->clientAck = ack;
        }
        flow->handshaken = flow->handshaken || (flow->kernelSyn && ack == flow->kernelIsn + 1);
        flow->clientAckedFin = flow->clientAckedFin || (flow->kernelFin && int32_t(ack - flow->kernelFinEnd) >= 0);
    }
    flow->clientReset = flow->clientReset || reset;
    rewriteTcp(packet, parsed, flow->target, flow->natPort, flow->local, listener, partialChecksum);
    // Its reset goes out after this segment, which the kernel then has had.
    endTimeWait(flow, listener);
    // The client gave up before anyone accepted: the kernel hears it too, and the
    // flow no longer counts; its port is kept for the same attempt's next SYN.
    if (reset && !flow->accepted) {
        flow->abandoned = true;
        close(flow, now);
    }
    return Verdict::Translated;
}

void FlowTable::endTimeWait(Flow *flow, uint16_t listener)
{
    // A socket that closed first waits a minute (TIME-WAIT) once both FINs are
    // acknowledged, for nothing on this path, where no old segment can turn up
    // late; a reset at the number it expects ends it, so that the port is clean
    // for the next flow to the same target. Not before: while its own FIN is
    // unacknowledged (CLOSING, when the FINs crossed) the kernel still resends
    // it, and the reset would end the stream before the client has its end.
    if (!flow->kernelClosedFirst || flow->kernelReset || !flow->kernelAckedFin || !flow->clientAckedFin)
        return;
    if (_resets.size() < _limits.maxOpen)
        _resets.push_back(buildTcpReset(flow->target, flow->natPort, flow->local, listener, flow->clientFinEnd));
    flow->kernelReset = true;
}

bool FlowTable::resetCounts(const Flow &flow, uint32_t seq)
{
    // As the kernel takes a reset: at the number it expects next, or anywhere
    // in the window it offered. Before the kernel has acknowledged anything it
    // expects the number after the client's SYN. A flow nobody has accepted
    // yet takes only the number expected: a stray reset in its window must not
    // end a connection that is only beginning. Any other reset is dropped, as
    // the kernel drops it: one that a client's new socket sends in answer to
    // what it still gets of an old connection on the same ports, in that
    // connection's sequence space.
    const uint32_t expected = flow.kernelAcked ? flow.kernelAck : flow.clientIsn + 1;
    return seq - expected <= (flow.accepted ? flow.kernelWindow : 0);
}

bool FlowTable::makeRoom()
{
    // A full table makes room by the flow that has waited longest for an
    // accept; a connection the kernel handed over is never given up for a new one.
    if (_open < _limits.maxOpen)
        return true;
    if (_pending.empty())
        return false;
    giveUp(_pending.front());
    ++_evicted;
    return true;
}

void FlowTable::reopen(Flow *flow, Clock::time_point now)
{
    _closed.erase(flow->closedPosition);
    flow->closed = flow->accepted = flow->abandoned = false;
    // What was sent on the port meanwhile came from what the kernel held before.
    flow->sentAny = flow->clientAcked = flow->clientFin = flow->clientReset = flow->kernelFin =
        flow->kernelClosedFirst = flow->kernelAckedFin = flow->clientAckedFin = flow->kernelReset = flow->kernelAcked =
            flow->kernelSyn = flow->handshaken = false;
    flow->created = now;
    flow->pendingPosition = _pending.insert(_pending.end(), flow);
    ++_open;
}

std::optional<FlowTable::Claim> FlowTable::claim(const IpAddress &peer, uint16_t natPort)
{
    std::lock_guard lock(_mutex);
    const auto found = _byPort.find(natPort);
    if (found == _byPort.end())
        return std::nullopt;
    Flow *flow = found->second;
    if (!(flow->target == peer) || flow->accepted || flow->closed)
        return std::nullopt;
    accept(flow);
    return Claim{flow->id, flow->natPort, flow->client, flow->clientPort, flow->target, flow->targetPort};
}

void FlowTable::release(uint16_t natPort, uint64_t id)
{
    std::lock_guard lock(_mutex);
    const auto found = _byPort.find(natPort);
    if (found != _byPort.end() && found->second->id == id)
        close(found->second, Clock::now());
}

void FlowTable::sweep(Clock::time_point now)
{
    std::lock_guard lock(_mutex);
    // Counted from the first SYN: the kernel's own retransmitted answers keep
    // no flow alive that the client has given up. A client that answered the
    // kernel's SYN-ACK holds a connection, which the kernel hands over once that
    // answer or the client's next segment reaches it (a full queue may have lost
    // the first): it waits longer. Oldest first, so the rest are younger.
    for (auto next = _pending.begin(); next != _pending.end();) {
        Flow *flow = *next++;
        const auto waited = now - flow->created;
        if (waited < _limits.pendingTimeout)
            break;
        if (!flow->handshaken || waited >= _limits.handshakenTimeout)
            giveUp(flow);
    }
    std::vector<Flow *> expired;
    for (Flow *flow : _closed)
        if (now - flow->lastSeen >= _limits.closedLinger)
            expired.push_back(flow);
    for (Flow *flow : expired)
        erase(flow);
}

std::vector<std::vector<uint8_t>> FlowTable::clientResets(Clock::time_point closedSince) const
{
    std::lock_guard lock(_mutex);
    std::vector<std::vector<uint8_t>> out;
    for (const auto &[port, flow] : _byPort) {
        if (!flow->sentAny || flow->superseded || (flow->closed && flow->closedAt < closedSince))
            continue;
        out.push_back(buildTcpReset(flow->target, flow->targetPort, flow->client, flow->clientPort, flow->sentEnd));
        if (flow->clientAcked && flow->clientAck != flow->sentEnd)
            out.push_back(
                buildTcpReset(flow->target, flow->targetPort, flow->client, flow->clientPort, flow->clientAck));
    }
    return out;
}

void FlowTable::giveUp(Flow *flow)
{
    const uint16_t listener = flow->local.family == 4 ? _listener4 : _listener6;
    if (listener && _resets.size() < _limits.maxOpen)
        _resets.push_back(buildTcpReset(flow->target, flow->natPort, flow->local, listener, flow->clientIsn + 1));
    // The client holds a connection: what the kernel answers from now on
    // reaches it no more, and it may be waiting for the first byte. Nothing but
    // the SYN-ACK went to it before an accept, so it expects the number after.
    if (flow->handshaken && _resets.size() < _limits.maxOpen)
        _resets.push_back(buildTcpReset(flow->target, flow->targetPort, flow->client, flow->clientPort, flow->sentEnd));
    erase(flow);
}

std::vector<std::vector<uint8_t>> FlowTable::takeResets()
{
    std::lock_guard lock(_mutex);
    return std::exchange(_resets, {});
}

uint64_t FlowTable::evictedFlows() const
{
    std::lock_guard lock(_mutex);
    return _evicted;
}

size_t FlowTable::openFlows() const
{
    std::lock_guard lock(_mutex);
    return _open;
}

size_t FlowTable::closedFlows() const
{
    std::lock_guard lock(_mutex);
    return _closed.size();
}

} // namespace vorn::helper::engine
