// Address translation that lets the kernel's own TCP stack terminate the TCP
// connections read from the TUN device. A client's segment
//   client:cport -> target:tport
// is rewritten to
//   target:natport -> local:listener
// where local is an address of the device and listener the port of the engine's
// kernel listener, and written back into the device; the kernel's answers
//   local:listener -> target:natport
// come out of the device again (the target is routed there, which is why the
// client's segment came to the engine at all) and are rewritten back to
//   target:tport -> client:cport.
// The accepted socket's peer (target, natport) names the flow, and so the
// original destination. Checksums are updated incrementally.
//
// The table is shared by the device thread (translate, sweep) and the relay
// threads (claim, release), so every member takes the table's lock.
#pragma once

#include "helper/engine/packet.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace vorn::helper::engine {

using Clock = std::chrono::steady_clock;

// Rewrites the addresses and ports of a TCP packet in place and updates the IPv4
// header and TCP checksums incrementally. Both addresses must be of the
// packet's family. With partialChecksum the TCP checksum field holds only the
// pseudo header's sum (not inverted), which the device completes over the
// segment later: only the addresses' change goes into it.
void rewriteTcp(std::span<uint8_t> packet, const ParsedPacket &parsed, const IpAddress &source, uint16_t sourcePort,
                const IpAddress &destination, uint16_t destinationPort, bool partialChecksum = false);

// Multicast, broadcast, unspecified and loopback addresses, which no flow may use.
bool isSpecialAddress(const IpAddress &address);

class FlowTable {
public:
    struct Limits {
        size_t maxOpen = 4096;   // flows not yet closed (half-open ones included)
        size_t maxClosed = 4096; // closed flows kept for their last segments
        // A flow nobody accepted, from its first SYN; one whose client has
        // answered the kernel's SYN-ACK is a connection, which the kernel hands
        // over as soon as that answer (or the client's next segment) reaches
        // it, and waits longer: handshakenTimeout. The client of a flow given
        // up after it answered hears a reset.
        std::chrono::milliseconds pendingTimeout{5000};
        std::chrono::milliseconds handshakenTimeout{60000};
        // A closed flow's last segments, and the kernel's TIME-WAIT: a port whose
        // connection the kernel closed first is not given to a new flow to the
        // same target for this long.
        std::chrono::milliseconds closedLinger{60000};
    };

    // Unknown: a segment of no connection, which the sender should hear a
    // reset for: a client's (not a SYN) of no flow, or the kernel's (not a
    // reset) of no flow or on a connection whose client has ended it and
    // started another on the same addresses and ports (see Flow::superseded).
    enum class Verdict { Translated, NoLocalAddress, Dropped, OverCap, Unknown };

    struct Flow {
        uint64_t id = 0;
        IpAddress client;
        uint16_t clientPort = 0;
        IpAddress target;
        uint16_t targetPort = 0;
        IpAddress local;
        uint16_t natPort = 0;
        Clock::time_point created;
        Clock::time_point lastSeen;
        Clock::time_point closedAt;
        bool accepted = false;
        bool closed = false;
        // The sequence number after the last byte the kernel sent the client, and
        // the client's latest acknowledgement: where it expects a reset.
        bool sentAny = false;
        uint32_t sentEnd = 0;
        bool clientAcked = false;
        uint32_t clientAck = 0;
        uint32_t clientIsn = 0; // the sequence number of the client's SYN
        // The kernel's latest acknowledgement and the window it offered with
        // it, in bytes: where a reset from the client counts (see resetCounts).
        bool kernelAcked = false;
        uint32_t kernelAck = 0;
        uint32_t kernelWindow = 0;
        uint8_t kernelWindowShift = 0; // the window scale of the kernel's SYN-ACK
        bool clientFin = false;
        uint32_t clientFinEnd = 0; // the sequence number after the client's FIN
        bool clientReset = false;  // the client reset the connection
        // The kernel's SYN-ACK (its initial sequence number), and whether the
        // client has acknowledged it: the client holds a connection then.
        bool kernelSyn = false;
        uint32_t kernelIsn = 0;
        bool handshaken = false;
        // The client ended this connection and started a new one on the same
        // addresses and ports, which has a flow of its own: this one only
        // finishes behind the engine, and what the kernel still sends on it no
        // longer reaches the client but is answered with a reset, as the
        // client would, so that the kernel's socket ends.
        bool superseded = false;
        bool kernelFin = false;
        uint32_t kernelFinEnd = 0; // the sequence number after the kernel's FIN
        // Its FIN went out before it had the client's (first, or crossing the
        // client's): the kernel's socket ends in TIME-WAIT.
        bool kernelClosedFirst = false;
        bool kernelAckedFin = false; // the kernel acknowledged the client's FIN
        bool clientAckedFin = false; // the client acknowledged the kernel's FIN
        bool kernelReset = false;    // the kernel's socket is gone
        // Reset by the client before anyone accepted it: kept with its port, so
        // that the client's retransmitted SYN (after a reset of its own for an
        // answer it did not expect) finds the same port.
        bool abandoned = false;
        std::list<Flow *>::iterator closedPosition;  // while closed
        std::list<Flow *>::iterator pendingPosition; // while nobody accepted it
    };

