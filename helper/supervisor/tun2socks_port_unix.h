// Who listens on the local proxy port: the listening process from lsof, its
// name from ps, its executable and owner from /proc, and whether it is the
// product's. The product's listener is the process whose executable is the
// application that installed the helper, as the install script recorded it in
// the helper's root-owned support folder (an executable replaced on disk while
// it runs still counts: the kernel then names it "<path> (deleted)"). Neither a
// program's name nor the name a process gives itself is enough.
//
// Any other process on the port is killed, but only when that cannot hurt the
// system or another user: only a process of the user who owns the markers (the
// user of the port marker, else the user who installed), never one of root,
// never on a port below 1024.
#pragma once

#include "platform/net/listen_sockets.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vorn::helper {

// The first process id that `lsof -iTCP:<port> -sTCP:LISTEN -n -P -t` prints.
std::optional<int> getListeningPID(int port);
// `ps -p <pid> -o comm=`, trimmed; nothing when it fails or prints nothing.
std::optional<std::string> getProcessName(int pid);
// The path of the process's executable; nothing when it cannot be read.
std::optional<std::string> processExecutable(int pid);
// The user that owns the process; nothing when it cannot be read.
std::optional<uid_t> processOwner(int pid);

// A listener on the port as the supervisor sees it.
struct PortListener {
    int pid = 0;
    std::optional<std::string> name;       // from ps
    std::optional<std::string> executable; // from /proc
    std::optional<uid_t> owner;
};

// What the decisions about a listener rest on, read afresh for each decision.
struct ListenerPolicy {
    std::optional<std::string> productExecutable; // recorded when the helper was installed
    std::optional<uid_t> markersUser;             // whose foreign listeners may be killed
};
// The installed application's record and the owner of the port marker (else the
// user in the record).
ListenerPolicy currentListenerPolicy();

// The executable (as /proc names it, " (deleted)" allowed) is the product's.
bool executableIsProduct(std::string_view executable, const ListenerPolicy &policy);

enum class ListenerAction { None, Kill, LeaveAlone };

// None for the product's listener (or the helper itself); Kill for a foreign
// one of the markers' user; LeaveAlone for any other (root's, another user's,
// one whose owner cannot be read, or one on a port below 1024).
ListenerAction foreignListenerAction(const PortListener &listener, int port, int ownPid, const ListenerPolicy &policy);

// Whether the listener is the product's (its name known, its executable the product's).
bool listenerIsProduct(const std::optional<PortListener> &listener, const ListenerPolicy &policy);

// The listener on the port now, looked up as the tools tell it (lsof, ps, the
// executable, the owner), or nothing.
std::optional<PortListener> portListener(int port);

// What tells whether the process seen earlier is still the same one: its start
// time and its executable.
struct ProcessIdentity {
    uint64_t startTime = 0;
    std::string executable;
    bool operator==(const ProcessIdentity &) const = default;
};
std::optional<ProcessIdentity> processIdentity(int pid);

// The listener on the port, looked up only when the port's listening sockets
// changed or the process found last has ended (or runs another program now):
// each call reads the kernel's socket table and the known process's identity,
// which cost microseconds, and runs the tools only after a change. The answer is
// the lookup's answer for the sockets there are now. A lookup that finds no
// process is not kept, so the next call looks again. Safe from any thread.
class PortOwnerWatch {
public:
    struct Sources {
        // The listening sockets on the port; nothing when the table cannot be read
        // (then every call looks the owner up).
        std::function<std::optional<std::vector<net::ListenSocket>>(int port)> sockets;
        std::function<std::optional<PortListener>(int port)> lookup;
        std::function<std::optional<ProcessIdentity>(int pid)> identity;
    };
    static Sources realSources();

    explicit PortOwnerWatch(Sources sources = realSources());
    std::optional<PortListener> listener(int port);

private:
    struct Known {
        int port = 0;
        std::vector<net::ListenSocket> sockets;
        PortListener listener;
        ProcessIdentity identity;
    };
    Sources _sources;
    std::mutex _mutex;
    std::optional<Known> _known;
};

// The daemon's watch of the port.
PortOwnerWatch &portOwnerWatch();

// A process of the product listens on ListenPort().
bool socks5PortOwnedByProduct();
// Kills a foreign listener on ListenPort() when allowed; else logs, at most
// every 30 s, that it is left alone.
void clearForeignSocks5Listeners();
// The same for a listener already found on the port.
void clearForeignSocks5Listener(std::optional<PortListener> listener, int port);

} // namespace vorn::helper
