/*
 * Turns named method calls into calls on a loaded core library and sends the core's text answers
 * back. handle looks the name up in a table and turns a known method other than "startup" away
 * until the core is loaded and started; the method's own function then checks the arguments and
 * gives the core call to enqueue. "startup" has its own route, since it is the step that loads the
 * library, makes the data directory, starts the core and begins network monitoring. published()
 * reads the two pieces of state the start check depends on. Changes reported by the network feed
 * join the same queue, so they do not overlap a channel call into the core.
 */
#include "macos/Runner/core_request_channel.h"

#include "macos/Runner/channel_registration.h"
#include "platform/bundle.h"
#include "platform/channels/method_channel.h"
#include "platform/debug_log.h"
#include "platform/dispatch/main_queue.h"
#include "platform/system_version.h"
#include "platform/timings.h"
#include "platform/user_folders.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace vorn::host {
namespace {

using platform::EncodableValue;
using platform::MethodCall;
using platform::MethodResponse;
using platform::PlatformError;

constexpr const char *kCoreFolderName = "Core";
// The marker is an empty file: its presence carries the meaning, nothing is written into it.
constexpr const char *kSessionMarkerName = "connected";
constexpr const char *kDefaultAppName = "沃恩加速器";
constexpr const char *kMarkerLogPrefix = "[CoreRequest] failed to sync vpn session marker: ";

// Messages of the channel's failures.
constexpr const char *kNotStartedPrefix = "请先完成 CoreRequest.startup 后再";
constexpr const char *kTokenRequired = "token 不能为空";
constexpr const char *kPathRequired = "path 不能为空";
constexpr const char *kTagAndModeRequired = "tag 和 mode 不能为空";
constexpr const char *kTagRequired = "tag 不能为空";
constexpr const char *kJsonRequired = "json 不能为空";
constexpr const char *kAllowRequired = "allow 不能为空";
constexpr const char *kRoutingRulesUnsupported = "当前 Core 版本不支持自定义路由规则，请更新客户端";
constexpr const char *kAllowLanUnsupported = "当前 Core 版本不支持允许局域网访问，请更新客户端";
constexpr const char *kNetworkChangeUnsupported = "当前 Core 版本不支持网络变化通知，请更新客户端";
constexpr const char *kLoadFailedPrefix = "加载 core.dylib 失败：";
constexpr const char *kCreateDirectoryFailed = "创建 Core 应用目录失败";
constexpr const char *kNoUserFolder =
    "no folder of this user for the core's data: HOME is unset and there is no private runtime folder";
// Used by "getForceAppData" only; "getAppData" with force set passes an empty answer on as a
// value.
constexpr const char *kAppDataTimeout = "获取应用数据超时，请稍后再试";

MethodResponse failure(const std::string &code, const std::string &message)
{
    return MethodResponse::ofError(PlatformError(code, message));
}

MethodResponse invalidArguments(const char *message)
{
    return failure("invalid_arguments", message);
}

// Whatever text the core returns becomes a success response, so an error the core reports inside
// its text reaches the caller as a value, not as a PlatformError.
MethodResponse text(std::string value)
{
    return MethodResponse::ofValue(EncodableValue(std::move(value)));
}

// A member that is a string; any other value counts as absent.
std::optional<std::string> textArgument(const MethodCall &call, std::string_view key)
{
    if (const auto *value = call.argument(key))
        if (const auto *s = value->asString())
            return *s;
    return std::nullopt;
}

// An empty string counts as missing, so callers need one check for both. Token, tag and mode are
// read this way; path and json use textArgument, so an empty one still goes to the core.
std::optional<std::string> nonEmptyText(const MethodCall &call, std::string_view key)
{
    auto value = textArgument(call, key);
    if (value && value->empty())
        return std::nullopt;
    return value;
}

// A missing member and one that is not a boolean both read as false; the caller cannot tell them
// from an explicit false.
bool boolArgument(const MethodCall &call, std::string_view key)
{
    if (const auto *value = call.argument(key))
        return value->asBool().value_or(false);
    return false;
}

// Standard base64 with padding. Three bytes make a 24-bit number that is cut into four 6-bit
// indexes; one or two bytes left over are padded with "=". Example: "M" is 77, so n is 77 << 16,
// the indexes are 19 and 16, and the result is "TQ==".
std::string base64(const std::string &bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The length is rounded up to whole groups of four: 4 input bytes give (4 + 2) / 3 * 4 = 8
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // The bound is written as i + 2 < size because size - 2 would wrap round for inputs shorter
    // than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to uint8_t matter: a plain char may be signed, and a byte of 0x80 or more
        // would then spread ones over the higher bits of n.
        const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (i + 1 == bytes.size()) {
        const uint32_t n = uint8_t(bytes[i]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

} // namespace

// Fills in the environment functions the caller left empty, so the rest of the class can call them
// without a check. The feed is not made here: it needs weak_from_this(), which yields nothing
// until a shared_ptr owns the handler.
CoreRequestHandler::CoreRequestHandler(CoreRequestEnvironment environment)
    : _environment(std::move(environment)), queue(std::make_unique<platform::DispatchQueue>(kCoreRequestQueueLabel))
{
    if (!_environment.appDirectory)
        _environment.appDirectory = defaultAppDirectory;
    if (!_environment.deviceInfo)
        _environment.deviceInfo = defaultDeviceInfo;
    if (!_environment.network.runOnMainAfter)
        _environment.network.runOnMainAfter = [](std::chrono::milliseconds delay, std::function<void()> work) {
            platform::mainQueue().asyncAfter(delay, std::move(work));
        };
}

CoreRequestHandler::~CoreRequestHandler()
{
    // Queued work reaches the handler weakly, so from here on it does nothing.
    // The monitor's thread reports into the feed: stop it first, then the queue.
    _feed.reset();
    queue.reset();
}

NetworkChangeFeed &CoreRequestHandler::feed()
{
    // The feed is asked for from the request queue (startup, connect) and through the public
    // networkFeed(), so its creation is locked to make exactly one.
    std::lock_guard lock(_feedMutex);
    if (!_feed) {
        // The handler owns the feed, so a strong reference in the feed's callback would form a
        // cycle and neither would be released.
        std::weak_ptr<CoreRequestHandler> weak = weak_from_this();
        _feed = std::make_shared<NetworkChangeFeed>(
            _environment.network,
            [weak](const std::optional<std::string> &name) {
                if (auto self = weak.lock())
                    self->notifyCoreNetworkChange(name);
            },
            platform::timings<CoreRequestTimings>().networkChangeDebounce);
    }
    // The reference stays valid as long as the handler does, because _feed is reset nowhere but in
    // the destructor.
    return *_feed;
}

// Copies both members under one lock, so a reader sees a matching pair, and the copied shared_ptr
// keeps the library alive after the lock is gone. A library with started still false is a normal
// state: loading worked but a later startup step failed or has not finished.
CoreRequestHandler::Published CoreRequestHandler::published() const
{
    std::lock_guard lock(_publishMutex);
    return {library, started};
}

bool CoreRequestHandler::isStarted() const
{
    return published().started;
}

std::shared_ptr<const CoreLibrary> CoreRequestHandler::loadedLibrary() const
{
    return published().library;
}

// The queue is serial, so an empty block run with sync returns after all earlier work. It must not
// be called from work on that queue, which would wait for itself. Answers already posted to the
// main queue may still be undelivered when it returns.
void CoreRequestHandler::drainQueue()
{
    queue->sync([] {});
}

void CoreRequestHandler::handle(const MethodCall &call, CoreResult result)
{
    using H = CoreRequestHandler;
    struct Entry {
        const char *action; // completes the not-started message; null for "startup"
        std::function<void(H &, const MethodCall &, CoreResult)> run;
    };
    // Built once and shared by all handlers, so the entries take the handler as a parameter; a
    // captured this would tie the table to the first one. A new method needs an entry here, with
    // an action text unless it may run before startup.
    static const std::map<std::string, Entry, std::less<>> table = {
        {"startup", {nullptr, [](H &h, const MethodCall &, CoreResult r) { h.handleStartup(std::move(r)); }}},
        {"setAccessToken",
         {"设置登录凭证", [](H &h, const MethodCall &c, CoreResult r) { h.handleSetAccessToken(c, std::move(r)); }}},
        {"getAppData",
         {"获取应用数据", [](H &h, const MethodCall &c, CoreResult r) { h.handleGetAppData(c, std::move(r)); }}},
        {"getForceAppData",
         {"获取应用数据", [](H &h, const MethodCall &, CoreResult r) { h.handleForceGetAppData(std::move(r)); }}},
        {"request", {"发起请求", [](H &h, const MethodCall &c, CoreResult r) { h.handleRequest(c, std::move(r)); }}},
        {"connect", {"连接", [](H &h, const MethodCall &c, CoreResult r) { h.handleConnect(c, std::move(r)); }}},
        {"setTagAndMode",
         {"切换节点", [](H &h, const MethodCall &c, CoreResult r) { h.handleSetTagAndMode(c, std::move(r)); }}},
        {"stop", {"断开连接", [](H &h, const MethodCall &, CoreResult r) { h.handleStop(std::move(r)); }}},
        {"getState", {"获取连接状态", [](H &h, const MethodCall &, CoreResult r) { h.handleGetState(std::move(r)); }}},
        {"probeServerLatency",
         {"测试节点延迟",
          [](H &h, const MethodCall &c, CoreResult r) { h.handleProbeServerLatency(c, std::move(r)); }}},
        {"setDirectDomains",
         {"应用自定义规则",
          [](H &h, const MethodCall &c, CoreResult r) {
              h.handleSetRoutingList(c, std::move(r), &CoreLibrary::setDirectDomains);
          }}},
        {"setProxyDomains",
         {"应用自定义规则",
          [](H &h, const MethodCall &c, CoreResult r) {
              h.handleSetRoutingList(c, std::move(r), &CoreLibrary::setProxyDomains);
          }}},
        {"setDirectIPs",
         {"应用自定义规则", [](H &h, const MethodCall &c,
                               CoreResult r) { h.handleSetRoutingList(c, std::move(r), &CoreLibrary::setDirectIPs); }}},
        {"setProxyIPs",
         {"应用自定义规则", [](H &h, const MethodCall &c,
                               CoreResult r) { h.handleSetRoutingList(c, std::move(r), &CoreLibrary::setProxyIPs); }}},
        {"setAllowLAN",
         {"设置允许局域网访问", [](H &h, const MethodCall &c, CoreResult r) { h.handleSetAllowLAN(c, std::move(r)); }}},
        {"onNetworkChange",
         {"处理网络变化", [](H &h, const MethodCall &c, CoreResult r) { h.handleOnNetworkChange(c, std::move(r)); }}},
    };

    const auto it = table.find(call.method);
    // Checked before the start state, so an unknown name gives "not implemented" even when the
    // core has not been started.
    if (it == table.end()) {
        result(MethodResponse::ofNotImplemented());
        return;
    }
    // This is the one start check. The functions behind the table rely on it and use
    // published().library without testing for null, so they must not be reached by another route
    // before startup.
    if (it->second.action != nullptr) {
        const auto state = published();
        if (!state.library || !state.started) {
            result(failure("not_started", std::string(kNotStartedPrefix) + it->second.action));
            return;
        }
    }
    // Failed argument and support checks call result right here, before handle returns; the
    // answers of queued work come later from the main queue.
    it->second.run(*this, call, std::move(result));
}

// The common path for each core call except those of startup and the network feed. Work receives
// the library as a parameter and returns the finished response. It runs on the request queue, so a
// slow core call delays the ones behind it but not the main thread.
void CoreRequestHandler::enqueue(CoreResult result, std::function<MethodResponse(const CoreLibrary &)> work)
{
    // The start check has passed, so the library is there; the work keeps its own reference.
    auto core = published().library;
    std::weak_ptr<CoreRequestHandler> weak = weak_from_this();
    queue->async([weak, core, result = std::move(result), work = std::move(work)] {
        // Holding self while the work runs is what makes the plain this captured by several
        // handlers valid. If the handler is already gone, neither the work nor the result is
        // called.
        auto self = weak.lock();
        if (!self)
            return;
        auto response = work(*core);
        // The handler is let go on the main thread, never on its own queue.
        platform::mainQueue().async(
            [self = std::move(self), result, response = std::move(response)] { result(response); });
    });
}

// ---- the sixteen methods -------------------------------------------------

void CoreRequestHandler::handleStartup(CoreResult result)
{
    // Does not go through enqueue, which needs a loaded library. startupWork posts its own
    // answers.
    std::weak_ptr<CoreRequestHandler> weak = weak_from_this();
    queue->async([weak, result = std::move(result)] {
        if (auto self = weak.lock())
            self->startupWork(result);
    });
}

void CoreRequestHandler::handleSetAccessToken(const MethodCall &call, CoreResult result)
{
    auto token = nonEmptyText(call, "token");
    if (!token)
        return result(invalidArguments(kTokenRequired));
    // call is only a reference and the work runs later, so the work gets its own copy of the
    // value. The other handlers do the same.
    enqueue(std::move(result), [token = *token](const CoreLibrary &core) {
        CoreArgument argument(token);
        return text(takeCoreString(core, core.setAccessToken(argument.get())));
    });
}

// Both variants hand back the core's text as it is. With force the request queue can be held for
// the whole length of the forced fetch.
void CoreRequestHandler::handleGetAppData(const MethodCall &call, CoreResult result)
{
    const bool force = boolArgument(call, "force");
    enqueue(std::move(result), [this, force](const CoreLibrary &core) {
        if (force)
            return text(fetchForceAppDataWithTimeout(core));
        return text(takeCoreString(core, core.getAppData()));
    });
}

void CoreRequestHandler::handleForceGetAppData(CoreResult result)
{
    enqueue(std::move(result), [this](const CoreLibrary &core) {
        auto answer = fetchForceAppDataWithTimeout(core);
        // Empty means that the forced call returned nothing and no usable cached data turned up in
        // time. A non-empty text that is not recognised as app data still goes back as a value.
        if (answer.empty())
            return failure("app_data_timeout", kAppDataTimeout);
        return text(std::move(answer));
    });
}

void CoreRequestHandler::handleRequest(const MethodCall &call, CoreResult result)
{
    auto path = textArgument(call, "path");
    if (!path)
        return result(invalidArguments(kPathRequired));
    // An absent method means "GET". An absent body stays absent and is not turned into an empty
    // string, so the two remain distinct when CoreArgument is built.
    auto method = textArgument(call, "method").value_or("GET");
    auto body = textArgument(call, "body");
    enqueue(std::move(result), [path = *path, method, body](const CoreLibrary &core) {
        CoreArgument methodArgument(method), pathArgument(path);
        CoreArgument bodyArgument(body ? std::optional<std::string_view>(*body) : std::nullopt);
        return text(takeCoreString(core, core.request(methodArgument.get(), pathArgument.get(), bodyArgument.get())));
    });
}

void CoreRequestHandler::handleConnect(const MethodCall &call, CoreResult result)
{
    auto tag = nonEmptyText(call, "tag");
    auto mode = nonEmptyText(call, "mode");
    if (!tag || !mode)
        return result(invalidArguments(kTagAndModeRequired));
    const int32_t port = resolveProxyPort(call.arguments);
    enqueue(std::move(result), [this, tag = *tag, mode = *mode, port](const CoreLibrary &core) {
        CoreArgument tagArgument(tag), modeArgument(mode);
        auto answer = takeCoreString(core, core.connect(tagArgument.get(), modeArgument.get(), port));
        // Done on the request queue once the core's connect has returned, whatever its answer
        // says. The marker is not touched here: it follows what "getState" reports later.
        notifyCoreNetworkChangeAfterConnect();
        return text(std::move(answer));
    });
}

// Sharing the connect path means the same checks and the same port rule: a switch that names no
// port connects with 7897, even if the earlier connect used another.
void CoreRequestHandler::handleSetTagAndMode(const MethodCall &call, CoreResult result)
{
    // A node or mode switch is a connect: the core's SetTagAndMode is never called.
    handleConnect(call, std::move(result));
}

void CoreRequestHandler::handleStop(CoreResult result)
{
    enqueue(std::move(result), [this](const CoreLibrary &core) {
        // The marker goes first, so it is cleared whatever the core answers to stop. A later
        // "getState" creates it again if the core still reports a connection.
        setVpnSessionMarker(false);
        return text(takeCoreString(core, core.stop()));
    });
}

// The one route that can create the marker; startup and stop only remove it. The core's text is
// returned unchanged.
void CoreRequestHandler::handleGetState(CoreResult result)
{
    enqueue(std::move(result), [this](const CoreLibrary &core) {
        auto answer = takeCoreString(core, core.getState());
        updateVpnSessionMarker(answer);
        return text(std::move(answer));
    });
}

void CoreRequestHandler::handleProbeServerLatency(const MethodCall &call, CoreResult result)
{
    auto tag = nonEmptyText(call, "tag");
    if (!tag)
        return result(invalidArguments(kTagRequired));
    enqueue(std::move(result), [tag = *tag](const CoreLibrary &core) {
        CoreArgument argument(tag);
        return text(takeCoreString(core, core.probeServerLatency(argument.get())));
    });
}

// Serves four methods; fn is a pointer to the CoreLibrary member that holds the function to call,
// so they differ in nothing but the table entry. The json text is passed on without being parsed
// here.
void CoreRequestHandler::handleSetRoutingList(const MethodCall &call, CoreResult result, VornSetListFn CoreLibrary::*fn)
{
    // A core may lack this function, in which case the member is null. The test comes before the
    // argument check, so such a core gives the "unsupported" failure even when json is missing
    // too.
    if (published().library.get()->*fn == nullptr)
        return result(failure("routing_rules_unsupported", kRoutingRulesUnsupported));
    auto json = textArgument(call, "json");
    if (!json)
        return result(invalidArguments(kJsonRequired));
    enqueue(std::move(result), [fn, json = *json](const CoreLibrary &core) {
        CoreArgument argument(json);
        return text(takeCoreString(core, (core.*fn)(argument.get())));
    });
}

void CoreRequestHandler::handleSetAllowLAN(const MethodCall &call, CoreResult result)
{
    if (published().library->setAllowLAN == nullptr)
        return result(failure("allow_lan_unsupported", kAllowLanUnsupported));
    if (call.argumentMap() == nullptr)
        return result(invalidArguments(kAllowRequired));
    // The core takes a number: 1 for true, 0 for anything else, including a map without a boolean
    // "allow".
    const int32_t allow = boolArgument(call, "allow") ? 1 : 0;
    enqueue(std::move(result),
            [allow](const CoreLibrary &core) { return text(takeCoreString(core, core.setAllowLAN(allow))); });
}

void CoreRequestHandler::handleOnNetworkChange(const MethodCall &call, CoreResult result)
{
    if (published().library->onNetworkChange == nullptr)
        return result(failure("network_change_unsupported", kNetworkChangeUnsupported));
    // The interface name is optional, so its absence is no failure. This call goes straight to the
    // core without passing through the feed.
    auto iface = textArgument(call, "iface");
    enqueue(std::move(result),
            [this, iface](const CoreLibrary &core) { return text(invokeOnNetworkChange(core, iface)); });
}

// ---- work on the request queue ------------------------------------------

void CoreRequestHandler::startupWork(const CoreResult &result)
{
    // Capturing result by reference is fine because this lambda is called only inside startupWork;
    // the block it posts holds a copy of result and a reference to the handler.
    auto answer = [this, &result](MethodResponse response) {
        platform::mainQueue().async(
            [self = shared_from_this(), result, response = std::move(response)] { result(response); });
    };
    // A library loaded by an earlier startup is reused, even if that startup failed at a later
    // step, so a retry goes on from the directory.
    auto core = published().library;
    if (!core) {
        try {
            // Loading happens outside the lock, so the start check on the main thread does not
            // wait for it.
            core = _environment.loadLibrary();
        } catch (const CoreLoadError &error) {
            return answer(failure("startup_failed", error.text()));
        } catch (const std::exception &error) {
            return answer(failure("startup_failed", std::string(kLoadFailedPrefix) + error.what()));
        }
        std::lock_guard lock(_publishMutex);
        library = core;
    }

    // Runs on each "startup" call, also when the core is already started, so a directory deleted
    // meanwhile is made again. One that exists is no error for create_directories.
    const auto directory = _environment.appDirectory();
    if (directory.empty())
        return answer(MethodResponse::ofError(
            PlatformError("startup_failed", kCreateDirectoryFailed, EncodableValue(std::string(kNoUserFolder)))));
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error)
        return answer(MethodResponse::ofError(
            PlatformError("startup_failed", kCreateDirectoryFailed, EncodableValue(error.message()))));

    // The core's startup runs once per handler; further "startup" calls skip this block and still
    // answer success.
    if (!published().started) {
        CoreArgument path(directory.string());
        CoreArgument description(_environment.deviceInfo());
        core->startup(path.get(), description.get());
        {
            // started is set only after the core's startup has returned, so no other method gets
            // past the start check early. The lock covers just this assignment and is released
            // before the file work and the feed start below.
            std::lock_guard lock(_publishMutex);
            started = true;
        }
        // Removes a marker left by an earlier run, since nothing has been connected through this
        // handler yet.
        setVpnSessionMarker(false);
        // Comes after started is set, because notifyCoreNetworkChange drops changes reported
        // before that.
        startNetworkMonitorIfNeeded(*core);
    }
    answer(MethodResponse::ofValue());
}

// Makes one forced request, then reads the core's cache at intervals until app data appears or
// time runs out. The wait sleeps on the request queue, so all other core calls wait behind it.
std::string CoreRequestHandler::fetchForceAppDataWithTimeout(const CoreLibrary &core)
{
    const auto &timings = platform::timings<CoreRequestTimings>();
    const auto limit = timings.forcedFetchLimit;
    const auto poll = timings.forcedFetchPoll;
    // Set before the forced call, so that call uses up part of the limit: if it takes 12 s of the
    // default 30 s, 18 s remain for polling every 200 ms, about 90 reads at most. The steady clock
    // keeps changes of the system time out of this.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string first = takeCoreString(core, core.forceGetAppData());
    // App data is the wanted result and an authorisation error is final, so both end the fetch
    // without polling.
    if (looksLikeAppData(first) || looksLikeAuthError(first))
        return first;
    if (std::chrono::steady_clock::now() >= deadline)
        return first;
    for (;;) {
        // The cache function is optional. Without it the loop only waits until the deadline and
        // then returns the first answer.
        if (core.getCachedAppData != nullptr) {
            auto cached = takeCoreString(core, core.getCachedAppData());
            // An authorisation text from the cache does not end the wait.
            if (looksLikeAppData(cached))
                return cached;
        }
        std::this_thread::sleep_for(poll);
        // Tested after the sleep, so the wait can pass the limit by up to one poll interval. The
        // result is then the forced call's own text, which may be empty.
        if (std::chrono::steady_clock::now() >= deadline)
            return first;
    }
}

// A plain search for quoted key names, not a JSON parse: case counts, and a match at any depth is
// enough. The quotes belong to the pattern, so "user_id" does not match "user".
bool CoreRequestHandler::looksLikeAppData(const std::string &text)
{
    if (text.empty())
        return false;
    static constexpr const char *keys[] = {"\"user\"",    "\"User\"",      "\"servers\"",
                                           "\"Servers\"", "\"vorn_user\"", "\"vornUser\""};
    return std::any_of(std::begin(keys), std::end(keys),
                       [&](const char *key) { return text.find(key) != std::string::npos; });
}

bool CoreRequestHandler::looksLikeAuthError(const std::string &text)
{
    if (text.empty())
        return false;
    // The patterns are in lower case, so they are sought in a lowered copy: "Status_Code":401
    // matches, while a space after the colon prevents it.
    std::string lower = text;
    // The parameter is unsigned char because tolower is undefined for negative values, which bytes
    // of UTF-8 text would give as signed char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr const char *patterns[] = {"status 401", "unauthorized", "\"status_code\":401",
                                               "\"statuscode\":401"};
    if (std::any_of(std::begin(patterns), std::end(patterns),
                    [&](const char *p) { return lower.find(p) != std::string::npos; }))
        return true;
    // Searched in the original text, since the bytewise lowering above is meant for ASCII and
    // could alter multi-byte characters under some locales.
    return text.find("请先登录") != std::string::npos || text.find("登录已过期") != std::string::npos;
}

int32_t CoreRequestHandler::resolveProxyPort(const EncodableValue &arguments)
{
    return arguments.portAt("port").value_or(kDefaultProxyPort);
}

// Called only from work on the request queue, so two updates never overlap. Failures are logged at
// most and not returned: the answer to the channel call does not depend on the marker.
void CoreRequestHandler::setVpnSessionMarker(bool connected)
{
    const auto directory = _environment.appDirectory();
    if (directory.empty())
        return;
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        platform::debugLog(kMarkerLogPrefix + error.message());
        return;
    }
    const auto marker = directory / kSessionMarkerName;
    if (connected) {
        // Never through a link; whatever is there already counts as the marker.
        const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // O_EXCL makes open fail with EEXIST when the marker is already there. That is the usual
        // case when "getState" is repeated during a connection, so it is not logged.
        if (fd >= 0)
            ::close(fd);
        else if (errno != EEXIST)
            platform::debugLog(std::string(kMarkerLogPrefix) + std::strerror(errno));
    } else {
        // A missing file is not an error for remove, so clearing twice is fine. If the marker is a
        // symbolic link, the link goes and its target stays.
        std::filesystem::remove(marker, error);
        if (error)
            platform::debugLog(kMarkerLogPrefix + error.message());
    }
}

