// Fragments on hand-built packets: datagrams larger than the MTU cut and put
// back together on both families, in any order, and the limits that keep
// reassembly bounded; and the pace of new UDP associations and the bound of
// the UDP thread's hand-over queue.
#include "helper/engine/fragments.h"
#include "helper/engine/packet.h"
#include "helper/engine/udp_association.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vorn::helper::engine;

namespace {

using Clock = Reassembler::Clock;

IpAddress address(const std::string &text)
{
    return *IpAddress::parse(text);
}

std::vector<uint8_t> bigDatagram(int family, size_t payload, uint16_t sourcePort = 53)
{
    std::vector<uint8_t> bytes(payload);
    for (size_t i = 0; i < payload; ++i)
        bytes[i] = uint8_t(i * 31 + 7);
    return family == 4 ? buildUdpPacket(address("203.0.113.53"), sourcePort, address("198.18.0.1"), 5353, bytes)
                       : buildUdpPacket(address("2001:db8::53"), sourcePort, address("fdfe:dcba:9876::1"), 5353, bytes);
}

} // namespace

TEST(FragmentsTest, CutsADatagramToTheMtuAndPutsItBackInAnyOrder)
{
    for (int family : {4, 6}) {
        SCOPED_TRACE(family);
        const auto whole = bigDatagram(family, 4000);
        const auto pieces = fragmentPacket(whole, 1500);
        ASSERT_EQ(pieces.size(), 3u);
        for (const auto &piece : pieces) {
            EXPECT_LE(piece.size(), 1500u);
            EXPECT_TRUE(parsePacket(piece)) << "sound headers";
            EXPECT_TRUE(isFragment(piece));
        }
        EXPECT_FALSE(isFragment(whole));
        // Last first, with a copy of the middle one on the way.
        Reassembler reassembler;
        const Clock::time_point now{};
        EXPECT_FALSE(reassembler.add(pieces[2], now));
        EXPECT_FALSE(reassembler.add(pieces[1], now));
        EXPECT_FALSE(reassembler.add(pieces[1], now));
        const auto joined = reassembler.add(pieces[0], now);
        ASSERT_TRUE(joined);
        EXPECT_EQ(*joined, whole);
        const auto parsed = parsePacket(*joined); // the UDP checksum over all of it holds
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->payloadLength, 4000u);
        EXPECT_EQ(reassembler.datagrams(), 0u);
        EXPECT_EQ(reassembler.bytes(), 0u);
    }
}

TEST(FragmentsTest, LeavesWhatFitsOrMayNotBeCut)
{
    for (int family : {4, 6}) {
        const auto fits = bigDatagram(family, 1500 - (family == 4 ? 28 : 48));
        EXPECT_EQ(fits.size(), 1500u);
        EXPECT_TRUE(fragmentPacket(fits, 1500).empty());
        EXPECT_EQ(fragmentPacket(bigDatagram(family, 1500 - (family == 4 ? 27 : 47)), 1500).size(), 2u);
    }
    auto dontFragment = bigDatagram(4, 2000);
    dontFragment[6] = 0x40;
    dontFragment[10] = dontFragment[11] = 0;
    const uint16_t sum = internetChecksum({dontFragment.data(), 20});
    dontFragment[10] = uint8_t(sum >> 8);
    dontFragment[11] = uint8_t(sum);
    EXPECT_TRUE(fragmentPacket(dontFragment, 1500).empty());
}

