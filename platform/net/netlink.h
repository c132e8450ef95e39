// A small netlink client (rtnetlink, and the socket-diagnostics family): one
// socket in the calling thread's network namespace, requests built attribute by
// attribute, answers read until the dump ends or the acknowledgement arrives.
#pragma once

#include "platform/net/ip_address.h"
#include "platform/net/sys_error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct nlmsghdr;
struct rtattr;

namespace vorn::net {

// A request: the netlink header, a fixed family header, then attributes.
class NetlinkRequest {
public:
    NetlinkRequest(uint16_t type, uint16_t flags, const void *header, size_t headerSize);

    void add(uint16_t attribute, const void *data, size_t size);
    void addU32(uint16_t attribute, uint32_t value) { add(attribute, &value, sizeof value); }
    void addAddress(uint16_t attribute, const IpAddress &address)
    {
        add(attribute, address.bytes.data(), address.size());
    }

    nlmsghdr *header();
    size_t size() const { return _buffer.size(); }

private:
    std::vector<uint8_t> _buffer;
};

// The attributes of one answer, by type (later ones of the same type win).
class NetlinkAttributes {
public:
    NetlinkAttributes(const rtattr *first, size_t length);
    const rtattr *find(uint16_t type) const;
    std::optional<uint32_t> u32(uint16_t type) const;
    std::optional<IpAddress> address(uint16_t type, Family family) const;

private:
    std::vector<const rtattr *> _byType;
};

// Sends the request and reads the answers: each data message goes to onMessage;
// the result is the acknowledgement's error (nothing on success). protocol is
// the netlink family (rtnetlink unless told otherwise).
std::optional<SysError> netlinkTalk(NetlinkRequest &request,
                                    const std::function<void(const nlmsghdr *)> &onMessage = {},
                                    int protocol = 0 /* NETLINK_ROUTE */);

} // namespace vorn::net