// Text that is not a JSON object says nothing about the connection and leaves the marker alone; an
// object without "connected" counts as disconnected and removes it.
void CoreRequestHandler::updateVpnSessionMarker(const std::string &stateJSON)
{
    // The last argument turns exceptions off: invalid text yields a discarded value, tested below.
    const auto state = nlohmann::json::parse(stateJSON, nullptr, false);
    if (state.is_discarded() || !state.is_object())
        return;
    const auto it = state.find("connected");
    bool connected = false;
    if (it != state.end()) {
        // Accepts true or the number 1. So {"connected":1} sets the marker, while 2 or the string
        // "true" clears it.
        if (it->is_boolean())
            connected = it->get<bool>();
        else if (it->is_number())
            connected = it->get<double>() == 1.0;
    }
    setVpnSessionMarker(connected);
}

// ---- network-change feed --------------------------------------------------

void CoreRequestHandler::startNetworkMonitorIfNeeded(const CoreLibrary &core)
{
    // With no function to receive the changes, watching the network would serve no purpose.
    if (core.onNetworkChange == nullptr)
        return;
    feed().start();
}

void CoreRequestHandler::notifyCoreNetworkChange(const std::optional<std::string> &preferredInterface)
{
    // Copies the library under the lock, so this may be called from whichever thread the feed
    // reports on. Changes before startup are dropped, not kept for later.
    const auto state = published();
    if (!state.library || !state.started)
        return;
    std::weak_ptr<CoreRequestHandler> weak = weak_from_this();
    queue->async([weak, core = state.library, preferredInterface] {
        if (auto self = weak.lock()) {
            self->invokeOnNetworkChange(*core, preferredInterface);
            // The empty block only carries the reference to the main thread. If it is the last
            // one, the destructor runs there and not on the queue it is about to destroy.
            platform::mainQueue().async([self = std::move(self)] {});
        }
    });
}

