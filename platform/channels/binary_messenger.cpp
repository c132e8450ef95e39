/*
 * Carries each message in two hops over the main queue. send() queues a delivery that looks up the
 * handler on the opposite side and runs it, and the handler's answer is queued again before the
 * sender's callback sees it. An engine owns two Side objects that point at each other, so a
 * handler set through host() serves what is sent through ui(), and the reverse.
 */
#include "platform/channels/binary_messenger.h"

#include "platform/debug_log.h"
#include "platform/dispatch/main_queue.h"

#include <atomic>
#include <map>
#include <mutex>

namespace vorn::platform {

struct ChannelEngine::Side final : BinaryMessenger {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<BinaryMessageHandler>> handlers;
    // Weak because each side refers to the other: two strong pointers would keep both alive for
    // good. It is set once, in the engine's constructor, so send() reads it without the mutex.
    std::weak_ptr<Side> peer;

    // Hands out shared ownership, so the mutex is free while the handler runs. A handler may
    // therefore replace or remove itself, and the function it is running in stays alive until it
    // returns.
    std::shared_ptr<BinaryMessageHandler> handlerFor(const std::string &channel)
    {
        std::lock_guard lock(mutex);
        const auto found = handlers.find(channel);
        return found == handlers.end() ? nullptr : found->second;
    }

    void setMessageHandler(const std::string &channel, BinaryMessageHandler handler) override
    {
        std::lock_guard lock(mutex);
        if (handler)
            handlers[channel] = std::make_shared<BinaryMessageHandler>(std::move(handler));
        else
            handlers.erase(channel);
    }

    void send(const std::string &channel, BinaryMessage message, BinaryReply onReply) override
    {
        mainQueue().async([receiver = peer, channel, message = std::move(message),
                           onReply = std::move(onReply)]() mutable {
            // Copies of the reply function share this one flag, so whichever copy is called first
            // wins, on any thread.
            auto answered = std::make_shared<std::atomic<bool>>(false);
            BinaryReply reply = [answered, channel, onReply](BinaryMessage answer) {
                if (answered->exchange(true)) {
                    debugLog("[channels] second answer on " + channel + " ignored");
                    return;
                }
                if (onReply)
                    mainQueue().async([onReply, answer = std::move(answer)]() mutable { onReply(std::move(answer)); });
            };
            // The lookup happens at delivery, not in send(), so a handler set after the send but
            // before the queue gets here still receives the message. If the engine is gone by
            // then, lock() gives null and the sender gets the empty answer.
            const auto side = receiver.lock();
            const auto handler = side ? side->handlerFor(channel) : nullptr;
            if (!handler) {
                reply({});
                return;
            }
            try {
                (*handler)(std::move(message), reply);
            } catch (const std::exception &error) {
                debugLog("[channels] handler of " + channel + " threw: " + error.what());
            } catch (...) {
                debugLog("[channels] handler of " + channel + " threw an unknown exception");
            }
        });
    }

    void clear()
    {
        std::lock_guard lock(mutex);
        handlers.clear();
    }
};

ChannelEngine::ChannelEngine() : _host(std::make_shared<Side>()), _ui(std::make_shared<Side>())
{
    _host->peer = _ui;
    _ui->peer = _host;
}

ChannelEngine::~ChannelEngine() = default;

BinaryMessenger &ChannelEngine::host()
{
    return *_host;
}

BinaryMessenger &ChannelEngine::ui()
{
    return *_ui;
}

void ChannelEngine::reset()
{
    _host->clear();
    _ui->clear();
}

ChannelEngine &channelEngine()
{
    static ChannelEngine *engine = new ChannelEngine;
    return *engine;
}

BinaryMessenger &hostMessenger()
{
    return channelEngine().host();
}

BinaryMessenger &uiMessenger()
{
    return channelEngine().ui();
}

} // namespace vorn::platform
