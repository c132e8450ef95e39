/*
 * Keeps accounts, their sessions and their services in one JSON document, held in memory under a
 * mutex and mirrored to a file. Account and session changes edit a copy, save it and only then
 * make it _document, so a failed write leaves the memory as it was. Traffic counters change in
 * memory at once and wait for flush(). Passwords are stored as hashes and session tokens as
 * SHA-256 digests, and password hashing and checking run before the lock is taken for the change.
 */
#include "service/account_store.h"

#include "platform/atomic_file.h"

#include "service/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace vorn::service {

namespace {

// Written into new documents and demanded by open(): once it is changed, existing files are
// refused.
constexpr int kFormat = 1;
constexpr int64_t kGiB = 1024ll * 1024 * 1024;
constexpr int64_t kDay = 24 * 3600;
constexpr int64_t kFirstServiceId = 101;
constexpr const char *kTrialName = "Vorn 试用套餐";
constexpr const char *kDefaultAnnouncement = "欢迎使用沃恩加速器演示服务：账户与节点都运行在本机，仅供体验与测试。";

int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Uses the machine's time zone, so the same moment can give different dates on different machines.
// localtime_r fills a local struct, which keeps concurrent calls apart.
std::string localDate(int64_t seconds)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    localtime_r(&t, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

int localDayOfMonth(int64_t seconds)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    localtime_r(&t, &parts);
    return parts.tm_mday;
}

// A missing field becomes empty or zero instead of throwing.
crypto::PasswordHash hashFromJson(const Json &value)
{
    crypto::PasswordHash hash;
    hash.kdf = value.value("kdf", "");
    hash.n = value.value("n", uint64_t{0});
    hash.r = value.value("r", uint32_t{0});
    hash.p = value.value("p", uint32_t{0});
    hash.salt = value.value("salt", "");
    hash.hash = value.value("hash", "");
    return hash;
}

Json hashToJson(const crypto::PasswordHash &hash)
{
    return Json{{"kdf", hash.kdf}, {"n", hash.n},       {"r", hash.r},
                {"p", hash.p},     {"salt", hash.salt}, {"hash", hash.hash}};
}

// A hash of a random password: unknown e-mails are checked against it so that
// they take as long as wrong passwords.
const crypto::PasswordHash &dummyHash()
{
    // Computed on first use and then shared. The password behind it is not kept, and login() also
    // demands a stored hash, so a match here could not log anyone in.
    static const crypto::PasswordHash hash = crypto::hashPassword(crypto::randomHex(16));
    return hash;
}

// Compares byte for byte, so the e-mail must already be normalized, as the stored ones are. The
// answer points into the document and must not be used after its accounts array has changed.
Json *findAccountByEmail(Json &document, const std::string &email)
{
    for (auto &account : document["accounts"])
        if (account.value("email", "") == email)
            return &account;
    return nullptr;
}

Json *findAccountById(Json &document, int64_t id)
{
    for (auto &account : document["accounts"])
        if (account.value("id", int64_t{0}) == id)
            return &account;
    return nullptr;
}

Json publicUser(const Json &account)
{
    return Json{{"id", account.value("id", int64_t{0})}, {"email", account.value("email", "")}};
}

// The view of a service given out at login. Counters, uuid and node credentials are left out; the
// access token stays, as serviceForAccessToken() finds the service by it.
Json myService(const Json &service)
{
    return Json{{"id", service.value("id", int64_t{0})},
                {"domain", service.value("domain", "")},
                {"status", service.value("status", "")},
                {"service_name", service.value("service_name", "")},
                {"next_due_date", service.value("next_due_date", "")},
                {"access_token", service.value("access_token", "")}};
}

// Works by removal: a field newly added to accounts goes out with the copy unless it is erased
// here too.
Json accountWithoutSecrets(const Json &account)
{
    Json copy = account;
    copy.erase("password");
    copy.erase("sessions");
    copy.erase("services");
    return copy;
}

// Drops expired sessions, then the oldest ones beyond the limit. login() appends, so the front
// holds the earliest login, and a refresh does not move a session. With keep 2 and live sessions
// A, B, C, A is dropped. The time is in milliseconds, and an expiry equal to now counts as
// expired.
void pruneSessions(Json &account, int64_t now, size_t keep)
{
    auto &sessions = account["sessions"];
    Json live = Json::array();
    for (const auto &session : sessions)
        if (session.value("expires_at_ms", int64_t{0}) > now)
            live.push_back(session);
    while (live.size() > keep)
        live.erase(live.begin());
    sessions = std::move(live);
}

} // namespace

