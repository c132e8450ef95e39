// The translation table on hand-built segments: both directions rewritten with
// sound checksums, the caps, the addresses no flow may use, and a flow's life
// from SYN to claim, release and sweep.
#include "helper/engine/translation.h"
#include "tests/unit/helper/engine/test_packets.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vorn::helper::engine;
using vorn::helper::engine::testing::tcpPacket;

namespace {

IpAddress address(const std::string &text)
{
    return *IpAddress::parse(text);
}

constexpr uint16_t kListener = 4321;

struct Family {
    const char *client;
    const char *target;
    const char *local;
};
const Family kFamilies[] = {
    {"198.18.0.1", "203.0.113.80", "198.18.0.1"},
    {"fdfe:dcba:9876::1", "2001:db8:80::80", "fdfe:dcba:9876::1"},
};

FlowTable::Limits limits(size_t maxOpen = 8)
{
    FlowTable::Limits out;
    out.maxOpen = maxOpen;
    out.maxClosed = 4;
    out.pendingTimeout = std::chrono::seconds(30);
    out.closedLinger = std::chrono::seconds(60);
    return out;
}

// Parses a translated packet and checks that its checksums hold.
ParsedPacket parsedSound(const std::vector<uint8_t> &packet)
{
    const auto parsed = parsePacket(packet); // checks the IPv4 header's sum
    EXPECT_TRUE(parsed);
    if (!parsed)
        return {};
    const std::span<const uint8_t> segment(packet.data() + parsed->transportOffset,
                                           parsed->length - parsed->transportOffset);
    EXPECT_EQ(transportChecksum(parsed->source, parsed->destination, kProtocolTcp, segment), 0);
    return *parsed;
}

FlowTable::Verdict translate(FlowTable &table, std::vector<uint8_t> &packet, Clock::time_point now = {})
{
    const auto parsed = parsePacket(packet);
    EXPECT_TRUE(parsed);
    return table.translate(packet, *parsed, now);
}

uint16_t fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

uint32_t sumWords(const uint8_t *p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n % 2)
        sum += uint32_t(p[n - 1]) << 8;
    return sum;
}

} // namespace

TEST(TranslationTest, KeepsAPartialChecksumForTheDeviceToComplete)
{
    // With checksum offload the field holds the pseudo header's sum, and whoever
    // takes the packet last sums the segment over it.
    for (const auto &family : kFamilies) {
        SCOPED_TRACE(family.client);
        const IpAddress client = address(family.client), target = address(family.target), local = address(family.local);
        auto packet = tcpPacket(client, 40000, target, 443, 1000, 0, kTcpSyn, std::string(999, 'p'));
        const auto parsed = *parsePacket(packet);
        uint8_t *tcp = packet.data() + parsed.transportOffset;
        const size_t segment = parsed.length - parsed.transportOffset;
        uint32_t pseudo = sumWords(client.bytes.data(), client.size());
        pseudo = sumWords(target.bytes.data(), target.size(), pseudo) + kProtocolTcp + uint32_t(segment);
        const uint16_t partial = fold(pseudo);
        tcp[16] = uint8_t(partial >> 8);
        tcp[17] = uint8_t(partial);

        FlowTable table(limits());
        table.setLocal(client.family, local, kListener);
        ASSERT_EQ(table.translate(packet, parsed, {}, true), FlowTable::Verdict::Translated);
        const uint16_t completed = uint16_t(~fold(sumWords(tcp, segment)));
        tcp[16] = uint8_t(completed >> 8);
        tcp[17] = uint8_t(completed);
        const ParsedPacket in = parsedSound(packet);
        EXPECT_EQ(in.destinationPort, kListener);
    }
}

TEST(TranslationTest, RewritesBothDirectionsWithSoundChecksums)
{
    for (const auto &family : kFamilies) {
        SCOPED_TRACE(family.client);
        const IpAddress client = address(family.client), target = address(family.target), local = address(family.local);
        FlowTable table(limits());
        table.setLocal(client.family, local, kListener);

        auto syn = tcpPacket(client, 40000, target, 443, 1000, 0, kTcpSyn, "x");
        ASSERT_EQ(translate(table, syn), FlowTable::Verdict::Translated);
        const ParsedPacket in = parsedSound(syn);
        EXPECT_EQ(in.source, target);
        EXPECT_EQ(in.destination, local);
        EXPECT_EQ(in.destinationPort, kListener);
        const uint16_t natPort = in.sourcePort;
        EXPECT_GE(natPort, 1024);

        // The kernel's answer from the listener goes back to the client as the target.
        auto answer = tcpPacket(local, kListener, target, natPort, 5000, 1001, kTcpSyn | kTcpAck, "answer");
        ASSERT_EQ(translate(table, answer), FlowTable::Verdict::Translated);
        const ParsedPacket out = parsedSound(answer);
        EXPECT_EQ(out.source, target);
        EXPECT_EQ(out.sourcePort, 443);
        EXPECT_EQ(out.destination, client);
        EXPECT_EQ(out.destinationPort, 40000);

        // The rest of the flow keeps its port; the accepted socket's peer names it once.
        auto ack = tcpPacket(client, 40000, target, 443, 1001, 5001, kTcpAck, "data");
        ASSERT_EQ(translate(table, ack), FlowTable::Verdict::Translated);
        EXPECT_EQ(parsedSound(ack).sourcePort, natPort);
        EXPECT_FALSE(table.claim(address(family.client), natPort)); // wrong peer
        const auto claim = table.claim(target, natPort);
        ASSERT_TRUE(claim);
        EXPECT_EQ(claim->target, target);
        EXPECT_EQ(claim->targetPort, 443);
        EXPECT_EQ(claim->client, client);
        EXPECT_FALSE(table.claim(target, natPort)); // only once
    }
}

