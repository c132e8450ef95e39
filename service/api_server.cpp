/*
 * Serves the demo service's HTTP API and its few HTML pages on top of cpp-httplib. The constructor
 * registers the routes, bind() must then succeed before serve(), because it fixes the base URL
 * from which the single sign-on links are built. A JSON handler reads and checks its input, asks
 * the account store or the demo nodes, and turns the returned status into an HTTP status, a short
 * error key and a text in the caller's language. ssoLogin() and clientArea() share the ticket
 * table under a mutex: the first issues a ticket for a live session, the second uses it up and
 * shows the account page.
 */
#include "service/api_server.h"

#include "service/crypto.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace vorn::service {

namespace {

constexpr const char *kJsonType = "application/json; charset=utf-8";
constexpr const char *kHtmlType = "text/html; charset=utf-8";
// Registration applies both password limits, while login checks just the upper one.
constexpr size_t kMinPassword = 6;
constexpr size_t kMaxPassword = 128;
// Limits for the two free-text fields of a sign-on request, which stay in memory with the ticket
// until it is used, expires or is evicted.
constexpr size_t kMaxPath = 512;
constexpr size_t kMaxDestination = 128;
constexpr size_t kMaxTickets = 1024;

// Every message the API sends, in Chinese and English.
enum class Text {
    ok,
    loggedIn,
    registered,
    badJson,
    badField,
    tooLarge,
    notFound,
    internal,
    storageFailed,
    emailRequired,
    passwordRequired,
    emailInvalid,
    passwordLength,
    invalidCredentials,
    accountDisabled,
    emailTaken,
    sessionExpired,
    accessTokenInvalid,
    serviceNotFound,
    versionRequired,
    pathInvalid,
};

// One message in both languages; text() picks the column.
struct TextRow {
    Text key;
    const char *zh;
    const char *en;
};

// Searched by key and not by position, so the row order is free. A Text value without a row here
// would reach the client as an empty message.
constexpr TextRow kTexts[] = {
    {Text::ok, "ok", "ok"},
    {Text::loggedIn, "登录成功", "Signed in"},
    {Text::registered, "注册成功", "Registration successful"},
    {Text::badJson, "请求格式错误：请求体必须是 JSON 对象", "Malformed request: the body must be a JSON object"},
    {Text::badField, "请求格式错误：字段类型不正确", "Malformed request: a field has the wrong type"},
    {Text::tooLarge, "请求内容过大", "Request body is too large"},
    {Text::notFound, "接口不存在", "Not found"},
    {Text::internal, "服务器内部错误，请稍后再试", "Internal server error. Please try again later."},
    {Text::storageFailed, "服务暂时无法保存数据，请稍后再试",
     "The service cannot save data right now. Please try again later."},
    {Text::emailRequired, "请输入邮箱地址", "Please enter your email address"},
    {Text::passwordRequired, "请输入密码", "Please enter your password"},
    {Text::emailInvalid, "邮箱格式不正确", "Invalid email address"},
    {Text::passwordLength, "密码长度需为 6 到 128 个字符", "The password must be 6 to 128 characters long"},
    {Text::invalidCredentials, "邮箱或密码错误", "Incorrect email or password"},
    {Text::accountDisabled, "账户已停用，请联系客服", "This account is disabled. Please contact support."},
    {Text::emailTaken, "该邮箱已注册", "This email address is already registered"},
    {Text::sessionExpired, "登录已过期，请重新登录", "Unauthorized: your session has expired. Please sign in again."},
    {Text::accessTokenInvalid, "访问令牌无效或已过期，请重新登录",
     "Unauthorized: the access token is invalid or expired"},
    {Text::serviceNotFound, "服务不存在或无权访问", "Service not found or access denied"},
    {Text::versionRequired, "缺少版本号", "The version is missing"},
    {Text::pathInvalid, "跳转路径无效", "Invalid path"},
};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Looks just at the start of the header and ignores the weights: "en-US,en;q=0.9" gives English,
// "zh-CN,en;q=0.8" gives Chinese, and so does a request without the header.
bool prefersEnglish(const httplib::Request &request)
{
    return lowered(request.get_header_value("Accept-Language")).rfind("en", 0) == 0;
}

std::string text(const httplib::Request &request, Text key)
{
    for (const auto &row : kTexts)
        if (row.key == key)
            return prefersEnglish(request) ? row.en : row.zh;
    return {};
}

// Sets no-store on the reply because bodies sent through here can carry session tokens and node
// credentials, which no cache should keep.
void sendJson(httplib::Response &response, int status, const Json &body)
{
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(body.dump(), kJsonType);
}

// An error reply: a non-zero "code", a finished "message" and a short "error" key.
void sendError(const httplib::Request &request, httplib::Response &response, int status, Text message,
               const char *error)
{
    sendJson(response, status, Json{{"code", status}, {"error", error}, {"message", text(request, message)}});
}

// The success envelope: "code" is 0 here and the HTTP status in sendError(), so a client can tell
// the two apart from the body alone.
void sendOk(const httplib::Request &request, httplib::Response &response, Text message, Json data)
{
    sendJson(response, 200, Json{{"code", 0}, {"message", text(request, message)}, {"data", std::move(data)}});
}

// The request body as a JSON object; replies 400 and answers nullopt otherwise.
std::optional<Json> readBody(const httplib::Request &request, httplib::Response &response)
{
    // The false argument turns exceptions off: malformed text yields a discarded value instead.
    // Valid JSON of another kind, such as [] or 5, parses but fails the object test below.
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        sendError(request, response, 400, Text::badJson, "bad_request");
        return std::nullopt;
    }
    return body;
}