TEST(FragmentsTest, ReassemblyStaysWithinItsLimits)
{
    Reassembler::Limits limits;
    limits.maxDatagrams = 2;
    limits.timeout = std::chrono::seconds(5);
    Reassembler reassembler(limits);
    const Clock::time_point start{};
    std::vector<std::vector<std::vector<uint8_t>>> datagrams;
    for (uint16_t port : {1001, 1002, 1003})
        datagrams.push_back(fragmentPacket(bigDatagram(4, 3000, port), 1500));

    // A third datagram makes room by the oldest: its rest then makes nothing.
    for (const auto &pieces : datagrams)
        EXPECT_FALSE(reassembler.add(pieces[0], start));
    EXPECT_EQ(reassembler.datagrams(), 2u);
    EXPECT_FALSE(reassembler.add(datagrams[0][1], start));
    EXPECT_FALSE(reassembler.add(datagrams[0][2], start));
    EXPECT_TRUE(reassembler.add(datagrams[2][1], start) || reassembler.add(datagrams[2][2], start));

    // Time runs out from the first fragment.
    reassembler.sweep(start + std::chrono::seconds(10));
    EXPECT_EQ(reassembler.datagrams(), 0u);
    EXPECT_EQ(reassembler.bytes(), 0u);
    EXPECT_FALSE(reassembler.add(datagrams[1][0], start + std::chrono::seconds(10)));
    reassembler.sweep(start + std::chrono::seconds(14));
    EXPECT_EQ(reassembler.datagrams(), 1u);
    reassembler.sweep(start + std::chrono::seconds(15));
    EXPECT_EQ(reassembler.datagrams(), 0u);

    // An overlapping fragment ends its datagram; so does one beyond 65,535 bytes.
    auto overlapping = datagrams[1][1];
    const uint16_t field = uint16_t(overlapping[6] << 8 | overlapping[7]);
    overlapping[7] = uint8_t(field - 1); // 8 bytes earlier
    overlapping[10] = overlapping[11] = 0;
    uint16_t sum = internetChecksum({overlapping.data(), 20});
    overlapping[10] = uint8_t(sum >> 8);
    overlapping[11] = uint8_t(sum);
    EXPECT_FALSE(reassembler.add(datagrams[1][0], start));
    EXPECT_FALSE(reassembler.add(overlapping, start));
    EXPECT_EQ(reassembler.datagrams(), 0u);
    auto tooFar = datagrams[1][2];
    tooFar[6] = 0x1f;
    tooFar[7] = 0xff;
    tooFar[10] = tooFar[11] = 0;
    sum = internetChecksum({tooFar.data(), 20});
    tooFar[10] = uint8_t(sum >> 8);
    tooFar[11] = uint8_t(sum);
    EXPECT_FALSE(reassembler.add(tooFar, start));
    EXPECT_EQ(reassembler.datagrams(), 0u);
}

// The datagram cut into pieces of size bytes (a multiple of 8), all with the
// same identification.
std::vector<std::vector<uint8_t>> piecesOf(const std::vector<uint8_t> &whole, size_t size)
{
    const bool v4 = whole[0] >> 4 == 4;
    auto pieces = fragmentPacket(whole, (v4 ? 20 : 48) + size);
    for (auto &piece : pieces)
        if (!v4)
            write32(piece.data() + 44, 0x5eed);
    return pieces;
}

TEST(FragmentsTest, TinyPiecesInAnyOrderMakeTheWholeAndEachHoldsOnlyItsOwnBytes)
{
    for (int family : {4, 6}) {
        SCOPED_TRACE(family);
        const auto whole = bigDatagram(family, 16000);
        auto pieces = piecesOf(whole, 8);
        ASSERT_EQ(pieces.size(), 2001u);
        // Every other piece first, then the rest backwards.
        std::vector<std::vector<uint8_t>> order;
        for (size_t i = 0; i < pieces.size(); i += 2)
            order.push_back(pieces[i]);
        for (size_t i = pieces.size() - 1 - pieces.size() % 2; i < pieces.size(); i -= 2)
            order.push_back(pieces[i]);
        Reassembler reassembler;
        std::optional<std::vector<uint8_t>> joined;
        for (size_t i = 0; i < order.size(); ++i) {
            joined = reassembler.add(order[i], {});
            ASSERT_EQ(joined.has_value(), i + 1 == order.size()) << i;
            if (i == 0) {
                EXPECT_EQ(reassembler.bytes(), 8 + Reassembler::kPieceOverhead);
            }
        }
        EXPECT_EQ(*joined, whole);
        EXPECT_EQ(reassembler.bytes(), 0u);

        // A piece far into a datagram holds its own bytes, not the room before it.
        EXPECT_FALSE(reassembler.add(pieces.back(), {}));
        EXPECT_EQ(reassembler.bytes(), pieces.back().size() - (family == 4 ? 20 : 48) + Reassembler::kPieceOverhead);
    }
}