TEST(TranslationTest, DropsWhatNoFlowMayCarryAndKeepsTheCap)
{
    FlowTable table(limits(2));
    const IpAddress client = address("198.18.0.1");
    auto early = tcpPacket(client, 40000, address("203.0.113.80"), 80, 1, 0, kTcpSyn);
    EXPECT_EQ(translate(table, early), FlowTable::Verdict::NoLocalAddress);
    table.setLocal(4, client, kListener);

    struct Case {
        const char *source;
        const char *destination;
        uint8_t flags;
        FlowTable::Verdict verdict;
    };
    const Case cases[] = {
        {"198.18.0.1", "203.0.113.80", kTcpAck, FlowTable::Verdict::Unknown},    // no flow, not a SYN
        {"198.18.0.1", "203.0.113.80", kTcpRst, FlowTable::Verdict::Dropped},    // a reset is not answered
        {"198.18.0.1", "224.0.0.251", kTcpSyn, FlowTable::Verdict::Dropped},     // multicast
        {"198.18.0.1", "255.255.255.255", kTcpSyn, FlowTable::Verdict::Dropped}, // broadcast
        {"198.18.0.1", "0.0.0.0", kTcpSyn, FlowTable::Verdict::Dropped},
        {"fdfe:dcba:9876::1", "ff02::1", kTcpSyn, FlowTable::Verdict::Dropped},
        {"fdfe:dcba:9876::1", "2001:db8::1", kTcpSyn, FlowTable::Verdict::NoLocalAddress},
        {"198.18.0.1", "203.0.113.1", kTcpSyn, FlowTable::Verdict::Translated},
        {"198.18.0.1", "203.0.113.2", kTcpSyn, FlowTable::Verdict::Translated},
    };
    for (const auto &item : cases) {
        auto packet = tcpPacket(address(item.source), 40001, address(item.destination), 80, 1, 0, item.flags);
        EXPECT_EQ(translate(table, packet), item.verdict) << item.destination;
        if (item.verdict == FlowTable::Verdict::Translated) {
            EXPECT_TRUE(table.claim(address(item.destination), parsePacket(packet)->sourcePort));
        }
    }
    // Both accepted: the table is full.
    auto third = tcpPacket(client, 40001, address("203.0.113.3"), 80, 1, 0, kTcpSyn);
    EXPECT_EQ(translate(table, third), FlowTable::Verdict::OverCap);
    EXPECT_EQ(table.openFlows(), 2u);
    // An answer to a port that no flow has reaches no client: the kernel hears
    // a reset for it, but for a reset.
    auto stray = tcpPacket(client, kListener, address("203.0.113.9"), 9999, 1, 1, kTcpAck);
    EXPECT_EQ(translate(table, stray), FlowTable::Verdict::Unknown);
    auto strayReset = tcpPacket(client, kListener, address("203.0.113.9"), 9999, 1, 1, kTcpRst);
    EXPECT_EQ(translate(table, strayReset), FlowTable::Verdict::Dropped);
}

TEST(TranslationTest, FlowsEndByReleaseAndSweep)
{
    const IpAddress client = address("198.18.0.1"), target = address("203.0.113.80");
    FlowTable table(limits());
    table.setLocal(4, client, kListener);
    const Clock::time_point start{};
    auto open = [&](uint16_t port, Clock::time_point at) {
        auto syn = tcpPacket(client, port, target, 80, 1, 0, kTcpSyn);
        EXPECT_EQ(translate(table, syn, at), FlowTable::Verdict::Translated);
        return parsePacket(syn)->sourcePort;
    };
    const uint16_t claimedPort = open(40000, start);
    open(40001, start); // nobody accepts this one
    const auto claim = table.claim(target, claimedPort);
    ASSERT_TRUE(claim);
    table.release(claim->natPort, claim->id);
    EXPECT_EQ(table.openFlows(), 1u);
    EXPECT_EQ(table.closedFlows(), 1u);

    // The closed flow still carries the last segments; a new SYN on its ports is a new flow.
    auto fin = tcpPacket(client, 40000, target, 80, 2, 1, kTcpAck | kTcpFin);
    EXPECT_EQ(translate(table, fin, start), FlowTable::Verdict::Translated);
    EXPECT_EQ(parsePacket(fin)->sourcePort, claimedPort);
    EXPECT_NE(open(40000, start), claimedPort);
    EXPECT_EQ(table.closedFlows(), 0u);
    EXPECT_EQ(table.openFlows(), 2u);

    table.sweep(start + std::chrono::seconds(29));
    EXPECT_EQ(table.openFlows(), 2u);
    table.sweep(start + std::chrono::seconds(31)); // neither was accepted
    EXPECT_EQ(table.openFlows(), 0u);
}