// A string field; absent or null gives empty; another type is a bad request.
std::optional<std::string> stringField(const Json &body, const char *key)
{
    auto found = body.find(key);
    if (found == body.end() || found->is_null())
        return std::string();
    // nullopt stands for a wrong type and an empty string for a missing field, so callers must
    // test the optional first and decide separately whether empty is acceptable.
    if (!found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Either field may be empty, since a missing one is not an error at this stage; login() and
// registerAccount() report that with their own messages.
struct Credentials {
    std::string email;
    std::string password;
};

// The "email" and "password" of a JSON object body; replies 400 and answers
// nullopt when the body is no object or either field is not text.
std::optional<Credentials> readCredentials(const httplib::Request &request, httplib::Response &response)
{
    // On nullopt the error reply has already been written, here or by readBody(), so the caller
    // must return without touching the response.
    auto body = readBody(request, response);
    if (!body)
        return std::nullopt;
    auto email = stringField(*body, "email");
    auto password = stringField(*body, "password");
    if (!email || !password) {
        sendError(request, response, 400, Text::badField, "bad_request");
        return std::nullopt;
    }
    return Credentials{std::move(*email), std::move(*password)};
}

std::string trim(const std::string &value)
{
    size_t begin = value.find_first_not_of(" \t\r\n");
    // Text that is empty or all whitespace has no first character to keep. Without this test npos
    // would go to substr(), which throws. Otherwise "  a b " gives begin 2 and end 4, so three
    // characters, "a b", are kept.
    if (begin == std::string::npos)
        return {};
    size_t end = value.find_last_not_of(" \t\r\n");
    return value.substr(begin, end - begin + 1);
}

std::string bearerToken(const httplib::Request &request)
{
    std::string header = trim(request.get_header_value("Authorization"));
    // Seven is the length of "bearer " with its space, and the scheme matches in any letter case.
    // A header holding just the scheme has been trimmed to six characters and yields an empty
    // token, which then goes to the store like any other.
    if (header.size() > 7 && lowered(header.substr(0, 7)) == "bearer ")
        return trim(header.substr(7));
    return {};
}

// Escapes text for element content and for quoted attributes. Each input character is looked at
// once, so the ampersands it adds are not escaped again: a<b&c becomes a&lt;b&amp;c.
std::string escapeHtml(const std::string &value)
{
    std::string out;
    for (char c : value) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

// Divides by 1024 cubed and keeps two decimals: 1610612736 bytes give "1.50 GB".
std::string formatBytes(int64_t bytes)
{
    std::ostringstream out;
    out.precision(2);
    out << std::fixed << static_cast<double>(bytes) / (1024.0 * 1024 * 1024) << " GB";
    return out.str();
}

// Escapes the title but inserts the body as raw HTML, so a caller must pass each variable part of
// the body through escapeHtml() first.
std::string page(const std::string &title, const std::string &body)
{
    return "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
           escapeHtml(title) +
           "</title><style>body{font-family:sans-serif;max-width:760px;margin:2em auto;padding:0 1em;color:#222}"
           "table{border-collapse:collapse;width:100%}td,th{border-bottom:1px solid #ddd;padding:.4em;text-align:left}"
           ".note{background:#f3f6fb;padding:.8em;border-radius:6px}</style></head><body>" +
           body + "</body></html>";
}

// What the client area shows for a destination or path of the single sign-on request.
std::string describeTarget(const std::string &destination, const std::string &path)
{
    // The path is tested before the destination, so it wins when a request carries both. The
    // markers match anywhere in it: "/cart?m=renewal" shows the renewal label, while "/cart" is
    // shown as the path itself. The result is unescaped text; clientArea() escapes it.
    if (path.find("m=renewal") != std::string::npos)
        return "续费服务 (Renew service)";
    if (path.find("m=resetTraffic") != std::string::npos)
        return "重置流量 (Reset traffic)";
    if (!path.empty())
        return "页面 " + path;
    if (destination == "clientarea:shopping_cart")
        return "购买套餐 (Shopping cart)";
    return destination.empty() ? "客户中心 (Client area)" : destination;
}

// Accepts an id as a JSON integer or as a string of digits. Absent, null and blank values return 0
// with ok true, meaning no id was given; ok becomes false just for input that cannot be read, such
// as "12a", 1.5 or true.
int64_t readId(const Json &body, const char *key, bool &ok)
{
    ok = true;
    auto found = body.find(key);
    if (found == body.end() || found->is_null())
        return 0;
    if (found->is_number_integer())
        return found->get<int64_t>();
    if (found->is_string()) {
        const std::string value = trim(found->get<std::string>());
        if (value.empty())
            return 0;
        // Any number of up to 18 digits fits in int64_t, so std::stoll cannot throw out of range
        // here. The digit test also rules out signs and inner spaces.
        if (value.size() <= 18 &&
            std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::stoll(value);
    }
    ok = false;
    return 0;
}

} // namespace

// Compares versions number by number, not as text, so "1.10" is newer than "1.9": {1,10} is
// greater than {1,9} in the vectors' lexicographic order. Equal versions give false.
bool versionNewer(const std::string &a, const std::string &b)
{
    auto parts = [](const std::string &version) {
        std::vector<long> numbers;
        std::stringstream stream(version);
        std::string item;
        while (std::getline(stream, item, '.')) {
            size_t digits = 0;
            // Takes the leading digits of a component and ignores the rest, so "3-beta" counts as
            // 3 and a component without leading digits as 0. Stopping at nine digits keeps the
            // value within even a 32-bit long, so std::stol does not throw.
            while (digits < item.size() && digits < 9 && std::isdigit(static_cast<unsigned char>(item[digits])))
                ++digits;
            numbers.push_back(digits ? std::stol(item.substr(0, digits)) : 0);
        }
        // Drops trailing zeros so that "1.2" and "1.2.0" both become {1,2}. Otherwise the longer
        // vector would compare as greater and announce an update that does not exist.
        while (!numbers.empty() && numbers.back() == 0)
            numbers.pop_back();
        return numbers;
    };
    return parts(a) > parts(b);
}

// The store and the nodes are passed by reference and stay the caller's, so they must outlive the
// server. The route handlers capture this, so the object must also stay at its address.
ApiServer::ApiServer(AccountStore &store, DemoNodes &nodes, ApiOptions options)
    : _store(store), _nodes(nodes), _options(std::move(options)), _server(std::make_unique<httplib::Server>())
{
    // Runs in the body because routes() uses both _server and _options, which the initializer list
    // has filled by then.
    routes();
}

// Defined here, where httplib.h makes httplib::Server a complete type, as deleting it through a
// unique_ptr requires.
ApiServer::~ApiServer() = default;

bool ApiServer::bind(const std::string &host, uint16_t port, std::string *error)
{
    // Port 0 lets the system choose a free port and returns its number. A fixed port reports just
    // success or failure, which is mapped to the port itself or -1 so that one test below covers
    // both cases.
    int bound = port == 0 ? _server->bind_to_any_port(host) : (_server->bind_to_port(host, port) ? port : -1);
    // A colon in the host marks an IPv6 address, which needs brackets before a port can follow:
    // ::1 with port 8080 becomes [::1]:8080.
    const std::string hostPart = host.find(':') == std::string::npos ? host : "[" + host + "]";
    if (bound <= 0) {
        if (error)
            *error = "cannot listen on " + hostPart + ":" + std::to_string(port) + " (is the port in use?)";
        return false;
    }
    // Uses the bound port and not the requested one, which may be 0. The default download and
    // support addresses are filled in afterwards because they depend on it; values already set in
    // the options are kept.
    _baseUrl = "http://" + hostPart + ":" + std::to_string(bound);
    if (_options.downloadUrl.empty())
        _options.downloadUrl = _baseUrl + "/download";
    if (_options.customerServiceUrl.empty())
        _options.customerServiceUrl = _baseUrl + "/support";
    return true;
}

// Blocks the calling thread until the server stops, so stop() has to come from another thread.
bool ApiServer::serve()
{
    return _server->listen_after_bind();
}

void ApiServer::stop()
{
    _server->stop();
}

// Called once, from the constructor. A change to the options after that has no effect on the
// limits set here or on whether the stop route exists.
void ApiServer::routes()
{
    auto &server = *_server;
    // The library's default sets SO_REUSEPORT, which lets a second service share
    // the port silently; a busy port must be an error instead.
    server.set_socket_options([](socket_t sock) {
        // SO_REUSEADDR lets a restarted service bind again while connections of the previous run
        // are still in TIME_WAIT.
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_payload_max_length(_options.maxBodyBytes);
    server.set_read_timeout(std::chrono::seconds(10));
    server.set_write_timeout(std::chrono::seconds(10));

    // Replies with an empty body (no route, body too large, unreadable request) get a JSON error.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request &request, httplib::Response &response) {
            // A reply that already has a body comes from a handler that chose its own message.
            // Leaving it alone keeps, for example, "session expired" from being replaced by the
            // generic malformed-request text for its status.
            if (!response.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            const int status = response.status;
            if (status == 404)
                sendError(request, response, 404, Text::notFound, "not_found");
            else if (status == 413)
                sendError(request, response, 413, Text::tooLarge, "payload_too_large");
            else if (status < 500)
                sendError(request, response, status, Text::badJson, "bad_request");
            else
                sendError(request, response, status, Text::internal, "internal_error");
            return httplib::Server::HandlerResponse::Handled;
        }));
    // Catches what a handler throws, such as a stored field whose type does not match the default
    // passed to value(). The client gets the generic text and no exception detail.
    server.set_exception_handler([](const httplib::Request &request, httplib::Response &response, std::exception_ptr) {
        sendError(request, response, 500, Text::internal, "internal_error");
    });

    using namespace std::placeholders;
    server.Get("/v1/app/config", httplib::Server::Handler(std::bind(&ApiServer::appConfig, this, _1, _2)));
    server.Get("/v1/app/version", httplib::Server::Handler(std::bind(&ApiServer::appVersion, this, _1, _2)));
    server.Post("/v1/login", httplib::Server::Handler(std::bind(&ApiServer::login, this, _1, _2)));
    server.Post("/v1/register", httplib::Server::Handler(std::bind(&ApiServer::registerAccount, this, _1, _2)));
    server.Post("/v1/session/refresh", httplib::Server::Handler(std::bind(&ApiServer::refreshSession, this, _1, _2)));
    server.Post("/v1/whmcs/sso-login", httplib::Server::Handler(std::bind(&ApiServer::ssoLogin, this, _1, _2)));
    server.Get("/v1/app/data", httplib::Server::Handler(std::bind(&ApiServer::appData, this, _1, _2)));
    server.Get("/v1/demo/nodes", httplib::Server::Handler(std::bind(&ApiServer::demoNodes, this, _1, _2)));
    // Without nodeControls the route is not registered at all, so a request to it gets the
    // ordinary 404 reply.
    if (_options.nodeControls)
        server.Post("/v1/demo/nodes/stop", httplib::Server::Handler(std::bind(&ApiServer::stopDemoNode, this, _1, _2)));
    server.Get("/clientarea/sso", httplib::Server::Handler(std::bind(&ApiServer::clientArea, this, _1, _2)));
    server.Get("/support", [](const httplib::Request &, httplib::Response &response) {
        response.set_content(page("客服中心",
                                  "<h1>沃恩加速器 · 客服中心</h1><p class=\"note\">这是本机演示服务的客服页面。"
                                  "This is the support page of the local demo service.</p>"),
                             kHtmlType);
    });
    server.Get("/download", [this](const httplib::Request &, httplib::Response &response) {
        response.set_content(page("下载", "<h1>沃恩加速器 " + escapeHtml(_options.latestVersion) +
                                              "</h1><p class=\"note\">演示服务不提供安装包。"
                                              "The demo service offers no installer.</p>"),
                             kHtmlType);
    });
}

void ApiServer::appConfig(const httplib::Request &request, httplib::Response &response)
{
    sendOk(request, response, Text::ok, Json{{"customer_service_url", _options.customerServiceUrl}});
}

void ApiServer::appVersion(const httplib::Request &request, httplib::Response &response)
{
    const std::string version = trim(request.get_param_value("version"));
    if (version.empty()) {
        sendError(request, response, 400, Text::versionRequired, "bad_request");
        return;
    }
    // With latest version 1.2.0, a client at 1.1.9 gets update_available true and the download
    // address, while one at 1.2 gets false and an empty address. force_update needs both a newer
    // version and the option, so a current client is not forced.
    const bool available = versionNewer(_options.latestVersion, version);
    sendOk(request, response, Text::ok,
           Json{{"latest_version", _options.latestVersion},
                {"download_url", available ? _options.downloadUrl : std::string()},
                {"update_available", available},
                {"force_update", available && _options.forceUpdate}});
}

void ApiServer::login(const httplib::Request &request, httplib::Response &response)
{
    const auto credentials = readCredentials(request, response);
    if (!credentials)
        return;
    const auto &[email, password] = *credentials;
    // The trimmed copy serves just this test; the store receives the e-mail as it was sent.
    if (trim(email).empty())
        return sendError(request, response, 400, Text::emailRequired, "bad_request");
    if (password.empty())
        return sendError(request, response, 400, Text::passwordRequired, "bad_request");
    // Input beyond these lengths gets the same 401 reply as a wrong password, without asking the
    // store.
    if (password.size() > kMaxPassword || email.size() > 254)
        return sendError(request, response, 401, Text::invalidCredentials, "invalid_credentials");

    auto result = _store.login(email, password);
    switch (result.status) {
    case AccountStore::Status::ok:
        // The token goes out under two names with the same value. Expiry is kept in milliseconds
        // and sent in whole seconds, rounded down: 1999 becomes 1.
        return sendOk(request, response, Text::loggedIn,
                      Json{{"token", result.sessionToken},
                           {"session_token", result.sessionToken},
                           {"expires_at", result.expiresAtMs / 1000},
                           {"user", result.user},
                           {"my_services", result.services}});
    case AccountStore::Status::accountDisabled:
        return sendError(request, response, 403, Text::accountDisabled, "account_disabled");
    case AccountStore::Status::storageFailed:
        return sendError(request, response, 503, Text::storageFailed, "storage_failed");
    // Unknown e-mail and wrong password share one status and one message, so the reply does not
    // tell which of the two was wrong.
    default:
        return sendError(request, response, 401, Text::invalidCredentials, "invalid_credentials");
    }
}

void ApiServer::registerAccount(const httplib::Request &request, httplib::Response &response)
{
    const auto credentials = readCredentials(request, response);
    if (!credentials)
        return;
    const auto &[email, password] = *credentials;
    // The normalized address is the one checked, stored and sent back, so the client sees the form
    // under which the account exists.
    const std::string normalized = AccountStore::normalizeEmail(email);
    if (normalized.empty())
        return sendError(request, response, 400, Text::emailRequired, "bad_request");
    if (password.empty())
        return sendError(request, response, 400, Text::passwordRequired, "bad_request");
    if (!AccountStore::validEmail(normalized))
        return sendError(request, response, 400, Text::emailInvalid, "bad_request");
    if (password.size() < kMinPassword || password.size() > kMaxPassword)
        return sendError(request, response, 400, Text::passwordLength, "bad_request");

    switch (_store.registerAccount(normalized, password)) {
    case AccountStore::Status::ok:
        return sendOk(request, response, Text::registered, Json{{"email", normalized}});
    case AccountStore::Status::emailTaken:
        return sendError(request, response, 409, Text::emailTaken, "email_taken");
    // Input problems were answered above and a taken address has its own case, so what remains is
    // reported as a storage failure.
    default:
        return sendError(request, response, 503, Text::storageFailed, "storage_failed");
    }
}

void ApiServer::refreshSession(const httplib::Request &request, httplib::Response &response)
{
    auto body = readBody(request, response);
    if (!body)
        return;
    auto token = stringField(*body, "session_token");
    if (!token)
        return sendError(request, response, 400, Text::badField, "bad_request");
    auto result = _store.refreshSession(trim(*token));
    // Tested before the general failure so that a write error gives 503, which a client can retry,
    // and not a 401 telling the user to sign in again.
    if (result.status == AccountStore::Status::storageFailed)
        return sendError(request, response, 503, Text::storageFailed, "storage_failed");
    if (result.status != AccountStore::Status::ok)
        return sendError(request, response, 401, Text::sessionExpired, "unauthorized");
    sendOk(request, response, Text::ok, Json{{"expires_at", result.expiresAtMs / 1000}, {"user", result.user}});
}

// Trades a live session for a one-use link to the client area, so that the session token itself
// does not appear in a URL. Field types are checked first, then the session, then the contents of
// the path and the service id.
void ApiServer::ssoLogin(const httplib::Request &request, httplib::Response &response)
{
    auto body = readBody(request, response);
    if (!body)
        return;
    auto token = stringField(*body, "session_token");
    auto path = stringField(*body, "path");
    auto destination = stringField(*body, "destination");
    bool idOk = true;
    const int64_t serviceId = readId(*body, "service_id", idOk);
    if (!token || !path || !destination || !idOk)
        return sendError(request, response, 400, Text::badField, "bad_request");
    auto session = _store.checkSession(trim(*token));
    if (session.status != AccountStore::Status::ok)
        return sendError(request, response, 401, Text::sessionExpired, "unauthorized");
    const std::string cleanPath = trim(*path);
    const std::string cleanDestination = trim(*destination);
    // An empty path is allowed and means none was requested; any other must start with a slash, so
    // "/cart" passes and "cart" does not.
    if ((!cleanPath.empty() && (cleanPath.front() != '/' || cleanPath.size() > kMaxPath)) ||
        cleanDestination.size() > kMaxDestination)
        return sendError(request, response, 400, Text::pathInvalid, "bad_request");
    // An id of zero or below means no particular service, both here and in clientArea(). A
    // positive one must be among the session's own services, so a foreign id gets the same 404 as
    // one that does not exist.
    if (serviceId > 0) {
        const auto &services = session.services;
        const bool owned = std::any_of(services.begin(), services.end(), [&](const Json &service) {
            return service.value("id", int64_t{0}) == serviceId;
        });
        if (!owned)
            return sendError(request, response, 404, Text::serviceNotFound, "service_not_found");
    }
    const std::string ticket = crypto::randomHex(24);
    {
        // Guards just the ticket table, which other requests may be changing; the store was
        // queried and the ticket text created before the lock is taken.
        std::lock_guard lock(_ticketMutex);
        const auto now = std::chrono::steady_clock::now();
        // Expired tickets go first, so a live one is evicted just when the table is still full.
        // Since one entry leaves before one is added, the table holds at most kMaxTickets entries.
        std::erase_if(_tickets, [&](const auto &item) { return item.second.expires <= now; });
        if (_tickets.size() >= kMaxTickets)
            _tickets.erase(_tickets.begin());
        _tickets[ticket] =
            Ticket{session.accountId, cleanDestination, cleanPath, serviceId, now + _options.ssoTicketLifetime};
    }
    sendOk(request, response, Text::ok,
           Json{{"redirect_url", _baseUrl + "/clientarea/sso?ticket=" + ticket},
                {"expires_in", _options.ssoTicketLifetime.count()}});
}

// Authenticates with a service's access token from the Authorization header and not with a session
// token, so the reply describes the one service that owns the token.
void ApiServer::appData(const httplib::Request &request, httplib::Response &response)
{
    auto found = _store.serviceForAccessToken(bearerToken(request));
    if (found.status != AccountStore::Status::ok)
        return sendError(request, response, 401, Text::accessTokenInvalid, "unauthorized");
    const Json &account = found.account;
    const Json &service = found.service;
    Json user{{"id", account.value("id", int64_t{0})},
              {"email", account.value("email", "")},
              {"uuid", service.value("uuid", "")},
              {"WhmHostingID", service.value("id", int64_t{0})},
              {"service_name", service.value("service_name", "")},
              {"status", service.value("status", "")},
              {"next_due_date", service.value("next_due_date", "")},
              {"TransferEnable", service.value("transfer_enable", int64_t{0})},
              {"U", service.value("u", int64_t{0})},
              {"D", service.value("d", int64_t{0})},
              {"ExpiredAt", service.contains("expired_at") ? service["expired_at"] : Json(nullptr)},
              {"reset_day", service.contains("reset_day") ? service["reset_day"] : Json(nullptr)},
              {"enable", account.value("enable", true)}};
    Json data{{"user", std::move(user)}, {"servers", _nodes.serversJson()}};
    // The key is left out unless there is text to show, so a client can take its presence as the
    // signal.
    if (account.contains("announcement") && account["announcement"].is_object() &&
        !account["announcement"].value("text", "").empty())
        data["announcement"] = account["announcement"];
    data["node_auth"] =
        Json{{"username", service.value("node_username", "")}, {"password", service.value("node_password", "")}};
    // Sent without the code, message and data envelope of sendOk(): "user", "servers" and
    // "node_auth" sit at the top level.
    sendJson(response, 200, data);
}

void ApiServer::demoNodes(const httplib::Request &request, httplib::Response &response)
{
    sendOk(request, response, Text::ok, Json{{"nodes", _nodes.statusJson()}});
}

void ApiServer::stopDemoNode(const httplib::Request &request, httplib::Response &response)
{
    const auto body = readBody(request, response);
    if (!body)
        return;
    const auto name = stringField(*body, "name");
    // A name of the wrong type and a node that could not be stopped get the same 404. The type
    // test must come first, because the optional is read right after it.
    if (!name || !_nodes.stopNode(*name)) {
        sendError(request, response, 404, Text::notFound, "not_found");
        return;
    }
    sendOk(request, response, Text::ok, Json::object());
}

// Opened in a browser with just the ticket in the URL, so the ticket alone selects the account and
// failures are HTML pages and not JSON.
void ApiServer::clientArea(const httplib::Request &request, httplib::Response &response)
{
    response.set_header("Cache-Control", "no-store");
    // The URL contains the ticket; this keeps the browser from passing it on as the referrer.
    response.set_header("Referrer-Policy", "no-referrer");
    // The ticket is copied out and erased under one lock, so two simultaneous requests cannot both
    // use it, and the lock is released before the store is asked.
    std::optional<Ticket> ticket;
    {
        std::lock_guard lock(_ticketMutex);
        auto found = _tickets.find(request.get_param_value("ticket"));
        if (found != _tickets.end()) {
            if (found->second.expires > std::chrono::steady_clock::now())
                ticket = found->second;
            _tickets.erase(found); // one use only
        }
    }
    // Without a ticket the default result stands in, whose status is unknownSession. The account
    // is looked up again because it may have been disabled or removed since the ticket was issued;
    // the ticket is used up even then.
    auto account = ticket ? _store.accountById(ticket->accountId) : AccountStore::SessionResult{};
    if (!ticket || account.status != AccountStore::Status::ok) {
        response.status = 403;
        response.set_content(page("链接无效", "<h1>链接无效或已过期</h1><p>请在应用中重新打开。"
                                              "The link is invalid or has expired; open it again from the app.</p>"),
                             kHtmlType);
        return;
    }
    std::string rows;
    for (const auto &service : account.services) {
        const int64_t id = service.value("id", int64_t{0});
        // Highlights the row of the service named in the sign-on request; without one, no row is
        // marked.
        const bool chosen = ticket->serviceId > 0 && id == ticket->serviceId;
        const int64_t used = service.value("u", int64_t{0}) + service.value("d", int64_t{0});
        // Text fields are escaped because page() inserts the body as it is; the id and the traffic
        // figures are formatted from numbers and need no escaping.
        rows += std::string("<tr") + (chosen ? " style=\"background:#fff6d6\"" : "") + "><td>" + std::to_string(id) +
                "</td><td>" + escapeHtml(service.value("service_name", "")) + "</td><td>" +
                escapeHtml(service.value("status", "")) + "</td><td>" + formatBytes(used) + " / " +
                formatBytes(service.value("transfer_enable", int64_t{0})) + "</td><td>" +
                escapeHtml(service.value("next_due_date", "")) + "</td></tr>";
    }
    const std::string body =
        "<h1>沃恩加速器 · 客户中心</h1><p>账户 (Account): " + escapeHtml(account.user.value("email", "")) +
        "</p><p class=\"note\">请求的页面 (Requested): " +
        escapeHtml(describeTarget(ticket->destination, ticket->path)) +
        "<br>这是本机演示服务的客户中心，不会产生任何费用。This demo client area never charges anything.</p>"
        "<table><tr><th>ID</th><th>服务</th><th>状态</th><th>流量</th><th>到期</th></tr>" +
        rows + "</table>";
    response.set_content(page("客户中心", body), kHtmlType);
}

} // namespace vorn::service
