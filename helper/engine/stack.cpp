// lwIP as Debian packages it (2.1, built with its own options, with threads and
// core locking) accepts only packets addressed to its interface, and matches
// listeners by port. The engine must accept connections to every address and
// port, so, just before each inbound packet and under the core lock:
//  - the interface's address field is set to the packet's destination, written
//    directly: the setter would abort the connections bound to the old address;
//  - a first SYN to a port creates a listener on any address for that port.
// Connections keep their own local address, so later writes of the field do not
// affect them. This relies on lwIP 2.1's input path, hence the version check.
#include "helper/engine/stack.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>

#if LWIP_VERSION_MAJOR != 2 || LWIP_VERSION_MINOR != 1
#error "the address work-around in stack.cpp is written for lwIP 2.1; check it against this version"
#endif
#if NO_SYS || !LWIP_TCPIP_CORE_LOCKING
#error "the engine needs lwIP with its own thread and core locking"
#endif
#if !LWIP_IPV4 || !LWIP_IPV6 || !LWIP_TCP || LWIP_SINGLE_NETIF
#error "the engine needs lwIP with IPv4, IPv6, TCP and several interfaces"
#endif
#if TCP_LISTEN_BACKLOG
#error "the connection cap assumes no listen backlog"
#endif

namespace vorn::helper::engine::stack {
namespace {

struct netif gInterface;
bool gAttached = false;
OutputFn gOutput = nullptr;
void *gOutputContext = nullptr;
std::array<struct tcp_pcb *, 65536> gListeners{};
size_t gListenerCount = 0;

err_t outputIp4(struct netif *, struct pbuf *p, const ip4_addr_t *)
{
    if (gOutput)
        gOutput(gOutputContext, p);
    return ERR_OK;
}

err_t outputIp6(struct netif *, struct pbuf *p, const ip6_addr_t *)
{
    if (gOutput)
        gOutput(gOutputContext, p);
    return ERR_OK;
}

err_t initInterface(struct netif *netif)
{
    netif->name[0] = 't';
    netif->name[1] = 'u';
    netif->output = outputIp4;
    netif->output_ip6 = outputIp6;
    return ERR_OK;
}

void acceptDestination(const IpAddress &destination)
{
    if (destination.family == 4) {
        ip4_addr_t address;
        std::memcpy(&address.addr, destination.bytes.data(), 4);
        ip_addr_copy_from_ip4(gInterface.ip_addr, address);
    } else {
        ip6_addr_t address{};
        std::memcpy(address.addr, destination.bytes.data(), 16);
        ip6_addr_assign_zone(&address, IP6_UNICAST, &gInterface);
        ip_addr_copy_from_ip6(gInterface.ip6_addr[0], address);
        gInterface.ip6_addr_state[0] = IP6_ADDR_PREFERRED;
    }
}

void ensureListener(uint16_t port, tcp_accept_fn accept, void *arg)
{
    if (gListeners[port])
        return;
    struct tcp_pcb *pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb)
        return;
    ip_set_option(pcb, SOF_REUSEADDR);
    if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
        tcp_abort(pcb);
        return;
    }
    struct tcp_pcb *listener = tcp_listen(pcb);
    if (!listener) {
        tcp_abort(pcb);
        return;
    }
    tcp_arg(listener, arg);
    tcp_accept(listener, accept);
    gListeners[port] = listener;
    ++gListenerCount;
}

} // namespace

void initialise()
{
    struct Started {
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
    };
    static std::once_flag once;
    std::call_once(once, [] {
        static Started started;
        tcpip_init(
            [](void *arg) {
                auto *state = static_cast<Started *>(arg);
                std::lock_guard lock(state->mutex);
                state->done = true;
                state->condition.notify_all();
            },
            &started);
        std::unique_lock lock(started.mutex);
        started.condition.wait(lock, [] { return started.done; });
    });
}

void attach(uint16_t mtu, OutputFn output, void *context)
{
    gOutput = output;
    gOutputContext = context;
    std::memset(&gInterface, 0, sizeof gInterface);
    // Any address but 0.0.0.0 lets the stack route its output to the interface
    // before the first packet sets the field.
    ip4_addr_t address, netmask, gateway;
    IP4_ADDR(&address, 198, 18, 0, 1);
    IP4_ADDR(&netmask, 255, 255, 255, 255);
    ip4_addr_set_zero(&gateway);
    netif_add(&gInterface, &address, &netmask, &gateway, nullptr, initInterface, ip_input);
    gInterface.mtu = mtu;
#if LWIP_ND6_ALLOW_RA_UPDATES
    gInterface.mtu6 = mtu;
#endif
    netif_set_default(&gInterface);
    netif_set_up(&gInterface);
    netif_set_link_up(&gInterface);
#if LWIP_IPV6_SEND_ROUTER_SOLICIT
    gInterface.rs_count = 0; // no router solicitations into the device
#endif
    gAttached = true;
}

void detach()
{
    if (!gAttached)
        return;
    for (auto &listener : gListeners) {
        if (listener) {
            tcp_arg(listener, nullptr);
            tcp_accept(listener, nullptr);
            tcp_close(listener);
            listener = nullptr;
        }
    }
    gListenerCount = 0;
    while (tcp_active_pcbs)
        tcp_abort(tcp_active_pcbs);
    while (tcp_tw_pcbs)
        tcp_abort(tcp_tw_pcbs);
    netif_set_down(&gInterface);
    netif_remove(&gInterface);
    gOutput = nullptr;
    gOutputContext = nullptr;
    gAttached = false;
}

void input(const ParsedPacket &packet, std::span<const uint8_t> data, tcp_accept_fn accept, void *acceptArg)
{
    if (!gAttached || packet.length > 0xffff)
        return;
    if (!packet.fragment && packet.isSyn())
        ensureListener(packet.destinationPort, accept, acceptArg);
    acceptDestination(packet.destination);
    struct pbuf *p = pbuf_alloc(PBUF_RAW, uint16_t(packet.length), PBUF_RAM);
    if (!p)
        return;
    pbuf_take(p, data.data(), uint16_t(packet.length));
    if (gInterface.input(p, &gInterface) != ERR_OK)
        pbuf_free(p);
}

size_t activeConnections()
{
    size_t count = 0;
    for (struct tcp_pcb *pcb = tcp_active_pcbs; pcb; pcb = pcb->next)
        ++count;
    return count;
}

size_t listenerCount() { return gListenerCount; }

} // namespace vorn::helper::engine::stack