TEST(TranslationTest, ASegmentOfNoConnectionGetsTheResetTheSenderExpects)
{
    using vorn::helper::engine::testing::read32;
    struct Case {
        const char *source;
        const char *destination;
        uint8_t flags;
        std::string payload;
        uint8_t resetFlags;
        uint32_t seq;
        uint32_t ack;
    };
    const Case cases[] = {
        // With an acknowledgement: the reset takes its number as sequence number.
        {"198.18.0.1", "203.0.113.80", kTcpAck | 0x08, "data", kTcpRst, 5000, 0},
        // Without one: the reset acknowledges the segment, FIN included.
        {"fdfe:dcba:9876::1", "2001:db8::1", kTcpFin, "abc", kTcpRst | kTcpAck, 0, 1000 + 3 + 1},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.source);
        const auto packet = tcpPacket(address(item.source), 40000, address(item.destination), 443, 1000, 5000,
                                      item.flags, item.payload);
        const auto reset = buildTcpReset(*parsePacket(packet), packet);
        ASSERT_TRUE(reset);
        const ParsedPacket parsed = parsedSound(*reset);
        EXPECT_EQ(parsed.source, address(item.destination));
        EXPECT_EQ(parsed.sourcePort, 443);
        EXPECT_EQ(parsed.destination, address(item.source));
        EXPECT_EQ(parsed.destinationPort, 40000);
        EXPECT_EQ(parsed.tcpFlags, item.resetFlags);
        const uint8_t *tcp = reset->data() + parsed.transportOffset;
        EXPECT_EQ(read32(tcp + 4), item.seq);
        EXPECT_EQ(read32(tcp + 8), item.ack);
    }
    const auto rst = tcpPacket(address("198.18.0.1"), 1, address("203.0.113.80"), 2, 1, 1, kTcpRst);
    EXPECT_FALSE(buildTcpReset(*parsePacket(rst), rst));
}

namespace {

// A flow opened by the client's SYN; its translated port.
uint16_t openFlow(FlowTable &table, const IpAddress &client, uint16_t port, const IpAddress &target,
                  uint16_t targetPort)
{
    auto syn = tcpPacket(client, port, target, targetPort, 1, 0, kTcpSyn);
    EXPECT_EQ(translate(table, syn), FlowTable::Verdict::Translated);
    return parsePacket(syn)->sourcePort;
}

// The kernel's answer on a flow, as it comes out of the device.
std::vector<uint8_t> kernelAnswer(const IpAddress &local, const IpAddress &target, uint16_t natPort, uint32_t seq,
                                  uint8_t flags, const std::string &payload = {})
{
    return tcpPacket(local, kListener, target, natPort, seq, 0, flags, payload);
}

} // namespace

TEST(TranslationTest, AResetFreesAFlowNobodyAccepted)
{
    const IpAddress client = address("198.18.0.1"), target = address("203.0.113.80");
    FlowTable table(limits());
    table.setLocal(4, client, kListener);
    auto open = [&](uint16_t port) { return openFlow(table, client, port, target, 80); };
    // The client gives up: the kernel hears of it too, and the flow is free.
    open(40000);
    auto clientReset = tcpPacket(client, 40000, target, 80, 2, 0, kTcpRst);
    EXPECT_EQ(translate(table, clientReset), FlowTable::Verdict::Translated);
    EXPECT_EQ(parsedSound(clientReset).destinationPort, kListener);
    EXPECT_EQ(table.openFlows(), 0u);
    // The kernel gives up a connection it never handed over.
    const uint16_t natPort = open(40001);
    auto kernelReset = kernelAnswer(client, target, natPort, 7, kTcpRst);
    EXPECT_EQ(translate(table, kernelReset), FlowTable::Verdict::Translated);
    EXPECT_EQ(table.openFlows(), 0u);
    // An accepted connection's reset is the relay's business: its flow stays until released.
    const uint16_t acceptedPort = open(40002);
    ASSERT_TRUE(table.claim(target, acceptedPort));
    auto lateReset = tcpPacket(client, 40002, target, 80, 2, 0, kTcpRst);
    EXPECT_EQ(translate(table, lateReset), FlowTable::Verdict::Translated);
    EXPECT_EQ(table.openFlows(), 1u);
}