TEST(FragmentsTest, TinyPiecesCountWhatTheyCostAgainstTheLimit)
{
    Reassembler::Limits limits;
    limits.maxBytes = 10 * (8 + Reassembler::kPieceOverhead);
    Reassembler reassembler(limits);
    const auto pieces = piecesOf(bigDatagram(4, 200), 8);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_FALSE(reassembler.add(pieces[i], {}));
    EXPECT_EQ(reassembler.datagrams(), 1u);
    EXPECT_FALSE(reassembler.add(pieces[10], {}));
    EXPECT_EQ(reassembler.datagrams(), 0u);
    EXPECT_EQ(reassembler.bytes(), 0u);
}

TEST(FragmentsTest, APieceOverlappingANeighbourEndsItsDatagram)
{
    for (int family : {4, 6}) {
        SCOPED_TRACE(family);
        const auto whole = bigDatagram(family, 200);
        const auto eights = piecesOf(whole, 8), sixteens = piecesOf(whole, 16), thirtyTwos = piecesOf(whole, 32);
        // The piece as if it were the datagram's last.
        const auto last = [](std::vector<uint8_t> piece) {
            piece[piece[0] >> 4 == 4 ? 6 : 43] &= uint8_t(piece[0] >> 4 == 4 ? ~0x20 : ~0x01);
            return piece;
        };
        struct Case {
            const char *what;
            std::vector<std::vector<uint8_t>> pieces;
            size_t held; // datagrams held after them
        };
        const Case cases[] = {
            {"a copy", {sixteens[1], sixteens[1]}, 1},
            {"neighbours that touch", {eights[3], sixteens[2], eights[2]}, 1},
            {"into the piece before", {sixteens[1], eights[3]}, 0},
            {"into the piece after", {eights[3], sixteens[1]}, 0},
            {"from the same start, longer", {eights[2], sixteens[1]}, 0},
            {"over a smaller one", {eights[5], thirtyTwos[1]}, 0},
            {"a last piece ending before a held one does", {sixteens[3], last(eights[5])}, 0},
            {"a piece beyond the last one's end", {last(eights[5]), sixteens[3]}, 0},
            {"two different last pieces", {last(eights[5]), last(eights[7])}, 0},
            {"the real last piece among others", {eights.back(), sixteens[3], eights[9]}, 1},
        };
        for (const Case &item : cases) {
            Reassembler reassembler;
            for (const auto &piece : item.pieces)
                EXPECT_FALSE(reassembler.add(piece, {})) << item.what;
            EXPECT_EQ(reassembler.datagrams(), item.held) << item.what;
        }
    }
}

TEST(TokenBucketTest, LetsABurstThroughThenTheRate)
{
    TokenBucket bucket(100, 3); // 100 a second after 3 at once
    const Clock::time_point start{};
    int taken = 0;
    for (int i = 0; i < 10; ++i)
        taken += bucket.take(start);
    EXPECT_EQ(taken, 3);
    EXPECT_FALSE(bucket.take(start + std::chrono::milliseconds(5)));
    EXPECT_TRUE(bucket.take(start + std::chrono::milliseconds(20)));
    // A long pause refills no more than the burst.
    taken = 0;
    for (int i = 0; i < 10; ++i)
        taken += bucket.take(start + std::chrono::seconds(60));
    EXPECT_EQ(taken, 3);
}

