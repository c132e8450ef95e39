// The messenger that carries channel messages as bytes between the UI code and
// the host, both in this process. A ChannelEngine joins two messengers: what the
// UI side sends on a channel reaches the handler that the host side set for that
// channel, and the other way round. Delivery is always later, on the main queue:
// a handler never runs inside send(), and a reply callback never runs inside the
// reply; a reply may be given from any thread. An empty reply means "not
// implemented", which is also the answer when no handler is set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn::platform {

using BinaryMessage = std::vector<uint8_t>;
// Answers a message once; later calls are ignored. Callable from any thread.
using BinaryReply = std::function<void(BinaryMessage reply)>;
using BinaryMessageHandler = std::function<void(BinaryMessage message, BinaryReply reply)>;

class BinaryMessenger {
public:
    virtual ~BinaryMessenger() = default;
    // `onReply` (optional) gets the answer on the main queue.
    virtual void send(const std::string &channel, BinaryMessage message, BinaryReply onReply = nullptr) = 0;
    // Replaces the channel's handler; nullptr removes it.
    virtual void setMessageHandler(const std::string &channel, BinaryMessageHandler handler) = 0;
};

class ChannelEngine {
public:
    ChannelEngine();
    ~ChannelEngine();
    ChannelEngine(const ChannelEngine &) = delete;
    ChannelEngine &operator=(const ChannelEngine &) = delete;

    // The host program's end (the handlers of "vornapp/core"...).
    BinaryMessenger &host();
    // The UI code's end.
    BinaryMessenger &ui();
    // Removes every handler of both ends. For tests.
    void reset();

private:
    struct Side;
    std::shared_ptr<Side> _host;
    std::shared_ptr<Side> _ui;
};

// The process-wide engine and its two ends (never destroyed).
ChannelEngine &channelEngine();
BinaryMessenger &hostMessenger();
BinaryMessenger &uiMessenger();

} // namespace vorn::platform
