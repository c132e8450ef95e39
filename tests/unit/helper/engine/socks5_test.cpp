// The SOCKS5 client handshake row by row: what the server sends, cut up in any
// way, and what the handshake then asks to send, waits for, or ends with.
#include "helper/engine/socks5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace vorn::helper::engine;
using socks5::ClientHandshake;
using Status = ClientHandshake::Status;

namespace {

using Bytes = std::vector<uint8_t>;

// Version 5 and method 0, no authentication: the answer that lets the handshake go on to its
// request.
const Bytes kChoice = {5, 0};
// Success, bound to 192.0.2.7:4660.
const Bytes kReplyV4 = {5, 0, 0, 1, 192, 0, 2, 7, 0x12, 0x34};
// Success, bound to [2001:db8::1]:80.
const Bytes kReplyV6 = {5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80};

// Concatenates the parts in order, so a row can spell a server's stream as choice, reply and
// trailing bytes; an empty part adds nothing.
Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Dereferences the parse result unchecked, so it must only be given literals that parse.
IpAddress address(const std::string &text)
{
    return *IpAddress::parse(text);
}

} // namespace

TEST(Socks5HandshakeTest, TakesTheServersAnswersHoweverTheyAreCut)
{
    // The expected bytes come from the same builder the client may use, so these rows prove when
    // the request is sent; its exact bytes are pinned by hand in Socks5MessagesTest.
    const Bytes connect = socks5::request(socks5::kCommandConnect, address("203.0.113.80"), 443);
    struct Row {
        const char *name;
        Bytes server;
        std::vector<size_t> cuts{}; // sizes of the feeds, in turn; the rest in one
        Status status;
        bool requestSent = true; // the request goes out once the method is chosen, and only then
        bool boundV6 = false;
        std::string early{};
        std::string error{};
    };
    // The cuts count from the start of the stream. Byte by byte needs 12 of them: 2 for the choice
    // and 10 for an IPv4 reply. The IPv6 row's {2, 5} splits the 22-byte reply after the first
    // address byte, leaving 17 for the last feed. The unknown address type must fail although its
    // reply is short, since no length can be known for it.
    const Row rows[] = {
        {.name = "whole", .server = join({kChoice, kReplyV4}), .cuts = {2}, .status = Status::Ready},
        {.name = "byte by byte",
         .server = join({kChoice, kReplyV4}),
         .cuts = std::vector<size_t>(12, 1),
         .status = Status::Ready},
        {.name = "choice and reply in one read", .server = join({kChoice, kReplyV4}), .status = Status::Ready},
        {.name = "IPv6 bound address",
         .server = join({kChoice, kReplyV6}),
         .cuts = {2, 5},
         .status = Status::Ready,
         .boundV6 = true},
        {.name = "early data after the reply",
         .server = join({kChoice, kReplyV4, Bytes{'h', 'i'}}),
         .cuts = {2},
         .status = Status::Ready,
         .early = "hi"},
        {.name = "reply not yet whole",
         .server = join({kChoice, Bytes{5, 0, 0, 1, 192}}),
         .cuts = {2},
         .status = Status::NeedMore},
        {.name = "choice not yet whole", .server = Bytes{5}, .status = Status::NeedMore, .requestSent = false},
        {.name = "authentication wanted",
         .server = Bytes{5, 0xff},
         .status = Status::Failed,
         .requestSent = false,
         .error = "the proxy wants authentication"},
        {.name = "not SOCKS5",
         .server = Bytes{4, 0},
         .status = Status::Failed,
         .requestSent = false,
         .error = "malformed SOCKS5 reply"},
        {.name = "refused",
         .server = join({kChoice, Bytes{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}}),
         .cuts = {2},
         .status = Status::Failed,
         .error = "the proxy refused: connection refused"},
        {.name = "unknown address type",
         .server = join({kChoice, Bytes{5, 0, 0, 9, 1, 2, 3}}),
         .cuts = {2},
         .status = Status::Failed,
         .error = "malformed SOCKS5 reply"},
        {.name = "wrong version in the reply",
         .server = join({kChoice, Bytes{4, 0, 0, 1, 0, 0, 0, 0, 0, 0}}),
         .cuts = {2},
         .status = Status::Failed,
         .error = "malformed SOCKS5 reply"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh handshake for each row, as it keeps its progress between feeds.
        ClientHandshake handshake(socks5::kCommandConnect, address("203.0.113.80"), 443);
        // Version 5, one method offered, and that method is 0.
        EXPECT_EQ(handshake.greeting(), (Bytes{5, 1, 0}));
        // Gathers what every step asks to send, because step itself is overwritten by each feed
        // and the request may come out of any of them.
        Bytes sent;
        ClientHandshake::Step step;
        size_t at = 0;
        for (size_t i = 0; at < row.server.size(); ++i) {
            // Once the listed cuts are used up, the remainder goes in one feed; a row without cuts
            // is thus fed whole.
            const size_t size = i < row.cuts.size() ? row.cuts[i] : row.server.size() - at;
            // The min keeps a cut larger than what is left inside the buffer; at then passes the
            // end and the loop stops.
            step = handshake.feed({row.server.data() + at, std::min(size, row.server.size() - at)});
            at += size;
            sent.insert(sent.end(), step.send.begin(), step.send.end());
            // A finished handshake must not be fed again here: the extra feed would replace the
            // step whose reply, error and early data are checked below.
            if (step.status != Status::NeedMore)
                break;
        }
        EXPECT_EQ(step.status, row.status);
        EXPECT_EQ(step.error, row.error);
        // Comparing the whole collected output also catches a request sent twice, or one sent
        // before the method was chosen.
        EXPECT_EQ(sent, row.requestSent ? connect : Bytes{});
        if (row.status == Status::Ready) {
            // Asserted rather than expected, since the next lines dereference it.
            ASSERT_TRUE(step.reply.boundAddress);
            EXPECT_EQ(step.reply.boundAddress->family, row.boundV6 ? 6 : 4);
            // 0x1234 is the 4660 of kReplyV4, whose bytes 0x12, 0x34 arrive high byte first.
            EXPECT_EQ(step.reply.boundPort, row.boundV6 ? 80 : 0x1234);
            EXPECT_EQ(std::string(step.early.begin(), step.early.end()), row.early);
            // Nothing more is taken once it is over.
            EXPECT_EQ(handshake.feed(Bytes{1}).status, Status::Failed);
        }
    }
}

TEST(Socks5HandshakeTest, AsksForAUdpAssociationWithTheGivenAddress)
{
    // Only the family is set; the request must then carry sixteen zero address bytes and port 0.
    IpAddress any;
    any.family = 6;
    ClientHandshake handshake(socks5::kCommandUdpAssociate, any, 0);
    const auto step = handshake.feed(kChoice);
    EXPECT_EQ(step.status, Status::NeedMore);
    // Version, command 3, a reserved zero and address type 4; the resize adds 16 address and 2
    // port bytes, 22 in all.
    Bytes expected = {5, 3, 0, 4};
    expected.resize(expected.size() + 16 + 2, 0);
    EXPECT_EQ(step.send, expected);
    // The bound address may be of another family than the requested one: an IPv4 reply completes
    // an IPv6 request.
    const auto ready = handshake.feed(kReplyV4);
    EXPECT_EQ(ready.status, Status::Ready);
    EXPECT_TRUE(ready.send.empty());
}

TEST(Socks5MessagesTest, RequestsAndUdpHeadersCarryTheAddressBytesAndThePortInNetworkOrder)
{
    const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The expected bytes are written out by hand, independent of the builders. Port 443 is 0x01bb,
    // as 1 * 256 + 187. A UDP header starts with two reserved bytes and a zero fragment number
    // where a request has version, command and reserved byte.
    struct Row {
        const char *name;
        Bytes message;
        Bytes expected;
    } rows[] = {
        {"CONNECT to IPv4",
         socks5::request(socks5::kCommandConnect, address("203.0.113.80"), 443),
         {5, 1, 0, 1, 203, 0, 113, 80, 0x01, 0xbb}},
        {"CONNECT to IPv6", socks5::request(socks5::kCommandConnect, address("2001:db8::1"), 0x1234),
         join({{5, 1, 0, 4}, v6, {0x12, 0x34}})},
        {"UDP header, IPv4", socks5::udpHeader(address("192.0.2.7"), 53), {0, 0, 0, 1, 192, 0, 2, 7, 0, 53}},
        {"UDP header, IPv6, highest port", socks5::udpHeader(address("2001:db8::1"), 65535),
         join({{0, 0, 0, 4}, v6, {0xff, 0xff}})},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.message, row.expected);
    }
}