TEST(TranslationTest, AFullTableGivesTheOldestUnacceptedFlowUpForANewSyn)
{
    const IpAddress client = address("198.18.0.1"), target = address("203.0.113.80");
    FlowTable table(limits(3));
    table.setLocal(4, client, kListener);
    auto open = [&](uint16_t port) -> std::optional<uint16_t> {
        auto syn = tcpPacket(client, port, target, 80, 1, 0, kTcpSyn);
        if (translate(table, syn) != FlowTable::Verdict::Translated)
            return std::nullopt;
        return parsePacket(syn)->sourcePort;
    };
    const auto a = open(40000), b = open(40001), c = open(40002);
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(table.claim(target, *b));
    // Full: the oldest that nobody accepted (a) gives way; the accepted one (b) never does.
    const auto d = open(40003);
    ASSERT_TRUE(d);
    EXPECT_EQ(table.evictedFlows(), 1u);
    // The kernel hears that the flow is given up, at the number after the client's SYN.
    const auto kernelResets = table.takeResets();
    ASSERT_EQ(kernelResets.size(), 1u);
    const ParsedPacket reset = parsedSound(kernelResets[0]);
    EXPECT_EQ(reset.tcpFlags, kTcpRst);
    EXPECT_EQ(reset.source, target);
    EXPECT_EQ(reset.sourcePort, *a);
    EXPECT_EQ(reset.destination, client);
    EXPECT_EQ(reset.destinationPort, kListener);
    EXPECT_EQ(vorn::helper::engine::testing::read32(kernelResets[0].data() + reset.transportOffset + 4), 2u);
    EXPECT_TRUE(table.takeResets().empty());
    EXPECT_EQ(table.openFlows(), 3u);
    EXPECT_FALSE(table.claim(target, *a));
    auto lateAck = tcpPacket(client, 40000, target, 80, 2, 1, kTcpAck);
    EXPECT_EQ(translate(table, lateAck), FlowTable::Verdict::Unknown); // its client hears a reset
    auto bAck = tcpPacket(client, 40001, target, 80, 2, 1, kTcpAck);
    EXPECT_EQ(translate(table, bAck), FlowTable::Verdict::Translated);
    const auto e = open(40004); // c gives way
    ASSERT_TRUE(e);
    EXPECT_FALSE(table.claim(target, *c));
    ASSERT_TRUE(table.claim(target, *d));
    ASSERT_TRUE(table.claim(target, *e));
    // Every flow accepted: a new SYN waits for one to end.
    EXPECT_FALSE(open(40005));
    EXPECT_EQ(table.evictedFlows(), 2u);
    EXPECT_EQ(table.openFlows(), 3u);
}

TEST(TranslationTest, AnUnacceptedFlowExpiresFromItsFirstSynWhateverTheKernelResends)
{
    const IpAddress client = address("198.18.0.1"), target = address("203.0.113.80");
    FlowTable::Limits shortWait = limits();
    shortWait.pendingTimeout = std::chrono::seconds(5);
    FlowTable table(shortWait);
    table.setLocal(4, client, kListener);
    const Clock::time_point start{};
    auto syn = tcpPacket(client, 40000, target, 80, 1, 0, kTcpSyn);
    ASSERT_EQ(translate(table, syn, start), FlowTable::Verdict::Translated);
    const uint16_t natPort = parsePacket(syn)->sourcePort;
    // The kernel resends its SYN-ACK to a client that never answers.
    for (int second : {1, 3, 4}) {
        auto synAck = kernelAnswer(client, target, natPort, 9, kTcpSyn | kTcpAck);
        EXPECT_EQ(translate(table, synAck, start + std::chrono::seconds(second)), FlowTable::Verdict::Translated);
    }
    table.sweep(start + std::chrono::milliseconds(4900));
    EXPECT_EQ(table.openFlows(), 1u);
    EXPECT_TRUE(table.takeResets().empty());
    table.sweep(start + std::chrono::seconds(5));
    EXPECT_EQ(table.openFlows(), 0u);
    EXPECT_EQ(table.takeResets().size(), 1u);
}

TEST(TranslationTest, AClientThatAnsweredTheSynAckKeepsItsFlowUntilAcceptedAndHearsAResetWhenItIsGivenUp)
{
    // Its answer, and its request after it, may be lost on the way to the
    // kernel (a full queue): the kernel takes the connection with the client's
    // next segment, so the flow waits for that longer than for a client that
    // never answered; once given up, the client hears a reset where it expects
    // one rather than wait for a first byte that never comes.
    const IpAddress client = address("198.18.0.1"), target = address("203.0.113.80");
    FlowTable::Limits waits = limits(2);
    waits.pendingTimeout = std::chrono::seconds(5);
    waits.handshakenTimeout = std::chrono::seconds(60);
    FlowTable table(waits);
    table.setLocal(4, client, kListener);
    const Clock::time_point start{};
    constexpr uint32_t kKernelIsn = 9000;
    auto open = [&](uint16_t port, bool answers) {
        auto syn = tcpPacket(client, port, target, 80, 1, 0, kTcpSyn);
        EXPECT_EQ(translate(table, syn, start), FlowTable::Verdict::Translated);
        const uint16_t natPort = parsePacket(syn)->sourcePort;
        auto synAck = kernelAnswer(client, target, natPort, kKernelIsn, kTcpSyn | kTcpAck);
        EXPECT_EQ(translate(table, synAck, start), FlowTable::Verdict::Translated);
        if (answers) {
            auto request = tcpPacket(client, port, target, 80, 2, kKernelIsn + 1, kTcpAck, "GET /");
            EXPECT_EQ(translate(table, request, start), FlowTable::Verdict::Translated);
        }
        return natPort;
    };
    auto clientResets = [&] {
        std::vector<ParsedPacket> out;
        for (const auto &reset : table.takeResets()) {
            const ParsedPacket parsed = parsedSound(reset);
            if (parsed.destinationPort != kListener) {
                EXPECT_EQ(parsed.tcpFlags, kTcpRst);
                EXPECT_EQ(vorn::helper::engine::testing::read32(reset.data() + parsed.transportOffset + 4),
                          kKernelIsn + 1);
                out.push_back(parsed);
            }
        }
        return out;
    };
    const uint16_t answered = open(40000, true);
    open(40001, false);
    table.sweep(start + std::chrono::seconds(5));
    EXPECT_EQ(table.openFlows(), 1u);    // the one that never answered is gone
    EXPECT_TRUE(clientResets().empty()); // and its client, still in its SYN's time, is not told
    table.sweep(start + std::chrono::seconds(59));
    const auto claimed = table.claim(target, answered);
    ASSERT_TRUE(claimed);
    table.release(answered, claimed->id);

    // Given up for time, or to make room for a new SYN in a full table: the client is told.
    open(40002, true);
    table.sweep(start + std::chrono::seconds(60));
    auto told = clientResets();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].source, target);
    EXPECT_EQ(told[0].sourcePort, 80);
    EXPECT_EQ(told[0].destinationPort, 40002);
    open(40003, true);
    open(40004, true);
    open(40005, false); // the table holds two: 40003 gives way
    told = clientResets();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].destinationPort, 40003);
}

