// The process-wide registration of one host channel that a handler object
// serves: the channel and the process's one handler, created on first use,
// behind one lock, and the reset of tests. Each channel keeps one instance.
#pragma once

#include "platform/channels/method_channel.h"

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace vorn::host {

template <typename Handler> class ChannelRegistration {
public:
    // Creates the channel with the standard method codec on the messenger and
    // passes every call to handler(): with the call's MethodResult where the
    // handler takes one, else with a callback that answers it.
    void registerWith(platform::BinaryMessenger &messenger, const std::string &name)
    {
        auto channel = std::make_unique<platform::MethodChannel>(name, messenger);
        channel->setMethodCallHandler([this](const platform::MethodCall &call, platform::MethodResult result) {
            if constexpr (std::is_invocable_v<decltype(&Handler::handle), Handler &, const platform::MethodCall &,
                                              platform::MethodResult>)
                handler()->handle(call, std::move(result));
            else
                handler()->handle(call,
                                  [result](const platform::MethodResponse &response) { result.answer(response); });
        });
        std::lock_guard lock(_mutex);
        _channel = std::move(channel);
    }

    std::shared_ptr<Handler> handler()
    {
        std::lock_guard lock(_mutex);
        if (!_handler)
            _handler = std::make_shared<Handler>();
        return _handler;
    }

    // The registered channel, or nullptr before registration.
    platform::MethodChannel *channel()
    {
        std::lock_guard lock(_mutex);
        return _channel.get();
    }

    // Puts the replacement in the handler's place and answers the handler that
    // was there, for the caller to drain outside the lock. Without a replacement
    // the channel goes too. For tests.
    std::shared_ptr<Handler> reset(std::shared_ptr<Handler> replacement = nullptr)
    {
        std::lock_guard lock(_mutex);
        if (!replacement) {
            if (_channel)
                _channel->setMethodCallHandler(nullptr);
            _channel.reset();
        }
        return std::exchange(_handler, std::move(replacement));
    }

private:
    std::mutex _mutex;
    std::unique_ptr<platform::MethodChannel> _channel;
    std::shared_ptr<Handler> _handler;
};

} // namespace vorn::host