bool writeFileAtomically(const std::filesystem::path &path, const std::string &text, unsigned mode, std::string *error)
{
    try {
        platform::replaceFileAtomically(path, text, static_cast<mode_t>(mode));
    } catch (const std::system_error &failure) {
        if (error)
            *error = failure.what();
        return false;
    }
    // The rename itself is made durable too.
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new content is already in place, so a folder that cannot be opened or
    // synced does not turn the result into a failure.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

AccountStore::AccountStore(Options options) : _options(std::move(options))
{
    // The document of a first start. Both counters only ever rise, so an id is not given out
    // twice: accounts count from 1, services from 101.
    _document = Json{
        {"format", kFormat}, {"next_account_id", 1}, {"next_service_id", kFirstServiceId}, {"accounts", Json::array()}};
}

std::unique_ptr<AccountStore> AccountStore::open(Options options, std::string *error)
{
    std::unique_ptr<AccountStore> store(new AccountStore(options));
    std::error_code code;
    // Without a file the store starts empty; nothing is written until the first save.
    if (!std::filesystem::exists(options.file, code))
        return store;
    std::ifstream in(options.file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        if (error)
            *error = "cannot read " + options.file.string();
        return nullptr;
    }
    Json document = Json::parse(text.str(), nullptr, false);
    // The order of the tests matters. With exceptions switched off, a parse error gives a
    // discarded value, which must be ruled out first; contains() comes before the indexing, which
    // would otherwise insert a null entry.
    if (document.is_discarded() || !document.is_object() || !document.contains("accounts") ||
        !document["accounts"].is_array() || document.value("format", 0) != kFormat) {
        if (error)
            *error = options.file.string() + " is not an account file of this service; it is left untouched";
        return nullptr;
    }
    store->_document = std::move(document);
    return store;
}

std::string AccountStore::normalizeEmail(const std::string &email)
{
    size_t begin = email.find_first_not_of(" \t\r\n");
    size_t end = email.find_last_not_of(" \t\r\n");
    std::string out = begin == std::string::npos ? std::string() : email.substr(begin, end - begin + 1);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    });
    return out;
}

// A rough check of the shape: one @ with something on both sides, 3 to 254 bytes, no blanks,
// control characters, quotes or angle brackets. "a@b" passes, "@ab" and "a@b@c" do not. The
// store's own methods do not call it, so the caller checks, and normalizes first, as outer blanks
// fail here.
bool AccountStore::validEmail(const std::string &email)
{
    if (email.size() < 3 || email.size() > 254)
        return false;
    size_t at = email.find('@');
    if (at == 0 || at == std::string::npos || at + 1 >= email.size() || email.find('@', at + 1) != std::string::npos)
        return false;
    return std::none_of(email.begin(), email.end(),
                        [](unsigned char c) { return c <= ' ' || c == '<' || c == '>' || c == '"' || c == 0x7F; });
}

// Wall-clock time, because session expiries must keep their meaning across restarts. Sessions
// count milliseconds, while created_at and expired_at count seconds from nowSeconds(); the two
// must not be mixed.
int64_t AccountStore::nowMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Writes the document it is given, not _document, so that callers can adopt a change after it has
// reached the disk. Callers hold _mutex, which also keeps two writes from overtaking each other.
// Mode 0600 leaves the file to its owner, as it holds password hashes and node credentials.
bool AccountStore::save(const Json &document)
{
    std::string error;
    if (writeFileAtomically(_options.file, document.dump(2) + "\n", 0600, &error))
        return true;
    std::fprintf(stderr, "vorn-demo-service: %s\n", error.c_str());
    return false;
}

