// vorn-tun-engine: runs the forwarding engine alone until SIGTERM or SIGINT,
// then stops it cleanly and ends with status 0. When the engine stops on its
// own (its device was deleted), it ends with status 1. It brings the device up
// but gives it no address and touches no route.
#include "helper/engine/engine.h"

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <pthread.h>

int main(int argc, char **argv)
{
    using vorn::helper::engine::Config;
    Config config;
    CLI::App app{"Forwards the TCP and UDP traffic of a TUN device to a SOCKS5 proxy", "vorn-tun-engine"};
    app.add_option("--device", config.device, "TUN device to create, e.g. utun4")->required();
    app.add_option("--mtu", config.mtu, "MTU of the device (1 to 65535)")->capture_default_str();
    app.add_option("--proxy", config.proxy, "SOCKS5 proxy, socks5://host:port")->required();
    app.add_option("--loglevel", config.logLevel, "debug, info, warn, error or silent")->capture_default_str();
    app.add_option("--tcp-sndbuf", config.tcpSendBufferSize, "send buffer of proxy-side sockets, N[k|m|g]");
    app.add_option("--tcp-rcvbuf", config.tcpReceiveBufferSize, "receive buffer of proxy-side sockets, N[k|m|g]");
    app.add_flag("--tcp-auto-tuning", config.tcpModerateReceiveBuffer, "let the kernel tune receive buffers");
    app.add_option("--max-connections", config.maxConnections, "cap on concurrent TCP connections")
        ->capture_default_str();
    app.add_option("--relay-threads", config.relayThreads, "threads that relay TCP (0: from the cores)")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    // A peer that has gone must fail a write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The engine's threads inherit the blocked signals, so only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    vorn::helper::engine::Engine engine;
    if (auto error = engine.start(config)) {
        std::fprintf(stderr, "vorn-tun-engine: %s\n", error->c_str());
        return 1;
    }
    // The engine says nothing when it stops on its own: look a few times a second.
    const timespec pause{0, 250'000'000};
    while (sigtimedwait(&signals, nullptr, &pause) < 0) {
        if (!engine.running()) {
            engine.stop();
            std::fprintf(stderr, "vorn-tun-engine: the engine stopped on its own\n");
            return 1;
        }
    }
    engine.stop();
    return 0;
}
