/*
 * Serves the host's calls on one controller: it checks their input, picks a node out of the cached
 * app data, drives the listener and the routes, and answers in JSON. Two locks divide the work:
 * _controlMutex is taken first and held through a whole connect, stop or listener change, while
 * _mutex guards the fields and is let go before waiting on the network. Node checks run as
 * coroutines on the IO pool, and the one that outlives connect reports back through
 * onNodeCheckDone. _generation tells that callback whether its attempt is still the current one.
 */
#include "core/core_state.h"

#include "core/api_client.h"
#include "core/app_data_nodes.h"
#include "core/core_log.h"
#include "core/outbound.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

namespace vorn::core {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char *kAppDataPath = "/v1/app/data";
constexpr auto kRequestTimeout = std::chrono::milliseconds(20000);
// The host gives a forced fetch 30 s in all.
constexpr auto kAppDataTimeout = std::chrono::milliseconds(25000);
// Longest time a node switch blocks its caller. _controlMutex is held meanwhile, so a stop or
// another connect can wait this long too.
constexpr auto kSwitchCheckLimit = 12s;
constexpr auto kProbeLimit = 6s;
// Upper bound for each wait on a closing listener. The wait may run out without the listener being
// closed, and callers carry on regardless.
constexpr auto kListenerCloseLimit = 3s;
constexpr std::int32_t kDefaultPort = 7897;

// Texts for the user: short, Chinese, no technical words.
constexpr const char *kTextIdle = "未连接";
constexpr const char *kTextConnecting = "正在连接";
constexpr const char *kTextConnected = "已连接";
constexpr const char *kErrorNoTag = "请选择节点";
constexpr const char *kErrorBadMode = "代理模式无效";
constexpr const char *kErrorBadPort = "端口无效，请使用 1 到 65535 之间的端口";
constexpr const char *kErrorNoAppData = "尚未获取节点列表，请刷新后重试";
constexpr const char *kErrorUnknownTag = "未找到该节点，请刷新节点列表后重试";
constexpr const char *kErrorNoAddress = "该节点暂不可用，请更换节点";
constexpr const char *kErrorNodeUnreachable = "无法连接到节点，请稍后再试或更换节点";
constexpr const char *kErrorLatency = "节点连接失败";
constexpr const char *kErrorAppDataFormat = "应用数据格式不正确";
constexpr const char *kErrorTimeout = "操作超时，请稍后再试";
constexpr const char *kErrorInternal = "内部错误，请稍后再试";

// Success is an empty object; a caller tells failure by the "error" key that actionError adds.
std::string actionOk()
{
    return "{}";
}

// The replace handler matters when a message holds bytes that are not valid UTF-8: dump would
// throw on them by default, here they become replacement characters.
std::string actionError(const std::string &message)
{
    Json reply;
    reply["error"] = message;
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string textOrEmpty(const char *text)
{
    return text != nullptr ? text : "";
}

// Collects six bits a character and emits a byte once eight are there; bits is the surplus beyond
// the next byte, hence the start at -8. For "TWE=": T (19) gives bits -2, W (22) gives value 1238
// and bits 4, so 1238 >> 4 = 77 is 'M'. E (4) then yields 'a', and '=' is skipped, which leaves
// "Ma".
std::string decodeBase64(std::string_view input)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int value = 0, bits = -8;
    for (char c : input) {
        auto index = alphabet.find(c);
        if (index == std::string::npos)
            continue; // padding and line breaks
        value = (value << 6) | static_cast<int>(index);
        bits += 6;
        if (bits >= 0) {
            out += static_cast<char>((value >> bits) & 0xff);
            bits -= 8;
        }
    }
    return out;
}

// Makes a host-supplied text fit for the User-Agent built in startup: blanks, control and
// non-ASCII bytes would upset the header, and parentheses or semicolons would upset its bracketed
// part. "Mac OS;X" becomes "MacOSX"; what remains is cut to 40 bytes.
std::string asciiToken(std::string text)
{
    text.erase(
        std::remove_if(text.begin(), text.end(),
                       [](unsigned char c) { return c <= 0x20 || c >= 0x7f || c == '(' || c == ')' || c == ';'; }),
        text.end());
    return text.substr(0, 40);
}

// Compares address and credentials as well as the tag, because refreshed app data can give a known
// tag a new endpoint. With no current node the answer is false, so the node counts as changed.
bool sameNode(const std::optional<NodeEndpoint> &a, const NodeEndpoint &b)
{
    return a && a->tag == b.tag && a->host == b.host && a->port == b.port && a->username == b.username &&
           a->password == b.password;
}

} // namespace