// Starts with zero quota, zero usage and no expiry; callers fill in what their plan needs. The id
// inside node_username, as in "svc101-" plus a random part, keeps names distinct between services,
// which addTraffic() needs to credit the right one.
Json AccountStore::newService(int64_t id, const std::string &name, const std::string &domain)
{
    return Json{{"id", id},
                {"domain", domain},
                {"status", "Active"},
                {"service_name", name},
                {"next_due_date", ""},
                {"access_token", crypto::randomHex(24)},
                {"transfer_enable", 0},
                {"u", 0},
                {"d", 0},
                {"expired_at", nullptr},
                {"reset_day", nullptr},
                {"uuid", crypto::randomHex(16)},
                {"node_username", "svc" + std::to_string(id) + "-" + crypto::randomHex(4)},
                {"node_password", crypto::randomHex(16)}};
}

AccountStore::Status AccountStore::registerAccount(const std::string &rawEmail, const std::string &password)
{
    const std::string email = normalizeEmail(rawEmail);
    // Hashing is slow, so it is done before the lock is taken; other calls need not wait for it,
    // though a taken e-mail costs the same time.
    const crypto::PasswordHash hash = crypto::hashPassword(password);
    std::lock_guard lock(_mutex);
    Json document = _document;
    // Checked under the same lock as the insertion, so two simultaneous registrations of one
    // e-mail cannot both succeed.
    if (findAccountByEmail(document, email))
        return Status::emailTaken;
    const int64_t id = document.value("next_account_id", int64_t{1});
    int64_t serviceId = document.value("next_service_id", kFirstServiceId);
    const int64_t now = nowSeconds();
    Json trial = newService(serviceId, kTrialName, "trial-" + std::to_string(serviceId) + ".vorn.local");
    trial["transfer_enable"] = 50 * kGiB;
    trial["expired_at"] = now + 30 * kDay;
    trial["next_due_date"] = localDate(now + 30 * kDay);
    // The day of registration in local time: an account made on the 17th gets 17.
    trial["reset_day"] = localDayOfMonth(now);
    Json account{{"id", id},
                 {"email", email},
                 {"password", hashToJson(hash)},
                 {"enable", true},
                 {"created_at", now},
                 {"announcement", Json{{"text", kDefaultAnnouncement}, {"url", ""}}},
                 {"sessions", Json::array()},
                 {"services", Json::array({trial})}};
    document["accounts"].push_back(std::move(account));
    // The counters travel in the same save as the account, so a failed save uses up no id.
    document["next_account_id"] = id + 1;
    document["next_service_id"] = serviceId + 1;
    if (!save(document))
        return Status::storageFailed;
    _document = std::move(document);
    return Status::ok;
}

AccountStore::Status AccountStore::createOrResetDemoAccount(const std::string &rawEmail, const std::string &password)
{
    const std::string email = normalizeEmail(rawEmail);
    const crypto::PasswordHash hash = crypto::hashPassword(password);
    std::lock_guard lock(_mutex);
    Json document = _document;
    // An existing account keeps its id, services and traffic; only the password, the sessions and
    // the demo mark change.
    if (Json *existing = findAccountByEmail(document, email)) {
        (*existing)["password"] = hashToJson(hash);
        // The demo account's password is printed anew at every start while its
        // sessions stay, so that the app's remembered session lives on from one
        // run of the same world to the next. An account that was not the demo
        // account (registered under that e-mail) has its password changed: its
        // sessions end, and from now on it is the demo account.
        if (existing->value("demo", false))
            pruneSessions(*existing, nowMs(), _options.maxSessionsPerAccount);
        else
            (*existing)["sessions"] = Json::array();
        (*existing)["demo"] = true;
    } else {
        const int64_t id = document.value("next_account_id", int64_t{1});
        int64_t serviceId = document.value("next_service_id", kFirstServiceId);
        const int64_t now = nowSeconds();
        Json standard = newService(serviceId, "Vorn 标准套餐", "standard-" + std::to_string(serviceId) + ".vorn.local");
        standard["transfer_enable"] = 200 * kGiB;
        // Together 44 GiB and 915 MiB used of the 200 GiB quota.
        standard["u"] = 3 * kGiB + 215 * 1024 * 1024;
        standard["d"] = 41 * kGiB + 700 * 1024 * 1024;
        standard["expired_at"] = now + 180 * kDay;
        standard["next_due_date"] = localDate(now + 180 * kDay);
        standard["reset_day"] = 1;
        ++serviceId;
        // This plan keeps the null expired_at and the empty next_due_date from newService(), so it
        // has no end date.
        Json family = newService(serviceId, "Vorn 家庭套餐", "family-" + std::to_string(serviceId) + ".vorn.local");
        family["transfer_enable"] = 1024 * kGiB;
        family["d"] = 12 * kGiB;
        family["reset_day"] = 15;
        ++serviceId;
        Json account{{"id", id},
                     {"email", email},
                     {"password", hashToJson(hash)},
                     {"enable", true},
                     {"created_at", now},
                     {"demo", true},
                     {"announcement", Json{{"text", kDefaultAnnouncement}, {"url", ""}}},
                     {"sessions", Json::array()},
                     {"services", Json::array({standard, family})}};
        document["accounts"].push_back(std::move(account));
        document["next_account_id"] = id + 1;
        // Already raised once for each of the two services: starting from 101, they take 101 and
        // 102, and 103 is stored.
        document["next_service_id"] = serviceId;
    }
    if (!save(document))
        return Status::storageFailed;
    _document = std::move(document);
    return Status::ok;
}

