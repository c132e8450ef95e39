// The single-instance guard: a lock file "<name>.pid.lock" and a registration
// file "<name>.pid" in the temporary folder, and a focus request from a later
// instance to the first one over the loopback interface.
//
// The first instance holds an exclusive flock on the lock file for its life,
// listens on 127.0.0.1 (a port the system picks) and writes its process id, port
// and a random token to the registration file. A later instance reads the file
// and sends "focus <token>"; the first instance calls its focus callback and
// answers "ok" only for its own token.
//
// Both files are created with mode 0600 and opened without following links, and
// are trusted only when they are regular files of this user; a file that is not
// (another user's, a link) is never read or locked, and the instance goes on as
// the first one.
#pragma once

#include "platform/async/clock.h"

#include <QCoroTask>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace vorn::platform {

class SingleInstanceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SingleInstanceGuard {
public:
    using FocusCallback = std::function<void()>;

    // Nothing is touched until isFirstInstance.
    SingleInstanceGuard(std::filesystem::path directory, std::string appName, FocusCallback onFocus);
    // A first instance stops listening and removes its registration and lock files.
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard &) = delete;
    SingleInstanceGuard &operator=(const SingleInstanceGuard &) = delete;

    // Takes the lock when it is free (and then registers); false while another
    // instance holds it. Asking again gives the same answer.
    bool isFirstInstance();

    // Asks the registered instance to take focus; fails with SingleInstanceError
    // (no registration, no answer within the limit, refused).
    QCoro::Task<> requestFocus(Duration limit);

    std::filesystem::path registrationFile() const;
    std::filesystem::path lockFile() const;

    // The temporary folder: TMPDIR, else TEMP, else TMP, else "/tmp", with one
    // trailing "/" removed.
    static std::filesystem::path temporaryDirectory();

private:
    struct State;
    std::shared_ptr<State> _state;
};

// Removes the file when it is this user's (links are removed, never followed).
// Gives false when there was nothing of this user's to remove; throws
// std::system_error when the removal fails.
bool removeOwnFile(const std::filesystem::path &path);

} // namespace vorn::platform
