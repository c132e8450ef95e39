/*
 * Runs the proxy calls that arrive on the main thread on one of two queues and carries the answers
 * back to the main queue. A call is looked up by its method name, its arguments are checked or
 * read on the spot, and its work then goes through enqueue. Changes and the activity test line up
 * on the handler's own queue, the two clean-ups on the manager's. One process-wide registration
 * holds the channel and the handler, and queued work shares ownership of the handler until it has
 * answered.
 */
#include "macos/Runner/system_proxy_channel.h"

#include "macos/Runner/channel_registration.h"
#include "macos/Runner/system_proxy_manager.h"
#include "platform/channels/method_channel.h"
#include "platform/dispatch/main_queue.h"

#include <map>

namespace vorn::host {
namespace {

using platform::EncodableValue;
using platform::MethodCall;
using platform::MethodResponse;
using platform::PlatformError;

constexpr int64_t kMaxPort = 65535;

MethodResponse failure(const std::string &code, const std::string &message)
{
    return MethodResponse::ofError(PlatformError(code, message));
}

// Runs a change of the manager and answers null, or its failure's description under the code.
MethodResponse changeAnswer(const char *code, const std::function<void()> &change)
{
    // A failure is turned into an answer here, so the caller sees "enable_failed" or
    // "disable_failed" rather than the general "failed" of enqueue.
    try {
        change();
        return MethodResponse::ofValue();
    } catch (const std::exception &error) {
        return failure(code, error.what());
    }
}

ChannelRegistration<SystemProxyHandler> &registration()
{
    // Built on first use; should several threads come at once, the language lets one build it
    // while the others wait.
    static ChannelRegistration<SystemProxyHandler> registration;
    return registration;
}

} // namespace

SystemProxyHandler::SystemProxyHandler() : queue(std::make_unique<platform::DispatchQueue>(kSystemProxyQueueLabel)) {}

SystemProxyHandler::~SystemProxyHandler()
{
    queue.reset();
}

// An empty task at the end of a serial queue returns only when the tasks before it have run. The
// work is then done, but its answers may still wait on the main queue, where enqueue posts them.
void SystemProxyHandler::drainQueues()
{
    queue->sync([] {});
    SystemProxyManager::cleanupQueue().sync([] {});
}

// Writes host and port only on success; on false both keep what the caller put in. Port 65535
// passes, while 0 and 65536 are refused.
bool SystemProxyHandler::validEnableArguments(const MethodCall &call, std::string &host, int64_t &port)
{
    if (!call.argumentMap())
        return false;
    const auto *hostValue = call.argument("host");
    const auto *portValue = call.argument("port");
    const auto *text = hostValue ? hostValue->asString() : nullptr;
    const auto number = portValue ? portValue->asInteger() : std::nullopt;
    // A port above the last one is as invalid as 0: the tool would refuse it
    // only after some services had been changed.
    if (!text || text->empty() || !number || *number <= 0 || *number > kMaxPort)
        return false;
    host = *text;
    port = *number;
    return true;
}

// No range check here, unlike "enable": a port of 0 or 70000 is passed on and simply compared.
// Without an integer "port" the marker file is read, on the calling thread and before anything is
// queued.
int64_t SystemProxyHandler::activeTestPort(const MethodCall &call)
{
    if (call.argumentMap())
        if (const auto *value = call.argument("port"))
            if (const auto port = value->asInteger())
                return *port;
    return SystemProxyManager::readConfiguredProxyPort();
}

// The table is built once and its entries capture nothing, so the handler is passed in with each
// call. An unknown method is answered at once as not implemented.
void SystemProxyHandler::handle(const MethodCall &call, SystemProxyResult result)
{
    using H = SystemProxyHandler;
    static const std::map<std::string, std::function<void(H &, const MethodCall &, SystemProxyResult)>, std::less<>>
        table = {
            {"enable",
             [](H &h, const MethodCall &c, SystemProxyResult r) {
                 std::string host;
                 int64_t port = 0;
                 if (!validEnableArguments(c, host, port))
                     return r(failure("invalid_arguments", kInvalidHostAndPortMessage));
                 // Host and port are captured by value because these locals are gone by the time
                 // the queue runs the work.
                 h.enqueue(*h.queue, std::move(r), [host, port] {
                     return changeAnswer("enable_failed", [&] { SystemProxyManager::shared().enable(host, port); });
                 });
             }},
            {"disable",
             [](H &h, const MethodCall &, SystemProxyResult r) {
                 h.enqueue(*h.queue, std::move(r), [] {
                     return changeAnswer("disable_failed", [] { SystemProxyManager::shared().disable(); });
                 });
             }},
            {"isActive",
             [](H &h, const MethodCall &c, SystemProxyResult r) {
                 const auto port = activeTestPort(c);
                 h.enqueue(*h.queue, std::move(r), [port] {
                     return MethodResponse::ofValue(
                         EncodableValue(SystemProxyManager::shared().isOurProxyActive(port)));
                 });
             }},
            {"restoreIfNeeded",
             [](H &h, const MethodCall &, SystemProxyResult r) {
                 // Shares the serial queue of the launch clean-up, so the two never overlap. The
                 // manager logs its failures instead of throwing them, so null does not prove that
                 // the proxy was switched off.
                 h.enqueue(SystemProxyManager::cleanupQueue(), std::move(r), [] {
                     SystemProxyManager::shared().restoreIfNeeded();
                     return MethodResponse::ofValue();
                 });
             }},
            {"clearOnLaunch",
             [](H &h, const MethodCall &, SystemProxyResult r) {
                 // Null is also the answer when the manager skips the clean-up because of another
                 // instance.
                 h.enqueue(SystemProxyManager::cleanupQueue(), std::move(r), [] {
                     SystemProxyManager::shared().clearOnLaunch();
                     return MethodResponse::ofValue();
                 });
             }},
        };
    const auto it = table.find(call.method);
    if (it == table.end())
        return result(MethodResponse::ofNotImplemented());
    it->second(*this, call, std::move(result));
}

// The parameter hides the member of the same name, so clean-up work really goes to the manager's
// queue. The handler must be owned by a shared_ptr, or shared_from_this throws.
void SystemProxyHandler::enqueue(platform::Executor &queue, SystemProxyResult result,
                                 std::function<MethodResponse()> work)
{
    // The handler lives to the end of the process; the work holds it so that a
    // test's reset waits for nothing that has gone.
    auto self = shared_from_this();
    queue.async([self = std::move(self), result = std::move(result), work = std::move(work)]() mutable {
        MethodResponse response = MethodResponse::ofValue();
        try {
            response = work();
        } catch (const std::exception &error) {
            // Reached by work that does not catch its own failures, such as the activity test;
            // without it the caller would get no answer.
            response = failure("failed", error.what());
        }
        // The handler is let go on the main thread, never on its own queue.
        platform::mainQueue().async(
            [self = std::move(self), result = std::move(result), response = std::move(response)] { result(response); });
    });
}

std::shared_ptr<SystemProxyHandler> SystemProxyChannel::handler()
{
    return registration().handler();
}

void SystemProxyChannel::registerWith(platform::BinaryMessenger &messenger)
{
    registration().registerWith(messenger, kSystemProxyChannelName);
}

platform::MethodChannel *SystemProxyChannel::channel()
{
    return registration().channel();
}

void SystemProxyChannel::resetForTesting()
{
    // The local pointer keeps the handler, and with it its queue, alive until the drain has
    // finished.
    if (const auto handler = registration().reset())
        handler->drainQueues();
}

} // namespace vorn::host