AccountStore::LoginResult AccountStore::login(const std::string &rawEmail, const std::string &password)
{
    LoginResult result;
    const std::string email = normalizeEmail(rawEmail);
    // A copy, not a pointer into _document: another call may replace the document while the
    // password is checked without the lock.
    std::optional<crypto::PasswordHash> stored;
    int64_t accountId = 0;
    {
        std::lock_guard lock(_mutex);
        if (Json *account = findAccountByEmail(_document, email)) {
            stored = hashFromJson((*account)["password"]);
            accountId = (*account)["id"].get<int64_t>();
        }
    }
    // The slow check runs outside the lock; unknown e-mails cost the same.
    const bool verified = crypto::verifyPassword(password, stored ? *stored : dummyHash()) && stored;
    // An unknown e-mail and a wrong password return the same untouched result, so the caller
    // cannot tell them apart.
    if (!verified)
        return result;

    std::lock_guard lock(_mutex);
    Json document = _document;
    // Looked up again by id, because the document may have changed during the check.
    Json *account = findAccountById(document, accountId);
    if (!account)
        return result;
    // Tested only after the password has matched, so a caller without it does not learn that the
    // account is disabled.
    if (!account->value("enable", true)) {
        result.status = Status::accountDisabled;
        return result;
    }
    const int64_t now = nowMs();
    const std::string token = crypto::randomHex(32);
    const int64_t expires = now + _options.sessionTtl.count();
    (*account)["sessions"].push_back(Json{{"token_sha256", crypto::sha256Hex(token)}, {"expires_at_ms", expires}});
    pruneSessions(*account, now, _options.maxSessionsPerAccount);
    result.user = publicUser(*account);
    result.services = Json::array();
    for (const auto &service : (*account)["services"])
        result.services.push_back(myService(service));
    if (!save(document)) {
        // The user and services are already filled in; starting over makes sure a failed login
        // hands out neither.
        result = LoginResult{};
        result.status = Status::storageFailed;
        return result;
    }
    _document = std::move(document);
    result.status = Status::ok;
    result.sessionToken = token;
    result.expiresAtMs = expires;
    return result;
}

AccountStore::SessionResult AccountStore::checkSession(const std::string &token)
{
    SessionResult result;
    if (token.empty())
        return result;
    const std::string digest = crypto::sha256Hex(token);
    const int64_t now = nowMs();
    std::lock_guard lock(_mutex);
    for (const auto &account : _document["accounts"]) {
        // Indexing a const Json requires the key to exist; both places that create accounts write
        // the sessions and services arrays.
        for (const auto &session : account["sessions"]) {
            if (!crypto::equalSecret(session.value("token_sha256", ""), digest))
                continue;
            // The digest belongs to one session, so a match that is expired or disabled ends the
            // search instead of continuing it.
            if (session.value("expires_at_ms", int64_t{0}) <= now || !account.value("enable", true))
                return result;
            result.status = Status::ok;
            result.accountId = account["id"].get<int64_t>();
            result.expiresAtMs = session["expires_at_ms"].get<int64_t>();
            result.user = publicUser(account);
            // The services go out whole, with counters and node credentials, unlike the shortened
            // ones from login(). Callers must choose what to pass on.
            result.services = account["services"];
            return result;
        }
    }
    return result;
}