// A function-local static is initialised once even when several threads make the first call
// together, so the exports need no setup call before using the controller.
CoreController &CoreController::instance()
{
    // Never destroyed: the library's destructor calls shutdown() instead, so IO
    // threads never see the controller's members go away under them.
    static CoreController *controller = new CoreController;
    return *controller;
}

// hardware_concurrency may return 0 when the count is unknown; the clamp turns 0 into 2 threads,
// keeps 3, and cuts 16 to 4. The server takes the pool's context and the routes, so both members
// must stay declared ahead of _server.
CoreController::CoreController()
    : _apiBase(apiBaseFromEnvironment()),
      _pool(std::make_unique<IoPool>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u))),
      _server(std::make_unique<ProxyServer>(_pool->context(), _routes))
{
}

// Raising _generation first makes a node check that is still running drop its result. The wait
// happens after _mutex is released, since onNodeCheckDone needs that lock on an IO thread, and the
// pool stops last because closing the listener still needs its threads.
void CoreController::shutdown()
{
    std::lock_guard control(_controlMutex);
    std::shared_future<void> closing;
    {
        std::lock_guard lock(_mutex);
        ++_generation;
        closing = _server->stopListening(true);
    }
    closing.wait_for(kListenerCloseLimit);
    _pool->shutdown();
}

// deviceInfo is base64 over a JSON object. Missing, malformed or non-string fields become empty
// strings instead of failing the start.
void CoreController::startup(const char *appDir, const char *deviceInfo)
{
    std::string directory = textOrEmpty(appDir);
    if (directory.empty())
        directory = (std::filesystem::temp_directory_path() / "vornapp" / "Core").string();
    // With the error_code overload a directory that cannot be created does not throw, so the rest
    // of the settings is still applied.
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    openCoreLog(directory);

    // With exceptions turned off, bad JSON gives a discarded value; is_object is false for it, so
    // field returns "" for each key.
    Json device = Json::parse(decodeBase64(textOrEmpty(deviceInfo)), nullptr, false);
    auto field = [&](const char *key) {
        return device.is_object() && device.contains(key) && device[key].is_string() ? device[key].get<std::string>()
                                                                                     : std::string();
    };
    std::string os = asciiToken(field("OS"));
    std::string arch = asciiToken(field("OSArch"));
    std::string version = asciiToken(field("AppVersion"));
    std::lock_guard lock(_mutex);
    _dataDir = directory;
    _apiBase = apiBaseFromEnvironment();
    // OS "macOS", arch "arm64" and version "1.2" give "vorn-core/1.0 (macOS arm64) vornapp/1.2";
    // with all three empty it reads "vorn-core/1.0 (unknown) vornapp/0".
    _userAgent = "vorn-core/1.0 (" + (os.empty() ? std::string("unknown") : os) + (arch.empty() ? "" : " " + arch) +
                 ") vornapp/" + (version.empty() ? std::string("0") : version);
    logInfo("startup: api " + _apiBase + ", app " + version + " build " + asciiToken(field("BuildNumber")) + " on " +
            os + " " + asciiToken(field("OSVersion")) + " " + arch);
}

std::string CoreController::apiBase() const
{
    std::lock_guard lock(_mutex);
    return _apiBase;
}

// Copies the settings under the lock and calls the network without it, so a slow server holds up
// neither getState nor a token change. A null body leaves request.body at its default, whereas ""
// assigns an empty text.
std::string CoreController::request(const char *method, const char *path, const char *body)
{
    ApiRequest request;
    {
        std::lock_guard lock(_mutex);
        request.base = _apiBase;
        request.accessToken = _accessToken;
        request.userAgent = _userAgent;
    }
    request.method = textOrEmpty(method);
    request.path = textOrEmpty(path);
    if (body != nullptr)
        request.body = std::string(body);
    request.timeout = kRequestTimeout;
    return envelopeJson(performApiRequest(request));
}

// Setting the same token again keeps the cached node list; a different one, the empty token
// included, drops it, and connect then fails until app data is fetched again.
std::string CoreController::setAccessToken(const char *token)
{
    std::string value = textOrEmpty(token);
    std::lock_guard lock(_mutex);
    if (value != _accessToken) {
        // Cached data belongs to the previous credentials.
        _cachedAppData.clear();
        _accessToken = std::move(value);
        logInfo(_accessToken.empty() ? "access token cleared" : "access token set");
    }
    return actionOk();
}

