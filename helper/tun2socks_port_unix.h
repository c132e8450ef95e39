// Who listens on the local proxy port: the listening process from lsof, its
// name from ps, and whether it is the product's. The product's listener is
// recognised by its executable's file name (the target of /proc/<pid>/exe),
// which the process cannot choose for itself, unlike the name ps shows.
//
// Any other process on the port is killed, but only when that cannot hurt the
// system: never a process of root, never on a port below 1024.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vorn::helper {

// The first process id that `lsof -iTCP:<port> -sTCP:LISTEN -n -P -t` prints.
std::optional<int> getListeningPID(int port);
// `ps -p <pid> -o comm=`, trimmed; nothing when it fails or prints nothing.
std::optional<std::string> getProcessName(int pid);
// The path of the process's executable; nothing when it cannot be read.
std::optional<std::string> processExecutable(int pid);
// The user that owns the process; nothing when it cannot be read.
std::optional<uid_t> processOwner(int pid);

// The executable's file name, lower-cased, equals the product slug or starts with it.
bool processNameMatchesProduct(std::string_view executable);

// A listener on the port as the supervisor sees it.
struct PortListener {
    int pid = 0;
    std::optional<std::string> name;       // from ps
    std::optional<std::string> executable; // from /proc
    std::optional<uid_t> owner;
};

enum class ListenerAction { None, Kill, LeaveAlone };

// None for the product's listener (or the helper itself); Kill for a foreign
// one that may be killed; LeaveAlone for one of root or on a port below 1024.
ListenerAction foreignListenerAction(const PortListener &listener, int port, int ownPid);

// The listener on the port now, or nothing.
std::optional<PortListener> portListener(int port);

// Whether the listener is the product's (its name known, its executable's name the product's).
bool listenerIsProduct(const std::optional<PortListener> &listener);

// A process of the product listens on ListenPort().
bool socks5PortOwnedByProduct();
// Kills a foreign listener on ListenPort() when allowed; else logs, at most
// every 30 s, that it is left alone.
void clearForeignSocks5Listeners();
// The same for a listener already found on the port.
void clearForeignSocks5Listener(std::optional<PortListener> listener, int port);

} // namespace vorn::helper