AccountStore::SessionResult AccountStore::refreshSession(const std::string &token)
{
    SessionResult result = checkSession(token);
    if (result.status != Status::ok)
        return result;
    const std::string digest = crypto::sha256Hex(token);
    const int64_t now = nowMs();
    // checkSession() has released the lock by now, so the account, the session and its expiry are
    // tested once more before anything changes.
    std::lock_guard lock(_mutex);
    Json document = _document;
    Json *account = findAccountById(document, result.accountId);
    if (!account)
        return SessionResult{};
    for (auto &session : (*account)["sessions"]) {
        if (session.value("token_sha256", "") != digest)
            continue;
        if (session.value("expires_at_ms", int64_t{0}) <= now)
            return SessionResult{};
        // Counted from now, not added to the old expiry: with a lifetime of 60000 ms, a refresh at
        // 100000 gives 160000, however much time was left. The token itself stays the same.
        session["expires_at_ms"] = now + _options.sessionTtl.count();
        result.expiresAtMs = session["expires_at_ms"].get<int64_t>();
        // Pruning replaces the array this loop runs over, so session is invalid afterwards. The
        // new expiry is therefore read before it, and each path below returns without another turn
        // of the loop.
        pruneSessions(*account, now, _options.maxSessionsPerAccount);
        if (!save(document)) {
            result.status = Status::storageFailed;
            return result;
        }
        _document = std::move(document);
        return result;
    }
    return SessionResult{};
}

AccountStore::SessionResult AccountStore::accountById(int64_t id)
{
    SessionResult result;
    std::lock_guard lock(_mutex);
    Json *account = findAccountById(_document, id);
    // An unknown id and a disabled account give the same result. No token is asked for, so the
    // caller must already know who is asking.
    if (!account || !account->value("enable", true))
        return result;
    result.status = Status::ok;
    result.accountId = id;
    result.user = publicUser(*account);
    result.services = (*account)["services"];
    return result;
}

AccountStore::ServiceResult AccountStore::serviceForAccessToken(const std::string &token)
{
    ServiceResult result;
    // Refused at once, because a service without the field reads as "" and would match an empty
    // token.
    if (token.empty())
        return result;
    std::lock_guard lock(_mutex);
    for (const auto &account : _document["accounts"]) {
        for (const auto &service : account["services"]) {
            if (!crypto::equalSecret(service.value("access_token", ""), token))
                continue;
            result.status = Status::ok;
            // Neither enable nor expired_at is judged here; both go out in the result for the
            // caller to decide on.
            result.account = accountWithoutSecrets(account);
            result.service = service;
            return result;
        }
    }
    return result;
}

bool AccountStore::acceptNodeCredentials(const std::string &username, const std::string &password)
{
    std::lock_guard lock(_mutex);
    for (const auto &account : _document["accounts"]) {
        if (!account.value("enable", true))
            continue;
        // A service without a node_password reads as "" and would equal an empty password, so a
        // match still counts only when the password is not empty. Quota and expiry play no part in
        // the answer.
        for (const auto &service : account["services"])
            if (service.value("node_username", "") == username &&
                crypto::equalSecret(service.value("node_password", ""), password))
                return !password.empty();
    }
    return false;
}

// Only adds to the counters in memory, so frequent calls cost no disk write; what was added since
// the last save is lost if the process ends before flush(). Traffic for an unknown name is dropped
// silently.
void AccountStore::addTraffic(const std::string &nodeUsername, uint64_t up, uint64_t down)
{
    if (nodeUsername.empty() || (up == 0 && down == 0))
        return;
    std::lock_guard lock(_mutex);
    for (auto &account : _document["accounts"]) {
        for (auto &service : account["services"]) {
            if (service.value("node_username", "") != nodeUsername)
                continue;
            service["u"] = service.value("u", int64_t{0}) + static_cast<int64_t>(up);
            service["d"] = service.value("d", int64_t{0}) + static_cast<int64_t>(down);
            _trafficDirty = true;
            return;
        }
    }
}

bool AccountStore::flush()
{
    std::lock_guard lock(_mutex);
    if (!_trafficDirty)
        return true;
    // On failure the flag stays set and the next flush() tries again. Other saves carry the
    // counters along too, as they copy _document, but leave the flag alone, which costs at most
    // one extra write.
    if (!save(_document))
        return false;
    _trafficDirty = false;
    return true;
}

} // namespace vorn::service
