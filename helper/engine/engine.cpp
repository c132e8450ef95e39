// The TUN-to-SOCKS5 forwarding engine.
namespace vorn::helper::engine {
int engineAnchor = 0;
} // namespace vorn::helper::engine