TEST(TranslationTest, ResetsForClientsFollowWhatTheKernelSentThem)
{
    const IpAddress client = address("fdfe:dcba:9876::1"), target = address("2001:db8:80::80");
    FlowTable table(limits());
    table.setLocal(6, client, kListener);
    auto open = [&](uint16_t port) { return openFlow(table, client, port, target, 443); };
    // Running, ended before the stop, ended by the stop; and one never answered,
    // whose client has no connection to reset.
    std::vector<FlowTable::Claim> claims;
    for (uint16_t port : {40000, 40001, 40002}) {
        const uint16_t natPort = open(port);
        for (auto answer : {kernelAnswer(client, target, natPort, 5000, kTcpSyn | kTcpAck),
                            kernelAnswer(client, target, natPort, 5001, kTcpAck, std::string(100, 'd')),
                            kernelAnswer(client, target, natPort, 4000, kTcpAck)}) // a late copy moves nothing back
            EXPECT_EQ(translate(table, answer), FlowTable::Verdict::Translated);
        const auto claim = table.claim(target, natPort);
        ASSERT_TRUE(claim);
        claims.push_back(*claim);
    }
    // The first client has taken only 60 of the 100 bytes (its buffer was full).
    auto partly = tcpPacket(client, 40000, target, 443, 2, 5061, kTcpAck);
    translate(table, partly);
    open(40003);
    table.release(claims[1].natPort, claims[1].id);
    const auto stopBegan = Clock::now() + std::chrono::milliseconds(1);
    while (Clock::now() <= stopBegan) {
    }
    table.release(claims[2].natPort, claims[2].id);

    std::vector<std::pair<uint16_t, uint32_t>> resets; // client port, sequence number
    for (const auto &reset : table.clientResets(stopBegan)) {
        const ParsedPacket parsed = parsedSound(reset);
        EXPECT_EQ(parsed.tcpFlags, kTcpRst);
        EXPECT_EQ(parsed.source, target);
        EXPECT_EQ(parsed.sourcePort, 443);
        EXPECT_EQ(parsed.destination, client);
        resets.emplace_back(parsed.destinationPort,
                            vorn::helper::engine::testing::read32(reset.data() + parsed.transportOffset + 4));
    }
    std::sort(resets.begin(), resets.end());
    const std::vector<std::pair<uint16_t, uint32_t>> expected = {{40000, 5061}, {40000, 5101}, {40002, 5101}};
    EXPECT_EQ(resets, expected);
}

TEST(TranslationTest, AClientsSynAfterItsOwnResetKeepsItsPort)
{
    // A SYN that meets what the kernel still holds on its port (TIME-WAIT) may
    // get a bare acknowledgement; the client resets it, which ends the
    // TIME-WAIT, and sends the same SYN again a moment later: it must come to the
    // same port, or the next port may hold the same and the client backs off
    // for seconds.
    for (const auto &family : kFamilies) {
        SCOPED_TRACE(family.client);
        const IpAddress client = address(family.client), target = address(family.target), local = address(family.local);
        FlowTable table(limits());
        table.setLocal(client.family, local, kListener);
        auto syn = tcpPacket(client, 40000, target, 80, 1000, 0, kTcpSyn);
        ASSERT_EQ(translate(table, syn), FlowTable::Verdict::Translated);
        const uint16_t natPort = parsePacket(syn)->sourcePort;
        auto oldAck = kernelAnswer(local, target, natPort, 777, kTcpAck);
        ASSERT_EQ(translate(table, oldAck), FlowTable::Verdict::Translated);
        auto clientReset = tcpPacket(client, 40000, target, 80, 0, 0, kTcpRst);
        ASSERT_EQ(translate(table, clientReset), FlowTable::Verdict::Translated);
        EXPECT_EQ(parsedSound(clientReset).sourcePort, natPort); // the kernel hears it on that port
        EXPECT_EQ(table.openFlows(), 0u);

        auto again = tcpPacket(client, 40000, target, 80, 1000, 0, kTcpSyn);
        ASSERT_EQ(translate(table, again), FlowTable::Verdict::Translated);
        EXPECT_EQ(parsedSound(again).sourcePort, natPort);
        EXPECT_EQ(table.openFlows(), 1u);
        const auto claim = table.claim(target, natPort);
        ASSERT_TRUE(claim);
        EXPECT_EQ(claim->clientPort, 40000);

        // Another attempt on the same ports after a reset is a new connection: a new port.
        auto other = tcpPacket(client, 40001, target, 80, 5000, 0, kTcpSyn);
        ASSERT_EQ(translate(table, other), FlowTable::Verdict::Translated);
        const uint16_t otherPort = parsePacket(other)->sourcePort;
        auto otherReset = tcpPacket(client, 40001, target, 80, 5001, 0, kTcpRst);
        translate(table, otherReset);
        auto anew = tcpPacket(client, 40001, target, 80, 9000, 0, kTcpSyn);
        ASSERT_EQ(translate(table, anew), FlowTable::Verdict::Translated);
        EXPECT_NE(parsePacket(anew)->sourcePort, otherPort);
    }
}