// Returns one of four things: an error object when no response came, the envelope for a status
// outside 200 to 299, the raw body of another JSON object, or app data. Only the last is cached,
// so a failed refresh leaves the earlier list usable.
std::string CoreController::forceGetAppData()
{
    ApiRequest request;
    {
        std::lock_guard lock(_mutex);
        request.base = _apiBase;
        request.accessToken = _accessToken;
        request.userAgent = _userAgent;
    }
    request.method = "GET";
    request.path = kAppDataPath;
    request.timeout = kAppDataTimeout;
    ApiResponse response = performApiRequest(request);
    if (!response.error.empty())
        return actionError(response.error);
    if (response.statusCode < 200 || response.statusCode > 299)
        return envelopeJson(response); // the client classifies 401 and the rest by the status
    if (!looksLikeAppDataJson(response.body)) {
        Json parsed = Json::parse(response.body, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object())
            return response.body; // e.g. a reply with a failure code and message
        logWarn("app data reply is not JSON");
        return actionError(kErrorAppDataFormat);
    }
    std::lock_guard lock(_mutex);
    // The token may have changed while the fetch ran. Its caller still gets the body, but it must
    // not refill the cache that setAccessToken has just cleared.
    if (request.accessToken == _accessToken)
        _cachedAppData = response.body;
    return response.body;
}

// The inner block releases _mutex before the fetch: forceGetAppData locks it again, and the mutex
// is not recursive.
std::string CoreController::getAppData()
{
    {
        std::lock_guard lock(_mutex);
        if (!_cachedAppData.empty())
            return _cachedAppData;
    }
    return forceGetAppData();
}

// Does no network work; an empty string means that nothing is cached.
std::string CoreController::getCachedAppData()
{
    std::lock_guard lock(_mutex);
    return _cachedAppData;
}

// Takes one of two ways. If the listener already fits, the node and mode are swapped under it and
// the call waits for the node check; otherwise the listener is restarted and the call returns
// while the check still runs. A "{}" from the second way therefore means "connecting", not
// "connected".
std::string CoreController::connect(const char *tagText, const char *modeText, std::int32_t port)
{
    std::string tag = textOrEmpty(tagText);
    std::string modeName = textOrEmpty(modeText);
    auto mode = parseRoutingMode(modeName);
    if (tag.empty())
        return actionError(kErrorNoTag);
    if (!mode)
        return actionError(kErrorBadMode);
    if (port < 1 || port > 65535)
        return actionError(kErrorBadPort);

    // Works on a copy of the cache and before taking _controlMutex, so bad input is refused at
    // once even while another connect is waiting.
    std::string appData = getCachedAppData();
    NodeLookup lookup = appData.empty() ? NodeLookup{std::nullopt, NodeLookupError::NoAppData} : findNode(appData, tag);
    if (!lookup.node) {
        logWarn("connect: no usable node for the selected tag");
        switch (lookup.error) {
        case NodeLookupError::NoAppData:
            return actionError(kErrorNoAppData);
        case NodeLookupError::NoAddress:
            return actionError(kErrorNoAddress);
        case NodeLookupError::UnknownTag:
            return actionError(kErrorUnknownTag);
        }
    }
    NodeEndpoint node = *lookup.node;

    // Held to the end of the call. Without it a second connect or stop could slip in between
    // closing the old listener and starting the new one.
    std::lock_guard control(_controlMutex);
    bool switching;
    std::string iface;
    {
        std::lock_guard lock(_mutex);
        // A listener cannot change its port or LAN setting in place, so both must match. Connected
        // on 7897, a call for 7897 switches, while one for 7898 restarts. A connection that is
        // still being checked restarts as well.
        switching = _status == Status::Connected && _server->listening() && _server->port() == port &&
                    _server->allowLan() == _allowLan;
        iface = _routes.snapshot()->iface;
    }

    if (switching) {
        bool nodeChanged;
        {
            std::lock_guard lock(_mutex);
            nodeChanged = !sameNode(_node, node);
        }
        // A change of mode alone skips the check and closes no flows.
        if (nodeChanged) {
            // Runs on the pool while this thread waits without _mutex. Nothing has been changed
            // yet, so on failure or timeout the old node stays in the routes and the status stays
            // Connected.
            auto check = asio::co_spawn(asio::make_strand(_pool->context()), checkNode(node, iface), asio::use_future);
            if (check.wait_for(kSwitchCheckLimit) != std::future_status::ready)
                return actionError(kErrorNodeUnreachable);
            try {
                check.get();
            } catch (const std::exception &error) {
                logWarn(std::string("switch: node check failed: ") + error.what());
                return actionError(kErrorNodeUnreachable);
            }
        }
        std::lock_guard lock(_mutex);
        // The routes change before the flows are closed, so a client that reconnects right after
        // losing its flow already gets the new node.
        _routes.update([&](RouteContext &context) {
            context.mode = *mode;
            context.node = node;
        });
        if (nodeChanged)
            _server->closeFlows(true);
        _node = node;
        _selectTag = tag;
        _mode = modeName;
        _error.clear();
        logInfo(std::string("switched: mode ") + modeName + (nodeChanged ? ", new node" : ""));
        return actionOk();
    }

    std::shared_future<void> closing;
    {
        std::lock_guard lock(_mutex);
        // From here on, the result of an earlier check no longer matches and is ignored.
        ++_generation;
        closing = _server->stopListening(true);
    }
    // Gives the old listener time to release the port that start may be about to bind again. If
    // the wait runs out, start is tried anyway and reports its own error.
    closing.wait_for(kListenerCloseLimit);

    std::uint64_t generation;
    {
        std::lock_guard lock(_mutex);
        _routes.update([&](RouteContext &context) {
            context.mode = *mode;
            context.node = node;
        });
        _node = node;
        _selectTag = tag;
        _mode = modeName;
        // start returns a text only on failure. It is kept in _error as well, so getState shows
        // the same reason later; the tag and mode stored above remain.
        if (auto error = _server->start(static_cast<std::uint16_t>(port), _allowLan)) {
            _status = Status::Idle;
            _error = *error;
            return actionError(*error);
        }
        _status = Status::Connecting;
        _error.clear();
        // The attempt's own number, carried by the callback. If the count was 5, closing made it 6
        // and this attempt is 7; a stop raises it to 8, and the late result for 7 is dropped.
        generation = ++_generation;
    }
    logInfo(std::string("connecting: mode ") + modeName + ", port " + std::to_string(port));
    // The check runs on after Connect returns; GetState reports its outcome.
    asio::co_spawn(asio::make_strand(_pool->context()), checkNode(node, iface),
                   [this, generation](std::exception_ptr failure) { onNodeCheckDone(generation, failure); });
    return actionOk();
}

