// Who listens on the local proxy port: the listening process from lsof, its
// name from ps, its executable (the path /proc gives and the file itself) and
// its owner, and whether it is the product's. The product's listener is the
// process whose executable is the very file (device and inode) of the
// application that installed the helper, as the install script recorded it in
// the helper's root-owned support folder; a name, a path that reads the same (a
// private mount can put another file there) or the name a process gives itself
// is not enough. An executable replaced on disk while it runs (the kernel then
// names it "<path> (deleted)") still counts when it runs as the recorded user.
//
// Another process on the port is killed only when nothing about it is in doubt
// and ending it cannot hurt the system or another user: its name, executable and
// owner were all read, a usable record exists, its program does not have the
// product's file name (a moved or another copy of the application is neither
// served nor killed), it belongs to the user who owns the markers (the owner of
// a usable port marker, else, when there is no marker at all, the recorded
// user), never to root, and the port is 1024 or higher.
#pragma once

#include "platform/net/listen_sockets.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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

// A file as the kernel knows it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity &) const = default;
};
// The file that the process runs (a stat through /proc/<pid>/exe).
std::optional<FileIdentity> processExecutableFile(int pid);

// A listener on the port as the supervisor sees it.
struct PortListener {
    int pid = 0;
    std::optional<std::string> name;            // from ps
    std::optional<std::string> executable;      // the path /proc gives
    std::optional<FileIdentity> executableFile; // the file itself
    std::optional<uid_t> owner;
    // Everything about it was read.
    bool complete() const { return name && executable && executableFile && owner; }
};

// The installed application as its record names it.
struct ProductFile {
    std::string executable;
    std::optional<FileIdentity> file; // nothing when the recorded path cannot be looked at
    std::optional<uid_t> user;
};

// What the decisions about a listener rest on, read afresh for each decision.
struct ListenerPolicy {
    int port = 0;                       // the port to look at
    std::optional<ProductFile> product; // from a usable record
    std::optional<uid_t> markersUser;   // whose listeners may be killed
};
// The port and the markers' user from one look at the port marker (a usable
// marker: its port and owner; none: the default port and the recorded user; an
// unusable one: the default port and no user), and the installed application's record.
ListenerPolicy currentListenerPolicy();

// The listener runs the recorded application.
bool listenerIsProduct(const std::optional<PortListener> &listener, const ListenerPolicy &policy);

enum class ListenerAction { None, Kill, LeaveAlone };

// None for the product's listener (or the helper itself); Kill for a foreign one
// as described above; LeaveAlone for any other.
ListenerAction foreignListenerAction(const PortListener &listener, int port, int ownPid, const ListenerPolicy &policy);
// Why a listener that is not the product's may not be killed (also the log
// line's reason); nothing when it may.
const char *leftAloneReason(const PortListener &listener, int port, const ListenerPolicy &policy);

// The listener on the port now, looked up as the tools tell it (lsof, ps, the
// executable, the owner), or nothing.
std::optional<PortListener> portListener(int port);

// What tells whether the process seen earlier is still the same one: its start
// time and its executable.
struct ProcessIdentity {
    uint64_t startTime = 0;
    std::string executable;
    std::optional<FileIdentity> executableFile;
    bool operator==(const ProcessIdentity &) const = default;
};
std::optional<ProcessIdentity> processIdentity(int pid);

// The listener on the port, looked up only when the port's listening sockets
// changed or the process found last has ended (or runs another program now):
// each call reads the kernel's socket table and the known process's identity,
// which cost microseconds, and runs the tools only after a change. A complete
// look is kept while the sockets and the process stay. A look that found no
// process (a socket that no process holds, as one in flight between processes)
// or left part of the process unread is kept for the same sockets only for a
// while, which doubles from ownerLookRetryFirst up to ownerLookRetryMost with
// each such look, so that such a socket soon costs one look a minute. Safe from
// any thread.
class PortOwnerWatch {
public:
    struct Sources {
        // The listening sockets on the port; nothing when the table cannot be read
        // (then every call looks the owner up).
        std::function<std::optional<std::vector<net::ListenSocket>>(int port)> sockets;
        std::function<std::optional<PortListener>(int port)> lookup;
        std::function<std::optional<ProcessIdentity>(int pid)> identity;
        std::function<std::chrono::steady_clock::time_point()> now;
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
    // An answer in doubt for these sockets, and when to look again.
    struct Doubtful {
        int port = 0;
        std::vector<net::ListenSocket> sockets;
        std::optional<PortListener> listener;
        std::chrono::steady_clock::time_point lookAgainAt;
        std::chrono::milliseconds wait{0};
    };
    Sources _sources;
    std::mutex _mutex;
    std::optional<Known> _known;
    std::optional<Doubtful> _doubtful;
};

// The daemon's watch of the port.
PortOwnerWatch &portOwnerWatch();

// A process of the product listens on the port.
bool socks5PortOwnedByProduct();
// Kills a foreign listener on the port when allowed; else logs, at most every
// 30 s, that it is left alone.
void clearForeignSocks5Listeners();
// The same for a listener already found on the policy's port.
void clearForeignSocks5Listener(std::optional<PortListener> listener, const ListenerPolicy &policy);

} // namespace vorn::helper