TEST(TranslationTest, APortComesBackToTheSameTargetOnlyWhenTheKernelHoldsNothingOnIt)
{
    // The kernel keeps a connection that it closed first for a minute (unless a
    // reset ends it, see below), and may refuse a new SYN from the same target and
    // port meanwhile: such a port goes to another target, or after the minute.
    // One whose client closed first, or that the kernel reset, holds nothing.
    const IpAddress local = address("198.18.0.1"), a = address("203.0.113.80"), b = address("203.0.113.81");
    FlowTable table(limits());
    table.setLocal(4, local, kListener);
    const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
    enum class End { KernelFirst, ClientFirst, KernelReset };
    int connections = 0;
    auto connection = [&](const IpAddress &target, End end, Clock::time_point at) {
        const auto port = uint16_t(10000 + connections++ % 50000);
        auto syn = tcpPacket(local, port, target, 80, 1, 0, kTcpSyn);
        EXPECT_EQ(translate(table, syn, at), FlowTable::Verdict::Translated);
        const uint16_t natPort = parsePacket(syn)->sourcePort;
        const auto claim = table.claim(target, natPort);
        EXPECT_TRUE(claim);
        // After the client's FIN the kernel's acknowledges it (LAST-ACK, no TIME-WAIT).
        auto kernelFin = end == End::KernelReset ? kernelAnswer(local, target, natPort, 100, kTcpRst)
                                                 : tcpPacket(local, kListener, target, natPort, 100,
                                                             end == End::ClientFirst ? 3 : 2, kTcpFin | kTcpAck);
        auto clientFin = tcpPacket(local, port, target, 80, 2, 101, kTcpFin | kTcpAck);
        if (end == End::ClientFirst)
            translate(table, clientFin, at);
        translate(table, kernelFin, at);
        if (end == End::KernelFirst)
            translate(table, clientFin, at);
        if (claim)
            table.release(claim->natPort, claim->id);
        return natPort;
    };
    // Every port once: the first six to a, then the rest to b.
    std::vector<uint16_t> heldPorts, freePorts;
    for (End end :
         {End::KernelFirst, End::ClientFirst, End::KernelFirst, End::KernelReset, End::KernelFirst, End::ClientFirst})
        (end == End::KernelFirst ? heldPorts : freePorts).push_back(connection(a, end, start));
    for (int i = 6; i < 65536 - 1024; ++i)
        connection(b, End::KernelFirst, start);
    // Half a minute on, a's new connections take the ports that hold nothing for
    // a. b's every port holds its TIME-WAIT: it takes the next in turn all the
    // same (the client's reset and second SYN then clear it).
    const auto later = start + std::chrono::seconds(30);
    for (uint16_t expected : freePorts)
        EXPECT_EQ(connection(a, End::ClientFirst, later), expected);
    EXPECT_EQ(connection(b, End::ClientFirst, later), uint16_t(freePorts.back() + 1));
    EXPECT_EQ(connection(a, End::ClientFirst, later), uint16_t(freePorts.back() + 2));
}

