// Probes of the forwarding engine under floods, at its stop, in memory and with
// datagrams larger than the MTU, in the namespace bed. Each prints its figures
// as it goes, for every engine given (ours, and a peer when one is named);
// none judges them.
#pragma once

#include "tests/netns/support/netns_bed.h"

#include <functional>
#include <string>
#include <vector>

namespace vorn::bench {

struct ProbeEngine {
    std::string name;
    // The command that starts it at an MTU towards a SOCKS5 URL.
    std::function<std::vector<std::string>(int mtu, const std::string &proxyUrl)> command;
};

struct ProbeOptions {
    int seconds = 5;  // of each iperf3 run
    int idle = 1000;  // idle connections
    int stalled = 50; // downloads whose client never reads
    int stopRuns = 10;
    int stopDownloads = 300;
    std::string proxy; // the SOCKS5 server's "address:port", to tell its sockets apart
    int churnSeconds = 90;
};

// Which probes: "udp-flood", "syn-flood", "stop", "memory", "fragments", "udp-pause",
// "udp-dns", "fragment-flood", "churn"; and "stop-1000", "reconnect", "abort-reconnect", "fin-loss"; "udp-spread",
// "udp-empty", "udp-ports-in-turn", "udp-answered-once".
void runProbes(const test::NetnsBed &bed, const std::vector<ProbeEngine> &engines, const ProbeOptions &options,
               const std::vector<std::string> &which);

// New connections again and again (tun_engine_churn.cpp).
void churn(const test::NetnsBed &bed, const ProbeEngine &engine, const ProbeOptions &options);

// How TCP connections end (tun_engine_tcp_ends.cpp): clients that reconnect at
// once from the same port (after the server's close, or after resetting a
// download), and closes while the server's FINs are lost.
void reconnect(const test::NetnsBed &bed, const ProbeEngine &engine, const ProbeOptions &options);
void abortReconnect(const test::NetnsBed &bed, const ProbeEngine &engine, const ProbeOptions &options);
void finLoss(const test::NetnsBed &bed, const ProbeEngine &engine, const ProbeOptions &options);

} // namespace vorn::bench
