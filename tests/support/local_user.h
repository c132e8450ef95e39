// A real local user for tests that need two people on one machine: made with
// useradd (no home folder, a group of its own, no login shell) under a name
// unique to this process, and removed with userdel when the test ends.
#pragma once

#include "platform/process_runner.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace vorn::test {

class LocalUser {
public:
    // The name is "vorn" + role + this process's id; role is a few letters.
    explicit LocalUser(const std::string &role);
    ~LocalUser();
    LocalUser(const LocalUser &) = delete;
    LocalUser &operator=(const LocalUser &) = delete;

    // False when the user could not be made (then why() says why).
    bool made() const { return _added && _why.empty(); }
    const std::string &why() const { return _why; }
    const std::string &name() const { return _name; }
    uid_t uid() const { return _uid; }
    gid_t gid() const { return _gid; }
    // The arguments that run a program as this user (setpriv), in no other group
    // than its own and those given (a "staff" group, say).
    std::vector<std::string> runAs(const std::vector<gid_t> &alsoIn = {}) const;
    // The same, in its own group only, holding one capability (as setpriv
    // names it: "fowner") and no other. A user with CAP_FOWNER alone links
    // files it does not own as anyone can where the kernel does not protect
    // hard links (macOS).
    std::vector<std::string> runAsHolding(const std::string &capability) const;
    // A command run that way, to its end.
    platform::ProcessResult runHolding(const std::string &capability, const std::vector<std::string> &command) const;

private:
    std::string _name;
    std::string _why;
    bool _added = false;
    uid_t _uid = 0;
    gid_t _gid = 0;
};

} // namespace vorn::test