TEST(TranslationTest, TheKernelsTimeWaitEndsOnceBothFinsAreAcknowledged)
{
    // A kernel's socket whose FIN went out before it had the client's (first, or
    // crossing it) waits a minute on the port once both FINs are acknowledged;
    // the kernel then hears a reset at the number it expects, which ends that,
    // on whichever acknowledgement comes last. Not before: while its own FIN is
    // unacknowledged (CLOSING) it still resends it. Not when the client closed
    // first (nothing waits).
    enum Step { KernelFin, KernelFinAgain, ClientFin, ClientFinAck, KernelAck, ClientAck };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        bool reset; // after the last step, and only then
    };
    const Case cases[] = {
        {"kernel first", {KernelFin, ClientFinAck, KernelAck}, true},
        {"kernel first, client acknowledges before its FIN", {KernelFin, ClientAck, ClientFin, KernelAck}, true},
        {"crossing, the client's acknowledgement last", {KernelFin, ClientFin, KernelAck, ClientAck}, true},
        {"crossing, the client's FIN seen first", {ClientFin, KernelFin, KernelAck, ClientAck}, true},
        {"crossing, the kernel's FIN lost once", {KernelFin, ClientFin, KernelAck, KernelFinAgain, ClientAck}, true},
        {"client first", {ClientFin, KernelFinAgain, ClientAck}, false},
    };
    for (const auto &family : kFamilies)
        for (const Case &item : cases) {
            SCOPED_TRACE(std::string(family.client) + ": " + item.name);
            const IpAddress client = address(family.client), target = address(family.target),
                            local = address(family.local);
            FlowTable table(limits());
            table.setLocal(client.family, local, kListener);
            const uint16_t natPort = openFlow(table, client, 40000, target, 80);
            const auto claim = table.claim(target, natPort);
            ASSERT_TRUE(claim);
            // The kernel's FIN takes 100, the client's takes 4 after "xy" from 2;
            // KernelFinAgain is the kernel's FIN with the client's acknowledged.
            for (size_t i = 0; i < item.steps.size(); ++i) {
                std::vector<uint8_t> packet;
                switch (item.steps[i]) {
                case KernelFin:
                    packet = tcpPacket(local, kListener, target, natPort, 100, 2, kTcpFin | kTcpAck);
                    break;
                case KernelFinAgain:
                    packet = tcpPacket(local, kListener, target, natPort, 100, 5, kTcpFin | kTcpAck);
                    break;
                case ClientFin:
                    packet = tcpPacket(client, 40000, target, 80, 2, 100, kTcpFin | kTcpAck, "xy");
                    break;
                case ClientFinAck:
                    packet = tcpPacket(client, 40000, target, 80, 2, 101, kTcpFin | kTcpAck, "xy");
                    break;
                case KernelAck:
                    packet = tcpPacket(local, kListener, target, natPort, 101, 5, kTcpAck);
                    break;
                case ClientAck:
                    packet = tcpPacket(client, 40000, target, 80, 5, 101, kTcpAck);
                    break;
                }
                EXPECT_EQ(translate(table, packet), FlowTable::Verdict::Translated);
                const auto resets = table.takeResets();
                const bool last = i + 1 == item.steps.size();
                if (!last || !item.reset) {
                    EXPECT_TRUE(resets.empty()) << "after step " << i;
                    continue;
                }
                ASSERT_EQ(resets.size(), 1u);
                const ParsedPacket reset = parsedSound(resets[0]);
                EXPECT_EQ(reset.tcpFlags, kTcpRst);
                EXPECT_EQ(reset.source, target);
                EXPECT_EQ(reset.sourcePort, natPort);
                EXPECT_EQ(reset.destination, local);
                EXPECT_EQ(reset.destinationPort, kListener);
                EXPECT_EQ(vorn::helper::engine::testing::read32(resets[0].data() + reset.transportOffset + 4), 5u);
            }
            table.release(claim->natPort, claim->id);
            EXPECT_TRUE(table.takeResets().empty());
        }
}

TEST(TranslationTest, ANewConnectionOnThePortsOfOneTheClientEndedGetsAFlowOfItsOwn)
{
    // A client that reconnects at once from the same port, while the relay
    // still finishes the connection it ended (by its FIN or a reset).
    for (const uint8_t ending : {uint8_t(kTcpFin | kTcpAck), uint8_t(kTcpRst)}) {
        SCOPED_TRACE(ending == kTcpRst ? "reset" : "FIN");
        const IpAddress client = address("198.18.0.1"), target = address("203.0.113.80");
        FlowTable table(limits());
        table.setLocal(4, client, kListener);
        const uint16_t oldPort = openFlow(table, client, 40000, target, 80);
        const auto oldClaim = table.claim(target, oldPort);
        ASSERT_TRUE(oldClaim);
        auto answer = kernelAnswer(client, target, oldPort, 100, kTcpSyn | kTcpAck);
        translate(table, answer);
        // The first SYN once more is no new connection, before the end or after.
        auto sameSyn = tcpPacket(client, 40000, target, 80, 1, 0, kTcpSyn);
        EXPECT_EQ(translate(table, sameSyn), FlowTable::Verdict::Translated);
        EXPECT_EQ(parsePacket(sameSyn)->sourcePort, oldPort);
        auto end = tcpPacket(client, 40000, target, 80, 2, 101, ending);
        translate(table, end);
        auto sameAgain = tcpPacket(client, 40000, target, 80, 1, 0, kTcpSyn);
        translate(table, sameAgain);
        EXPECT_EQ(parsePacket(sameAgain)->sourcePort, oldPort);

        auto syn = tcpPacket(client, 40000, target, 80, 90000, 0, kTcpSyn);
        ASSERT_EQ(translate(table, syn), FlowTable::Verdict::Translated);
        const uint16_t newPort = parsedSound(syn).sourcePort;
        EXPECT_NE(newPort, oldPort);
        EXPECT_EQ(table.openFlows(), 2u);
        // What the kernel still sends on the old connection stays behind, and
        // the kernel hears a reset for it (as the client would answer), but
        // for a reset; the client's segments go to the new one, which the
        // relay can claim.
        auto late = kernelAnswer(client, target, oldPort, 101, kTcpAck);
        EXPECT_EQ(translate(table, late), FlowTable::Verdict::Unknown);
        auto lateReset = kernelAnswer(client, target, oldPort, 101, kTcpRst);
        EXPECT_EQ(translate(table, lateReset), FlowTable::Verdict::Dropped);
        auto newAnswer = kernelAnswer(client, target, newPort, 700, kTcpSyn | kTcpAck);
        EXPECT_EQ(translate(table, newAnswer), FlowTable::Verdict::Translated);
        const auto newClaim = table.claim(target, newPort);
        ASSERT_TRUE(newClaim);
        EXPECT_EQ(newClaim->clientPort, 40000);
        // The old flow's end and its removal leave the new one alone; a stop's
        // resets are for the new connection only.
        table.release(oldClaim->natPort, oldClaim->id);
        table.sweep(Clock::now() + std::chrono::minutes(2));
        EXPECT_EQ(table.openFlows(), 1u);
        auto ack = tcpPacket(client, 40000, target, 80, 90001, 701, kTcpAck);
        EXPECT_EQ(translate(table, ack), FlowTable::Verdict::Translated);
        EXPECT_EQ(parsedSound(ack).sourcePort, newPort);
        const auto resets = table.clientResets(Clock::time_point{});
        ASSERT_EQ(resets.size(), 1u);
        EXPECT_EQ(vorn::helper::engine::testing::read32(resets[0].data() + parsePacket(resets[0])->transportOffset + 4),
                  701u);
    }
}

