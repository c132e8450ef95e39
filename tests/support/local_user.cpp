/*
 * Adds a system user on construction, looks up its ids and removes it again on destruction. Those
 * ids go into setpriv argument lists, to which a caller appends the command to run as that user. A
 * failure to add or look up the user is kept as text instead of thrown, so made() has to be
 * checked before the ids are used.
 */
#include "tests/support/local_user.h"

#include "platform/process_runner.h"

#include <chrono>
#include <cstdio>
#include <pwd.h>
#include <thread>
#include <unistd.h>

namespace vorn::test {

namespace {

// useradd and userdel take a lock on the user database and give up at once
// while another one holds it (tests running at once): they are tried again.
platform::ProcessResult runUserTool(const std::string &tool, const std::vector<std::string> &args)
{
    // One try and up to 100 more, 50 ms apart, so about five seconds of waiting. A failure whose
    // output does not mention a lock is returned at once.
    auto result = platform::runProcess(tool, args);
    for (int attempt = 0; attempt < 100 && !result.succeeded() && result.output.find("lock") != std::string::npos;
         ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        result = platform::runProcess(tool, args);
    }
    return result;
}

} // namespace

LocalUser::LocalUser(const std::string &role) : _name("vorn" + role + std::to_string(::getpid()))
{
    const auto added =
        runUserTool("useradd", {"--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", _name});
    if (!added.succeeded()) {
        _why = "useradd " + _name + ": " + added.output;
        return;
    }
    // Set before the lookup, so that the destructor removes the user even when the lookup fails
    // and made() is false.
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
    if (!_added)
        return;
    const auto removed = runUserTool("userdel", {"--force", _name});
    if (!removed.succeeded())
        std::fprintf(stderr, "userdel %s: %s\n", _name.c_str(), removed.output.c_str());
}

std::vector<std::string> LocalUser::runAs(const std::vector<gid_t> &alsoIn) const
{
    std::vector<std::string> args{"setpriv", "--reuid=" + std::to_string(_uid), "--regid=" + std::to_string(_gid)};
    if (alsoIn.empty()) {
        args.push_back("--clear-groups");
        return args;
    }
    std::string groups;
    // Groups 20 and 50 become "20,50", a comma before all but the first.
    for (const gid_t group : alsoIn)
        groups += (groups.empty() ? "" : ",") + std::to_string(group);
    args.push_back("--groups=" + groups);
    return args;
}

std::vector<std::string> LocalUser::runAsHolding(const std::string &capability) const
{
    auto args = runAs();
    // The kernel lets a capability into the ambient set only if it is inheritable too, so both
    // lists name it. The ambient set is what carries it through the start of an ordinary program.
    args.push_back("--inh-caps=-all,+" + capability);
    args.push_back("--ambient-caps=-all,+" + capability);
    return args;
}

platform::ProcessResult LocalUser::runHolding(const std::string &capability,
                                              const std::vector<std::string> &command) const
{
    auto args = runAsHolding(capability);
    // runProcess() takes the program apart from its arguments, so "setpriv" is moved out of the
    // list before the command is appended.
    const std::string program = args.front();
    args.erase(args.begin());
    args.insert(args.end(), command.begin(), command.end());
    return platform::runProcess(program, args);
}

} // namespace vorn::test
