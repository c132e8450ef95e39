// Who listens on the local proxy port, decided once per look. The listening
// sockets that would take a connection to the proxy's address (127.0.0.1, and
// ::1) on the port, and the user of each, come from the kernel's socket table
// (platform/net/listen_sockets.h); listeners at other addresses of the port or
// on other ports are not asked for.
// Only sockets of the recorded user (the user of the application that installed
// the helper, as the install script recorded it in the helper's root-owned
// support folder) are looked at further: the processes behind them are found
// among that user's processes only, by a walk of their descriptors for the
// sockets' inodes, so another user's processes, however many descriptors they
// hold, neither slow the look nor come first; another user's socket is neither
// served nor killed and costs nothing but the table.
//
// The product's listener is a process of the recorded user whose executable is
// the very file (device and inode) the record names; a name, a path that reads
// the same (a private mount can put another file there) or the name a process
// gives itself is not enough. An executable replaced on disk while it runs
// (the kernel then names it "<path> (deleted)") still counts.
//
// The markers count only from a folder and as files that nobody but root and
// the recorded user can have put there (platform/marker_folder.h); otherwise
// they count as absent, and a line says why each time the reason changes. The
// port comes from the port marker (else the default port); the markers' user is
// the owner of a port marker that counts, and nobody when there is none.
//
// A listener of the recorded user that is not the product's is killed only when
// nothing about it is in doubt and ending it cannot hurt the system or another
// user: everything about it was read, a usable record exists, its program does
// not have the product's file name (a moved or another copy of the application
// is neither served nor killed), it belongs to the markers' user, never to
// root, and the port is 1024 or higher. The kill is pinned to the process that
// was looked at: a pidfd is opened for it, the process behind it must still
// hold the socket and run the same program, and the signal goes through the pidfd.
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

// The path of the process's executable; nothing when it cannot be read.
std::optional<std::string> processExecutable(int pid);

// A file as the kernel knows it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity &) const = default;
};
// The file that the process runs (a stat through /proc/<pid>/exe).
std::optional<FileIdentity> processExecutableFile(int pid);

// A process that holds a listening socket on the port.
struct PortListener {
    int pid = 0;
    std::optional<std::string> name;            // the command's name
    std::optional<std::string> executable;      // the path /proc gives
    std::optional<FileIdentity> executableFile; // the file itself
    std::optional<uid_t> owner;                 // its real and effective user
    uint64_t socket = 0;                        // the inode of the socket it holds
    // Everything about it was read.
    bool complete() const { return name && executable && executableFile && owner; }
};

// The installed application as its record names it.
struct ProductFile {
    std::string executable;
    std::optional<FileIdentity> file; // nothing when the recorded path cannot be looked at
    std::optional<uid_t> user;
};

// What one look rests on: the record and the markers, read once.
struct ListenerPolicy {
    int port = 0;                       // the port to look at
    std::optional<ProductFile> product; // from a usable record
    std::optional<uid_t> markersUser;   // whose listeners may be killed
    bool tunMode = false;               // TUN mode is wanted
    bool systemProxyDisabled = false;   // the system proxy must not be set
};
// The record, then the markers that count: the port and the markers' user from
// one look at the port marker (one that counts: its port and owner; none, or
// any other: the default port and no user), and the presence markers that count.
ListenerPolicy currentListenerPolicy();

// The listener runs the recorded application as the recorded user.
bool listenerIsProduct(const PortListener &listener, const ListenerPolicy &policy);

enum class ListenerAction { None, Kill, LeaveAlone };

// None for the product's listener (or the helper itself); Kill for a foreign one
// as described above; LeaveAlone for any other.
ListenerAction foreignListenerAction(const PortListener &listener, int port, int ownPid, const ListenerPolicy &policy);
// Why a listener that is not the product's may not be killed (also the log
// line's reason); nothing when it may.
const char *leftAloneReason(const PortListener &listener, int port, const ListenerPolicy &policy);

// The processes of the user (real and effective user both) that hold one of the
// sockets, found by a walk of that user's processes' descriptors under proc;
// a process that could not be read whole is left out.
std::vector<PortListener> socketHolders(const std::vector<uint64_t> &sockets, uid_t user,
                                        const std::string &proc = "/proc");

// Kills the listener's process (SIGKILL) when the process behind a pidfd opened
// for its pid still holds its socket and runs the same file as the same user;
// true when the signal went out.
bool killListener(const PortListener &listener, const std::string &proc = "/proc");

// What tells whether the process seen earlier is still the same one: its start
// time and its executable.
struct ProcessIdentity {
    uint64_t startTime = 0;
    std::string executable;
    std::optional<FileIdentity> executableFile;
    bool operator==(const ProcessIdentity &) const = default;
};
std::optional<ProcessIdentity> processIdentity(int pid);

// One look at the port.
struct PortLook {
    // The listening sockets that take the loopback connections on the port
    // (none when the table cannot be read).
    std::vector<net::ListenSocket> sockets;
    // The user's processes that hold the user's sockets.
    std::vector<PortListener> holders;
};

// The look at the port for a user, the process walk made only when the user's
// sockets on the port changed or a process found last has ended (or runs
// another program now): each call reads the kernel's socket table and the
// known processes' identities, which cost microseconds. A walk that found
// nobody (a socket in flight between processes) is not made again for the same
// sockets for a while, which doubles from ownerLookRetryFirst up to
// ownerLookRetryMost with each such walk. Other users' sockets never cause a
// walk. Safe from any thread.
class PortOwnerWatch {
public:
    struct Sources {
        // The listening sockets that take the loopback connections on the
        // port; nothing when the table cannot be read.
        std::function<std::optional<std::vector<net::ListenSocket>>(int port)> sockets;
        std::function<std::vector<PortListener>(const std::vector<uint64_t> &sockets, uid_t user)> holders;
        std::function<std::optional<ProcessIdentity>(int pid)> identity;
        std::function<std::chrono::steady_clock::time_point()> now;
    };
    static Sources realSources();

    explicit PortOwnerWatch(Sources sources = realSources());
    // Without a user only the sockets are given.
    PortLook look(int port, std::optional<uid_t> user);

private:
    struct Key {
        int port = 0;
        uid_t user = 0;
        std::vector<net::ListenSocket> sockets; // the user's
        bool operator==(const Key &) const = default;
    };
    struct Known {
        Key key;
        std::vector<PortListener> holders;
        std::vector<ProcessIdentity> identities;
    };
    // Nobody found behind these sockets, and when to look again.
    struct Doubtful {
        Key key;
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

// What a tick acts on: everything downstream (the system proxy, its "ours"
// tests, the engine) takes the port from here and reads no marker again.
struct PortDecision {
    int port = 0;
    bool productListens = false;
    bool tunMode = false; // TUN mode wanted (only while the product listens)
    bool systemProxyDisabled = false;
    // The system proxy is wanted.
    bool proxyWanted() const { return productListens && !systemProxyDisabled; }
    bool operator==(const PortDecision &) const = default;
};

PortDecision decidePort(const ListenerPolicy &policy, const PortLook &look);

// The daemon's look: the policy, the port's sockets and the recorded user's
// processes behind them, and the decision. When the product does not listen, a
// foreign listener of the recorded user is killed when allowed; every other
// listener is left alone, which a line says at most every 30 s.
PortDecision lookAtPort();

} // namespace vorn::helper