TEST(TranslationTest, AClientsResetCountsOnlyWhereTheKernelTakesIt)
{
    // At the number the kernel expects next or, on an accepted connection,
    // anywhere in the window it offered; any other reset is dropped and leaves
    // the flow as it was (a new SYN on its ports then is no new connection). A
    // flow nobody accepted yet takes only the number expected: the one after
    // the client's SYN until the kernel acknowledges something else.
    const IpAddress client = address("198.18.0.1"), target = address("203.0.113.80");
    constexpr uint32_t kIsn = 0xfffff000;       // the window wraps past zero
    constexpr uint32_t kAcked = kIsn + 1 + 100; // after the client's 100 bytes
    constexpr uint32_t kScaled = 65535u << 7;
    enum class Stage { Syn, SynAck, Accepted, AcceptedScaled };
    struct Case {
        const char *name;
        Stage stage;
        uint32_t seq;
        bool counts;
    };
    const Case cases[] = {
        {"unanswered, after the SYN", Stage::Syn, kIsn + 1, true},
        {"unanswered, the SYN's own number", Stage::Syn, kIsn, false},
        {"unanswered, one further", Stage::Syn, kIsn + 2, false},
        {"answered, after the SYN", Stage::SynAck, kIsn + 1, true},
        {"answered, in the window but not accepted", Stage::SynAck, kIsn + 1000, false},
        {"answered, another connection's numbers", Stage::SynAck, 0x12345678, false},
        {"accepted, expected", Stage::Accepted, kAcked, true},
        {"accepted, the window's end", Stage::Accepted, kAcked + 65535, true},
        {"accepted, beyond the window", Stage::Accepted, kAcked + 65536, false},
        {"accepted, before what the kernel acknowledged", Stage::Accepted, kAcked - 1, false},
        {"accepted, the scaled window's end", Stage::AcceptedScaled, kAcked + kScaled, true},
        {"accepted, beyond the scaled window", Stage::AcceptedScaled, kAcked + kScaled + 1, false},
        {"accepted, another connection's numbers", Stage::AcceptedScaled, 0x12345678, false},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        FlowTable table(limits());
        table.setLocal(4, client, kListener);
        auto syn = tcpPacket(client, 40000, target, 80, kIsn, 0, kTcpSyn);
        ASSERT_EQ(translate(table, syn), FlowTable::Verdict::Translated);
        const uint16_t natPort = parsePacket(syn)->sourcePort;
        if (item.stage != Stage::Syn) {
            // Padding and a window scale of 7, when the connection scales.
            const std::vector<uint8_t> options =
                item.stage == Stage::AcceptedScaled ? std::vector<uint8_t>{1, 3, 3, 7} : std::vector<uint8_t>{};
            auto synAck = tcpPacket(client, kListener, target, natPort, 7000, kIsn + 1, kTcpSyn | kTcpAck, {}, options);
            ASSERT_EQ(translate(table, synAck), FlowTable::Verdict::Translated);
        }
        if (item.stage == Stage::Accepted || item.stage == Stage::AcceptedScaled) {
            auto request = tcpPacket(client, 40000, target, 80, kIsn + 1, 7001, kTcpAck, std::string(100, 'r'));
            ASSERT_EQ(translate(table, request), FlowTable::Verdict::Translated);
            ASSERT_TRUE(table.claim(target, natPort));
            auto ack = tcpPacket(client, kListener, target, natPort, 7001, kAcked, kTcpAck);
            ASSERT_EQ(translate(table, ack), FlowTable::Verdict::Translated);
        }
        auto reset = tcpPacket(client, 40000, target, 80, item.seq, 0, kTcpRst);
        EXPECT_EQ(translate(table, reset), item.counts ? FlowTable::Verdict::Translated : FlowTable::Verdict::Dropped);
        if (item.stage == Stage::Syn || item.stage == Stage::SynAck) {
            EXPECT_EQ(table.openFlows(), item.counts ? 0u : 1u);
        }
        // A connection the client has ended leaves its ports to a new one.
        auto next = tcpPacket(client, 40000, target, 80, 0x55555555, 0, kTcpSyn);
        ASSERT_EQ(translate(table, next), FlowTable::Verdict::Translated);
        EXPECT_EQ(parsePacket(next)->sourcePort != natPort, item.counts);
    }
}