void CoreRequestHandler::notifyCoreNetworkChangeAfterConnect()
{
    // Anything the feed then reports returns through notifyCoreNetworkChange as new queue work, so
    // it runs after the connect work now in progress.
    feed().notifyCoreNetworkChangeAfterConnect();
}

std::string CoreRequestHandler::invokeOnNetworkChange(const CoreLibrary &core,
                                                      const std::optional<std::string> &preferredInterface)
{
    // The feed's route has not tested for this function, unlike handleOnNetworkChange, so the test
    // is needed here as well.
    if (core.onNetworkChange == nullptr)
        return {};
    // An unknown interface is passed as an empty string.
    CoreArgument argument(preferredInterface.value_or(std::string()));
    return takeCoreString(core, core.onNetworkChange(argument.get()));
}

// ---- data directory and device description --------------------------------

std::filesystem::path CoreRequestHandler::defaultAppDirectory()
{
    const auto support = platform::appSupportFolder();
    if (!support.empty())
        return support / kCoreFolderName;
    // Without a home folder: the user's own runtime folder, never a shared one.
    const auto runtime = platform::userRuntimeDirectory();
    if (!runtime.empty())
        return runtime / platform::kAppSupportFolderName / kCoreFolderName;
    return {};
}

std::string CoreRequestHandler::machineArch()
{
    utsname name{};
    if (uname(&name) != 0)
        return {};
    return name.machine;
}

