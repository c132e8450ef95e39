// The demo service's accounts: e-mail, password hash, sessions, purchased
// services with their access tokens and node credentials, traffic and expiry,
// and an announcement. Kept in one JSON file under the data folder, replaced
// atomically (mode 0600) on every change; a change that cannot be written is
// not applied. Thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vorn::service {

using Json = nlohmann::ordered_json;

class AccountStore {
public:
    struct Options {
        std::filesystem::path file;
        std::chrono::milliseconds sessionTtl = std::chrono::hours(24 * 7);
        size_t maxSessionsPerAccount = 20;
    };

    enum class Status {
        ok,
        invalidCredentials, // unknown e-mail or wrong password
        accountDisabled,
        emailTaken,
        unknownSession, // unknown or expired session token
        unknownToken,   // unknown service access token
        unknownService,
        storageFailed,
    };

    struct LoginResult {
        Status status = Status::invalidCredentials;
        std::string sessionToken;
        int64_t expiresAtMs = 0;
        Json user;     // {"id", "email"}
        Json services; // list of {"id", "domain", "status", "service_name", "next_due_date", "access_token"}
    };

    struct SessionResult {
        Status status = Status::unknownSession;
        int64_t accountId = 0;
        int64_t expiresAtMs = 0;
        Json user;
        Json services; // full service records of the account
    };

    struct ServiceResult {
        Status status = Status::unknownToken;
        Json account; // the account record without secrets
        Json service; // the service record, node credentials included
    };

    // Opens the file (an absent file is an empty store); fails with a reason when
    // the file exists but cannot be read as a store, so that nothing is overwritten.
    static std::unique_ptr<AccountStore> open(Options options, std::string *error);

    Status registerAccount(const std::string &email, const std::string &password);
    // Creates the demo account, or gives it a new password when it exists; the
    // demo account's live sessions stay. An existing account that is not the
    // demo account loses its sessions and becomes the demo account.
    Status createOrResetDemoAccount(const std::string &email, const std::string &password);
    LoginResult login(const std::string &email, const std::string &password);
    // Extends a live session by the session lifetime.
    SessionResult refreshSession(const std::string &token);
    SessionResult checkSession(const std::string &token);
    ServiceResult serviceForAccessToken(const std::string &token);
    // The account's user record and services (status unknownSession when absent or disabled).
    SessionResult accountById(int64_t id);

    // Node credentials: any service's node user and password are accepted.
    bool acceptNodeCredentials(const std::string &username, const std::string &password);
    // Adds relayed bytes to the service owning the node user (kept in memory until flush()).
    void addTraffic(const std::string &nodeUsername, uint64_t up, uint64_t down);
    // Writes pending traffic counts; false when the file could not be written.
    bool flush();

    static std::string normalizeEmail(const std::string &email);
    static bool validEmail(const std::string &email);

private:
    explicit AccountStore(Options options);
    bool save(const Json &document);
    Json newService(int64_t id, const std::string &name, const std::string &domain);
    int64_t nowMs() const;

    Options _options;
    std::mutex _mutex;
    Json _document;
    bool _trafficDirty = false;
};

// Writes text to path through a temporary file in the same folder and a rename,
// with the given mode; the old file stays intact when anything fails.
bool writeFileAtomically(const std::filesystem::path &path, const std::string &text, unsigned mode,
                         std::string *error = nullptr);

} // namespace vorn::service
