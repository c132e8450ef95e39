/*
 * Builds netlink requests in one growing byte buffer, exchanges them with the kernel and indexes
 * the attributes of the answers. A request is created with its fixed header, extended by
 * attributes, then handed to netlinkTalk, which stamps a sequence number, sends it on a fresh
 * socket and reads until the end of a dump, an acknowledgement or an error. Data messages reach
 * the callback in place, inside a receive buffer that the next read overwrites.
 */
#include "platform/net/netlink.h"

#include "platform/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::net {

// The buffer is padded to netlink's four-byte alignment while nlmsg_len holds the unpadded length:
// a 5-byte header gives 21 in a buffer of 24. Adding an attribute replaces that length with the
// whole buffer's size.
NetlinkRequest::NetlinkRequest(uint16_t type, uint16_t flags, const void *header, size_t headerSize)
    : _buffer(NLMSG_SPACE(headerSize), 0)
{
    auto *message = reinterpret_cast<nlmsghdr *>(_buffer.data());
    message->nlmsg_len = uint32_t(NLMSG_LENGTH(headerSize));
    message->nlmsg_type = type;
    message->nlmsg_flags = flags;
    std::memcpy(NLMSG_DATA(message), header, headerSize);
}

void NetlinkRequest::add(uint16_t attribute, const void *data, size_t size)
{
    const size_t offset = NLMSG_ALIGN(_buffer.size());
    _buffer.resize(offset + RTA_SPACE(size), 0);
    // The pointer is taken after the resize, which may move the storage. rta_len leaves out the
    // padding, so a one-byte value has length 5 but takes up 8 bytes.
    auto *rta = reinterpret_cast<rtattr *>(_buffer.data() + offset);
    rta->rta_type = attribute;
    rta->rta_len = uint16_t(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(rta), data, size);
    header()->nlmsg_len = uint32_t(_buffer.size());
}

nlmsghdr *NetlinkRequest::header()
{
    return reinterpret_cast<nlmsghdr *>(_buffer.data());
}

NetlinkAttributes::NetlinkAttributes(const rtattr *first, size_t length)
{
    int remaining = int(length);
    // RTA_OK stops at a truncated attribute and RTA_NEXT lowers remaining. The index keeps
    // pointers into the caller's message, so it must not outlive that buffer.
    for (auto *rta = first; RTA_OK(rta, remaining); rta = RTA_NEXT(rta, remaining)) {
        if (rta->rta_type >= _byType.size())
            _byType.resize(rta->rta_type + 1u, nullptr);
        _byType[rta->rta_type] = rta;
    }
}

const rtattr *NetlinkAttributes::find(uint16_t type) const
{
    return type < _byType.size() ? _byType[type] : nullptr;
}

std::optional<uint32_t> NetlinkAttributes::u32(uint16_t type) const
{
    const auto *rta = find(type);
    if (!rta || RTA_PAYLOAD(rta) < sizeof(uint32_t))
        return std::nullopt;
    uint32_t value = 0;
    std::memcpy(&value, RTA_DATA(rta), sizeof value);
    return value;
}

std::optional<IpAddress> NetlinkAttributes::address(uint16_t type, Family family) const
{
    const auto *rta = find(type);
    IpAddress address = IpAddress::zero(family);
    // The size must match the family exactly, 4 or 16 bytes, whereas u32 accepts a longer payload
    // and reads its first four bytes.
    if (!rta || RTA_PAYLOAD(rta) != address.size())
        return std::nullopt;
    std::memcpy(address.bytes.data(), RTA_DATA(rta), address.size());
    return address;
}

std::optional<SysError> netlinkTalk(NetlinkRequest &request, const std::function<void(const nlmsghdr *)> &onMessage,
                                    int protocol)
{
    const platform::UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
    if (!socket)
        return SysError::of(errno);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Shared by all callers, hence atomic; each request takes its own number to match answers
    // against.
    static std::atomic<uint32_t> sequence{1};
    const uint32_t seq = sequence++;
    request.header()->nlmsg_seq = seq;
    if (::sendto(socket.get(), request.header(), request.size(), 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof kernel) < 0)
        return SysError::of(errno);

    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
        const ssize_t received = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return SysError::of(errno);
        }
        int remaining = int(received);
        // One read can bring several messages, so the loop walks them all before receiving again.
        for (auto *message = reinterpret_cast<nlmsghdr *>(buffer.data()); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_seq != seq)
                continue;
            // A dump ends here and other requests end at the acknowledgement below. A request that
            // asks for neither would leave the loop waiting after its answer.
            if (message->nlmsg_type == NLMSG_DONE)
                return std::nullopt;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(message));
                if (error->error == 0)
                    return std::nullopt;
                // The kernel sends the errno negated, so -EEXIST becomes EEXIST.
                return SysError::of(-error->error);
            }
            if (onMessage)
                onMessage(message);
        }
    }
}

} // namespace vorn::net