std::string CoreRequestHandler::defaultDeviceInfo()
{
    const auto &bundle = platform::Bundle::main();
    const auto value = [&bundle](const char *key) { return bundle.objectForInfoDictionaryKey(key); };
    std::string appName = value(platform::Bundle::kName);
    if (appName.empty())
        appName = kDefaultAppName;
    // The buffer is zeroed and gethostname is given one byte less than its size, so the name is
    // terminated even when it is cut off.
    char host[256] = {};
    std::string deviceName = gethostname(host, sizeof host - 1) == 0 ? host : "";
    if (deviceName.empty())
        deviceName = "Mac";
    // ordered_json keeps the members in the order written here; the plain json type would sort
    // them by name.
    const nlohmann::ordered_json description = {
        {"AppName", appName},
        {"DeviceName", deviceName},
        {"OS", "darwin"},
        {"OSVersion", platform::systemVersionText()},
        {"OSArch", machineArch()},
        {"AppVersion", value(platform::Bundle::kShortVersion)},
        {"BuildNumber", value(platform::Bundle::kVersion)},
        {"PackageName", value(platform::Bundle::kIdentifier)},
    };
    try {
        // dump throws on text that is not valid UTF-8. Startup then goes on with an empty
        // description instead of failing.
        return base64(description.dump());
    } catch (const nlohmann::json::exception &) {
        return {}; // not serialisable (e.g. a name that is not UTF-8)
    }
}

} // namespace vorn::host

// ---- registration ----------------------------------------------------------

namespace vorn::host {
namespace {

ChannelRegistration<CoreRequestHandler> &registration()
{
    // Created on first use and left allocated, so no destructor runs for it during static teardown
    // at process exit.
    static auto *registration = new ChannelRegistration<CoreRequestHandler>; // never released
    return *registration;
}

} // namespace

std::shared_ptr<CoreRequestHandler> CoreRequestChannel::handler()
{
    return registration().handler();
}

void CoreRequestChannel::registerWith(platform::BinaryMessenger &messenger)
{
    registration().registerWith(messenger, kCoreChannelName);
}

platform::MethodChannel *CoreRequestChannel::channel()
{
    return registration().channel();
}

void CoreRequestChannel::resetForTesting()
{
    // The local reference keeps the old handler alive until its queued work has run. Without a
    // handler there is nothing to wait for.
    if (const auto handler = registration().reset())
        handler->drainQueue();
}

} // namespace vorn::host