TEST(TokenBucketTest, EachDestinationGetsHalfThePaceAndIsForgottenOnceItsShareIsWhole)
{
    AssociationPace pace(200, 200);
    const Clock::time_point start{};
    const IpAddress flooded = address("203.0.113.9"), resolver = address("198.51.100.53");
    int taken = 0;
    for (int i = 0; i < 1000; ++i)
        taken += pace.take({flooded, 53}, Standing::Answering, start);
    EXPECT_EQ(taken, 100);
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(pace.take({resolver, 53}, Standing::Answering, start)) << i;
    EXPECT_FALSE(pace.take({address("198.51.100.54"), 53}, Standing::Answering, start)); // the whole pace is taken
    // Each new destination holds an entry only until its share has refilled.
    EXPECT_EQ(pace.destinations(), 2u);
    pace.sweep(start + std::chrono::milliseconds(500));
    EXPECT_EQ(pace.destinations(), 2u);
    pace.sweep(start + std::chrono::seconds(1));
    EXPECT_EQ(pace.destinations(), 0u);
    for (int family : {4, 6}) {
        // A flood towards ever new destinations adds no entry beyond what it takes.
        for (uint32_t i = 0; i < 1000; ++i) {
            IpAddress destination = address(family == 4 ? "203.0.113.0" : "2001:db8::");
            destination.bytes[destination.size() - 1] = uint8_t(i);
            destination.bytes[destination.size() - 2] = uint8_t(i >> 8);
            pace.take({destination, 53}, Standing::Answering, start + std::chrono::seconds(2));
        }
    }
    EXPECT_EQ(pace.destinations(), 200u);
}

TEST(TokenBucketTest, DestinationsThatNeverAnsweredLeavePartOfThePaceToThoseThatDo)
{
    // Each step tries ever new destinations of one standing, in the same moment
    // and then once 50 tokens have come back.
    AssociationPace pace(200, 200);
    const Clock::time_point start{};
    struct Step {
        Standing standing;
        std::chrono::milliseconds at;
        int taken;
    };
    const Step steps[] = {
        {Standing::Silent, {}, 100},
        {Standing::Unknown, {}, 50},
        {Standing::Silent, {}, 0},
        {Standing::Answering, {}, 50},
        {Standing::Silent, std::chrono::milliseconds(250), 0},
        {Standing::Unknown, std::chrono::milliseconds(250), 0},
        {Standing::Answering, std::chrono::milliseconds(250), 50},
    };
    uint32_t host = 0;
    for (const Step &step : steps) {
        int taken = 0;
        for (int i = 0; i < 1000; ++i, ++host) {
            IpAddress destination = address("203.0.113.0");
            destination.bytes[2] = uint8_t(host >> 8);
            destination.bytes[3] = uint8_t(host);
            taken += pace.take({destination, 53}, step.standing, start + step.at);
        }
        EXPECT_EQ(taken, step.taken) << int(step.standing) << " at " << step.at.count() << " ms";
    }
}

TEST(UdpRelayTest, TheHandOverQueueCountsEachDatagramWithWhatItHolds)
{
    // Nobody takes the queue of a relay that has not started: what it accepts,
    // it holds. Each entry holds at least its addresses, ports and a vector
    // beside the payload (64 bytes), so that empty datagrams fill the 4 MiB too.
    for (size_t size : {0, 32, 1400}) {
        UdpCounters counters;
        UdpRelay relay(UdpSettings{}, counters);
        const std::vector<uint8_t> payload(size, 0x5a);
        constexpr size_t kSent = 200000;
        for (size_t i = 0; i < kSent; ++i)
            relay.submit(address("198.18.0.1"), uint16_t(i), address("203.0.113.9"), 9, payload);
        const size_t held = kSent - counters.dropped.load();
        EXPECT_GT(held, 1000u) << size;
        EXPECT_LE(held * (size + 64), size_t(4) << 20) << size;
    }
}