    explicit FlowTable(Limits limits);
    FlowTable(const FlowTable &) = delete;
    FlowTable &operator=(const FlowTable &) = delete;

    // The device's address of a family (unset: none) and the listener's port.
    void setLocal(int family, std::optional<IpAddress> address, uint16_t listenerPort);
    bool hasLocal(int family) const;

    // Whether a TCP packet read from the device is the kernel's (from the
    // listener), not a client's.
    bool fromKernel(const ParsedPacket &parsed) const;

    // Translates one TCP packet read from the device, in either direction (see
    // rewriteTcp for partialChecksum).
    Verdict translate(std::span<uint8_t> packet, const ParsedPacket &parsed, Clock::time_point now,
                      bool partialChecksum = false);

    struct Claim {
        uint64_t id = 0;
        uint16_t natPort = 0;
        IpAddress client;
        uint16_t clientPort = 0;
        IpAddress target;
        uint16_t targetPort = 0;
    };
    // The flow behind an accepted socket whose peer is (target, natPort); nothing
    // for a peer that no open flow has.
    std::optional<Claim> claim(const IpAddress &peer, uint16_t natPort);
    // The relay of a claimed flow has ended; its last segments still pass for a while.
    void release(uint16_t natPort, uint64_t id);

    // Drops flows that nobody accepted in time and closed flows past their linger.
    void sweep(Clock::time_point now);

    // Resets for the client of every flow still open or closed since the given
    // time, from its target: at the sequence number after the last byte the
    // kernel sent it, and at the client's latest acknowledgement when that
    // differs (a client that dropped what came beyond its buffer). A client takes
    // a reset only at the number it expects; one that gets neither answers with
    // an acknowledgement, which the kernel then resets exactly.
    std::vector<std::vector<uint8_t>> clientResets(Clock::time_point closedSince) const;

    // Resets to write into the device. For the kernel, one for each flow given
    // up before anyone accepted it (made room for, or past its time), so that the
    // kernel drops its half of the handshake too rather than answer a client that
    // has gone for a minute, and the flow's port is clean for the next flow that
    // gets it; and one for each connection that the kernel closed first once both
    // ends are done, which ends its TIME-WAIT (once both FINs are acknowledged).
    // For the client of a flow given up after it answered the kernel's SYN-ACK,
    // one at the number it expects, so that it is not left waiting on a
    // connection that nobody will serve. Taken once.
    std::vector<std::vector<uint8_t>> takeResets();

    size_t openFlows() const;
    size_t closedFlows() const;
    uint64_t evictedFlows() const; // unaccepted flows that gave way to new SYNs

private:
    struct Key {
        IpAddress client;
        uint16_t clientPort;
        IpAddress target;
        uint16_t targetPort;
        bool operator==(const Key &) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key &key) const;
    };

    Flow *create(std::span<const uint8_t> packet, const ParsedPacket &parsed, const IpAddress &local,
                 Clock::time_point now);
    void close(Flow *flow, Clock::time_point now);
    void accept(Flow *flow);
    void giveUp(Flow *flow); // an unaccepted flow: the kernel hears a reset, and its client once it answered
    void erase(Flow *flow);
    std::optional<uint16_t> allocatePort(const IpAddress &target, Clock::time_point now);
    bool makeRoom(); // for one more open flow
    void reopen(Flow *flow, Clock::time_point now);
    static bool resetCounts(const Flow &flow, uint32_t seq);
    bool inTimeWait(uint16_t port, uint32_t targetHash, Clock::time_point now) const;
    void endTimeWait(Flow *flow, uint16_t listener);

    mutable std::mutex _mutex;
    Limits _limits;
    std::optional<IpAddress> _local4, _local6;
    uint16_t _listener4 = 0, _listener6 = 0;
    std::unordered_map<Key, Flow *, KeyHash> _byKey;
    std::unordered_map<uint16_t, Flow *> _byPort;
    std::list<Flow *> _closed;  // oldest first
    std::list<Flow *> _pending; // open and not accepted, oldest first
    size_t _open = 0;
    uint64_t _evicted = 0;
    std::vector<std::vector<uint8_t>> _resets;
    uint16_t _nextPort = 0;
    uint64_t _nextId = 1;
    // For each translated port, whose connection the kernel last closed first
    // and when: a hash of the target and the second (plus one; 0 is none).
    struct PortUse {
        uint32_t targetHash;
        uint32_t closedSecond;
    };
    struct FreeMemory {
        void operator()(void *memory) const;
    };
    std::unique_ptr<PortUse[], FreeMemory> _portUse; // zeroed pages, touched as ports are used

public:
    ~FlowTable();
};

} // namespace vorn::helper::engine
