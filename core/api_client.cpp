/*
 * Performs a single blocking HTTP request with libcurl and turns the outcome into an ApiResponse,
 * which can then be serialized as a JSON envelope. The request is checked first, then a fresh easy
 * handle is set up whose body and header callbacks both write into one Exchange on the stack.
 * After the transfer, an oversized body or a curl error becomes a response with user text and
 * status 0, while any completed HTTP reply, including a 4xx or 5xx, is returned with its status
 * and an empty error.
 */
#include "core/api_client.h"

#include "core/core_log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace vorn::core {
namespace {

constexpr const char *kDefaultApiBase = "http://127.0.0.1:8787";
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr long kConnectTimeoutMs = 8000;

const char *const kAllowedMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};

// Passed to both curl callbacks as their user pointer, so it must stay alive until
// curl_easy_perform returns.
struct Exchange {
    ApiResponse response;
    bool tooLarge = false;
};

// Curl may deliver the body in many pieces, so the limit is tested against the running total
// before each append. Returning fewer bytes than were offered makes curl abort the transfer;
// tooLarge records that the abort was deliberate.
std::size_t onBody(char *data, std::size_t size, std::size_t count, void *user)
{
    auto *exchange = static_cast<Exchange *>(user);
    std::size_t bytes = size * count;
    if (exchange->response.body.size() + bytes > kMaxBodyBytes) {
        exchange->tooLarge = true;
        return 0;
    }
    exchange->response.body.append(data, bytes);
    return bytes;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    return text.substr(start);
}

// Curl calls this once per header line, including the status line and the blank line that ends the
// block. Lines without a colon are skipped, yet the full size is still returned, as a smaller
// count would abort the transfer.
std::size_t onHeader(char *data, std::size_t size, std::size_t count, void *user)
{
    auto &headers = static_cast<Exchange *>(user)->response.headers;
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        headers.clear(); // a new reply (after 100 Continue) starts its own header block
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos)
        return size * count;
    std::string name = trimmed(line.substr(0, colon));
    std::string value = trimmed(line.substr(colon + 1));
    // Header names are case-insensitive, so "Set-Cookie" and "set-cookie" share one entry, under
    // the spelling that came first, with their values in arrival order.
    auto sameName = [&](const auto &entry) {
        return std::equal(entry.first.begin(), entry.first.end(), name.begin(), name.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    };
    if (auto it = std::find_if(headers.begin(), headers.end(), sameName); it != headers.end())
        it->second.push_back(value);
    else
        headers.emplace_back(name, std::vector<std::string>{value});
    return size * count;
}

// Leaves statusCode at 0 and puts the technical detail in the log, while the caller receives just
// the user text.
ApiResponse failure(const char *userText, const std::string &detail)
{
    logWarn(std::string("api request failed: ") + detail);
    ApiResponse response;
    response.error = userText;
    return response;
}

// The path is appended to the base address, so it must not be able to change
// the host or smuggle a second request line.
bool isSafePath(const std::string &path)
{
    if (path.empty() || path.front() != '/' || path.rfind("//", 0) == 0)
        return false;
    return std::none_of(path.begin(), path.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

} // namespace

std::string apiBaseFromEnvironment()
{
    const char *value = std::getenv("VORN_API_BASE");
    std::string base = value != nullptr && *value != '\0' ? value : kDefaultApiBase;
    // Request paths start with a slash, so trailing ones are dropped here to avoid a double slash
    // where the two are joined.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

ApiResponse performApiRequest(const ApiRequest &request)
{
    static std::once_flag curlInit;
    // Global setup must run once, before any easy handle is created; call_once also covers first
    // requests made at the same time from several threads.
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::string method = request.method.empty() ? "GET" : request.method;
    // Upper-cased before the lookup because the allowed list is matched exactly and the text may
    // be sent as the verb: "patch" becomes "PATCH".
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
    if (std::find(std::begin(kAllowedMethods), std::end(kAllowedMethods), method) == std::end(kAllowedMethods))
        return failure("请求方法无效", "unsupported method " + method);
    if (!isSafePath(request.path))
        return failure("请求路径无效", "rejected path");

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return failure("请求失败，请稍后再试", "curl_easy_init failed");

    Exchange exchange;
    std::string url = request.base + request.path;
    curl_slist *headerList = nullptr;
    headerList = curl_slist_append(headerList, "Accept: application/json");
    if (request.body)
        headerList = curl_slist_append(headerList, "Content-Type: application/json");
    if (!request.accessToken.empty())
        headerList = curl_slist_append(headerList, ("Authorization: Bearer " + request.accessToken).c_str());
    // A header name with nothing after the colon tells curl to leave that header out, so larger
    // bodies are sent without waiting for a 100 Continue.
    headerList = curl_slist_append(headerList, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(headerList, curl_slist_free_all);

    CURL *handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for timeouts, which would be unsuitable in a multithreaded
    // process.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Connecting may not take longer than the whole request: the default 20000 ms timeout gives
    // 8000 here, a timeout of 5000 gives 5000.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(kConnectTimeoutMs, request.timeout.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // A redirect is handed back to the caller as an ordinary 3xx reply.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, request.userAgent.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    // Requests to the API must not go out through this process's own proxy.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    if (method == "GET") {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
    } else {
        // Changes just the verb; whether a body is sent depends on the POSTFIELDS options below.
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (request.body) {
        // Curl does not copy this data, so request.body has to outlive the transfer. The explicit
        // size keeps curl from measuring the body with strlen.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else if (method == "POST") {
        // Without POST data curl would read it from its read callback, which is stdin by default;
        // the explicit zero size prevents that.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }

    CURLcode code = curl_easy_perform(handle);
    std::string where = method + " " + request.path;
    // Tested before the curl code, because the aborted write also shows up there as an error and
    // would get the generic network text.
    if (exchange.tooLarge)
        return failure("服务器返回的数据过大", where + ": body over limit");
    if (code != CURLE_OK) {
        std::string detail = where + ": " + curl_easy_strerror(code);
        switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return failure("请求超时，请检查网络后重试", detail);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return failure("无法连接到服务器，请检查网络后重试", detail);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
            return failure("与服务器的安全连接失败", detail);
        default:
            return failure("网络请求失败，请稍后再试", detail);
        }
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &exchange.response.statusCode);
    logInfo(where + " -> " + std::to_string(exchange.response.statusCode));
    // The explicit move is needed: response is a member of a local object, so returning it plainly
    // would copy the body.
    return std::move(exchange.response);
}

std::string envelopeJson(const ApiResponse &response)
{
    nlohmann::ordered_json envelope;
    envelope["status_code"] = response.statusCode;
    envelope["body"] = response.body;
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto &[name, values] : response.headers)
        headers[name] = values;
    envelope["headers"] = std::move(headers);
    if (!response.error.empty())
        envelope["error"] = response.error;
    // Bodies may hold bytes that are not valid UTF-8; the replace handler substitutes them where
    // the default would throw.
    return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace vorn::core