// Runs on an IO thread, so it takes only _mutex: _controlMutex may be held by a call that is
// itself waiting for work on the pool, and this thread would be stuck behind it.
void CoreController::onNodeCheckDone(std::uint64_t generation, std::exception_ptr failure)
{
    std::lock_guard lock(_mutex);
    if (generation != _generation || _status != Status::Connecting)
        return;
    if (!failure) {
        _status = Status::Connected;
        logInfo("connected");
        return;
    }
    // An exception_ptr can be read only by rethrowing it; the detail goes to the log, while the
    // user gets the short text below.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        logWarn(std::string("connect: node check failed: ") + error.what());
    }
    ++_generation;
    _status = Status::Idle;
    // The tag is left in place, so getState reports the failed choice together with its error.
    _error = kErrorNodeUnreachable;
    _server->stopListening(true); // not waited for: this runs on an IO thread
}

// Keeps the port of a running listener, which lets connect take its switching path; with none
// running it starts on kDefaultPort.
std::string CoreController::setTagAndMode(const char *tag, const char *mode)
{
    std::int32_t port = _server->listening() ? _server->port() : kDefaultPort;
    return connect(tag, mode, port);
}

// Forgets the tag and the node, in the routes too, but keeps the mode, the rule lists and the LAN
// setting for the next connect.
std::string CoreController::stop()
{
    std::lock_guard control(_controlMutex);
    std::shared_future<void> closing;
    {
        std::lock_guard lock(_mutex);
        ++_generation;
        closing = _server->stopListening(true);
        _status = Status::Idle;
        _selectTag.clear();
        _error.clear();
        _node.reset();
        _routes.update([](RouteContext &context) { context.node.reset(); });
    }
    // A slow close is only logged; the state is already Idle and the caller still gets success.
    if (closing.wait_for(kListenerCloseLimit) != std::future_status::ready)
        logWarn("stop: listener did not close in time");
    logInfo("stopped");
    return actionOk();
}

