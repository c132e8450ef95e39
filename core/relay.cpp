/*
 * Each pump alternates one read with one complete write, so a slow receiver holds back the sender
 * and the buffer is free again before the next read.
 */
#include "core/relay.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <vector>

namespace vorn::core {

Task<void> pump(tcp::socket &from, tcp::socket &to)
{
    std::vector<char> buffer(kRelayBufferBytes);
    for (;;) {
        auto [readError, bytes] =
            co_await from.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
        if (readError == asio::error::eof) {
            asio::error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        // End of stream returned normally above; throwing here is what makes the && in relayBoth
        // cancel the opposite pump.
        if (readError)
            throw asio::system_error(readError);
        co_await asio::async_write(to, asio::buffer(buffer.data(), bytes), asio::use_awaitable);
    }
}

Task<void> relayBoth(tcp::socket &a, tcp::socket &b)
{
    using namespace asio::experimental::awaitable_operators;
    co_await (pump(a, b) && pump(b, a));
}

} // namespace vorn::core
