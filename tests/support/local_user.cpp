#include "tests/support/local_user.h"

#include "platform/process_runner.h"

#include <pwd.h>
#include <unistd.h>

namespace vorn::test {

LocalUser::LocalUser(const std::string &role) : _name("vorn" + role + std::to_string(::getpid()))
{
    const auto added =
        platform::runProcess("useradd", {"--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", _name});
    if (!added.succeeded()) {
        _why = "useradd " + _name + ": " + added.output;
        return;
    }
    _added = true;
    const passwd *entry = ::getpwnam(_name.c_str());
    if (entry == nullptr) {
        _why = "useradd made " + _name + " but it cannot be looked up";
        return;
    }
    _uid = entry->pw_uid;
    _gid = entry->pw_gid;
}

LocalUser::~LocalUser()
{
    if (_added)
        platform::runProcess("userdel", {"--force", _name});
}

std::vector<std::string> LocalUser::runAs() const
{
    return {"setpriv", "--reuid=" + std::to_string(_uid), "--regid=" + std::to_string(_gid), "--clear-groups"};
}

} // namespace vorn::test