// Needs _mutex alone, so it can answer while a connect holds _controlMutex and waits for its
// check.
std::string CoreController::getState() const
{
    std::lock_guard lock(_mutex);
    Json state;
    state["selectTag"] = _selectTag;
    switch (_status) {
    case Status::Idle:
        state["status"] = "IDLE";
        state["connected"] = false;
        state["statusText"] = kTextIdle;
        break;
    case Status::Connecting:
        state["status"] = "CONNECTING";
        state["connected"] = false;
        state["statusText"] = kTextConnecting;
        break;
    case Status::Connected:
        state["status"] = "CONNECTED";
        state["connected"] = true;
        state["statusText"] = kTextConnected;
        break;
    }
    state["error"] = _error;
    state["mode"] = _mode;
    // The tag comes from the host and may not be valid UTF-8; the replace handler keeps dump from
    // throwing on it.
    return state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Measures a node without touching the connection, so it takes no _controlMutex and may run beside
// a connect. Lookup failures other than NoAddress, a lack of app data included, share the
// unknown-node text.
std::string CoreController::probeServerLatency(const char *tagText)
{
    std::string tag = textOrEmpty(tagText);
    NodeLookup lookup = findNode(getCachedAppData(), tag);
    if (!lookup.node)
        return actionError(lookup.error == NodeLookupError::NoAddress ? kErrorNoAddress : kErrorUnknownTag);
    std::string iface = _routes.snapshot()->iface;
    auto measured =
        asio::co_spawn(asio::make_strand(_pool->context()), measureNodeConnect(*lookup.node, iface), asio::use_future);
    if (measured.wait_for(kProbeLimit) != std::future_status::ready)
        return actionError(kErrorLatency);
    try {
        // The count is in thousandths of a millisecond, and the reply is rounded to two decimals:
        // 12346 becomes 12.346, then 1235 / 100 = 12.35.
        double millis = static_cast<double>(measured.get().count()) / 1000.0;
        Json reply;
        reply["latency_ms"] = std::round(millis * 100.0) / 100.0;
        return reply.dump();
    } catch (const std::exception &error) {
        logWarn(std::string("latency probe failed: ") + error.what());
        return actionError(kErrorLatency);
    }
}

// The list is applied to a copy of the rules, which replaces the current ones only on success, so
// a rejected list leaves routing as it was.
std::string CoreController::setRuleList(RuleList list, const char *json)
{
    std::string text = textOrEmpty(json);
    auto error = _routes.update([&](RouteContext &context) {
        RoutingRules rules = context.rules;
        auto failure = applyRuleList(rules, list, text);
        if (!failure)
            context.rules = std::move(rules);
        return failure;
    });
    if (error) {
        logWarn("routing list rejected: " + *error);
        return actionError(*error);
    }
    return actionOk();
}

// While idle it only stores the flag, which the next connect hands to start. With a listener
// running, that listener is reopened on the same port.
std::string CoreController::setAllowLan(bool allow)
{
    std::lock_guard control(_controlMutex);
    std::shared_future<void> closing;
    std::uint16_t port = 0;
    {
        std::lock_guard lock(_mutex);
        if (_allowLan == allow)
            return actionOk();
        _allowLan = allow;
        logInfo(allow ? "LAN clients allowed" : "LAN clients refused");
        if (_status == Status::Idle || !_server->listening())
            return actionOk();
        // Read before the listener is closed, since the restart below needs it.
        port = _server->port();
        closing = _server->stopListening(false); // flows stay; only the listener moves
    }
    closing.wait_for(kListenerCloseLimit);
    std::lock_guard lock(_mutex);
    // If the port cannot be opened with the new setting, the old one is restored and tried. When
    // that works the connection lives on, yet the caller still gets the first error.
    if (auto error = _server->start(port, allow)) {
        _allowLan = !allow;
        if (_server->start(port, !allow)) {
            // Neither way could the port be had again: the connection is gone.
            ++_generation;
            _status = Status::Idle;
            _error = *error;
            _server->closeFlows(false);
        }
        return actionError(*error);
    }
    // LAN clients may no longer use the proxy: the flows they have open end too.
    if (!allow)
        _server->closeFlowsOfLanClients();
    return actionOk();
}

// A name of 16 bytes or more, or one with a '/', is treated like an empty one: no preferred
// interface. The call still reports success.
std::string CoreController::onNetworkChange(const char *ifaceText)
{
    std::string iface = textOrEmpty(ifaceText);
    if (iface.size() >= 16 || iface.find('/') != std::string::npos)
        iface.clear();
    _routes.update([&](RouteContext &context) { context.iface = iface; });
    logInfo(iface.empty() ? "network change: no preferred interface" : "network change: outbound via " + iface);
    return actionOk();
}

} // namespace vorn::core
