// vorn-demo-service: the demo account service with its demo nodes, on loopback
// (or on the address given with --listen, as in a network namespace of its own).
// The first line it prints is its base address; then the demo account (when
// one was created) and the nodes.
#include "service/account_store.h"
#include "service/api_server.h"
#include "service/crypto.h"
#include "service/demo_nodes.h"

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

using namespace vorn::service;

namespace {

constexpr const char *kAccountFile = "accounts.json";
constexpr const char *kLockFile = ".lock";
constexpr size_t kDemoPasswordLength = 16;
constexpr auto kTrafficFlushInterval = std::chrono::seconds(5);

// Returns the exit code, so that main can print and leave in one statement.
int fail(const std::string &message)
{
    std::fprintf(stderr, "vorn-demo-service: %s\n", message.c_str());
    return 1;
}

} // namespace

// Sets up in dependency order: options, locked data folder, account store, signal mask, nodes, API
// server, helper threads. Serving then blocks this thread, and the shutdown steps follow it.
// Locals are destroyed in reverse order, so the server goes before the nodes and the nodes before
// the store they refer to.
int main(int argc, char **argv)
{
    CLI::App cli{"The demo account service of Vorn VPN with its demo nodes, on 127.0.0.1"};
    std::string listen = "127.0.0.1";
    int port = 8787;
    std::string dataDir = "vorn-demo-data";
    bool createDemo = false;
    std::string demoEmail = "demo@vorn.local";
    double sessionTtl = 7 * 24 * 3600;
    int nodePortBase = 0;
    ApiOptions api;
    cli.add_option("--listen", listen, "Address of the API and the nodes")->capture_default_str();
    cli.add_option("--port", port, "Port of the API; 0 picks a free one")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    cli.add_option("--data-dir", dataDir, "Folder of the account file")->capture_default_str();
    cli.add_flag("--create-demo-account", createDemo,
                 "Create the demo account (or give it a new password) and print its e-mail and password");
    cli.add_option("--demo-email", demoEmail, "E-mail of the demo account")->capture_default_str();
    cli.add_option("--session-ttl", sessionTtl, "Lifetime of a sign-in session in seconds (fractions allowed)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    // The upper bound leaves room for the ports counted up from the base: the highest base, 65519,
    // puts the eighth node on 65526, still within 65535.
    cli.add_option("--node-port-base", nodePortBase, "First port of the demo nodes; 0 picks free ports")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535 - 16));
    cli.add_option("--latest-version", api.latestVersion, "Version the update check offers")->capture_default_str();
    cli.add_option("--download-url", api.downloadUrl, "Download link of the update check (default <base>/download)");
    cli.add_flag("--force-update", api.forceUpdate, "Mark an offered update as forced");
    cli.add_flag("--node-controls", api.nodeControls, "Serve POST /v1/demo/nodes/stop (stops one node, for tests)");
    cli.add_option("--customer-service-url", api.customerServiceUrl, "Customer-service link (default <base>/support)");
    cli.add_option("--max-body", api.maxBodyBytes, "Largest request body in bytes")->capture_default_str();
    CLI11_PARSE(cli, argc, argv);

    std::error_code code;
    const std::filesystem::path folder = std::filesystem::absolute(dataDir);
    // With an error code passed in, a failure becomes a message and an exit code instead of an
    // exception. A folder that already exists is no error.
    std::filesystem::create_directories(folder, code);
    if (code)
        return fail("cannot create the data folder " + folder.string() + ": " + code.message());
    ::chmod(folder.c_str(), 0700);
    // The descriptor stays open until the process ends, because the lock lasts only as long as it
    // does; the kernel then releases it, even after a crash. LOCK_NB makes a second service on the
    // same folder fail at once instead of waiting.
    int lockFd = ::open((folder / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0)
        return fail("the data folder " + folder.string() + " is in use by another service");

    AccountStore::Options storeOptions;
    storeOptions.file = folder / kAccountFile;
    // Cut to whole milliseconds: 1.5 seconds gives 1500, while 0.0004 passes the option's positive
    // check but gives 0, which is raised to 1 below.
    storeOptions.sessionTtl = std::chrono::milliseconds(static_cast<int64_t>(sessionTtl * 1000));
    if (storeOptions.sessionTtl.count() < 1)
        storeOptions.sessionTtl = std::chrono::milliseconds(1);
    std::string error;
    auto store = AccountStore::open(storeOptions, &error);
    if (!store)
        return fail(error);

    // Signals are taken by one watcher thread; every other thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Has to come before the nodes, the server and the threads below, since a thread takes its
    // mask from its creator. A thread with these signals unblocked could receive SIGTERM with its
    // default action, ending the process without the last flush.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    DemoNodes nodes(*store);
    if (!nodes.start(listen, static_cast<uint16_t>(nodePortBase), &error))
        return fail(error);
    ApiServer server(*store, nodes, api);
    if (!server.bind(listen, static_cast<uint16_t>(port), &error))
        return fail(error);

    // Printed after bind, so that with port 0 it names the port really chosen. std::endl flushes,
    // which lets a program reading through a pipe see the address at once.
    std::cout << server.baseUrl() << std::endl;
    std::cout << "data folder: " << folder.string() << std::endl;
    if (createDemo) {
        // A new password on each run with the flag, printed only after the store has reported ok.
        const std::string password = crypto::randomPassword(kDemoPasswordLength);
        if (store->createOrResetDemoAccount(demoEmail, password) != AccountStore::Status::ok)
            return fail("cannot save the demo account");
        std::cout << "demo account e-mail: " << AccountStore::normalizeEmail(demoEmail) << std::endl;
        std::cout << "demo account password: " << password << std::endl;
    }
    // Taken from the running servers, so this shows the actual ports when the base is 0.
    for (const auto &node : nodes.serversJson())
        std::cout << "node " << node["name"].get<std::string>() << ": " << node["host"].get<std::string>() << ":"
                  << node["port"].get<int>() << (node["show"].get<int>() ? " (shown" : " (hidden") << ", sort order "
                  << node["sort_order"].get<int>() << ")" << std::endl;

    std::mutex stopMutex;
    std::condition_variable stopCondition;
    bool stopping = false;
    std::thread flusher([&] {
        std::unique_lock lock(stopMutex);
        // A timeout with stopping unset returns false and leads to a flush; once stopping is set
        // the wait returns true and the loop ends. The predicate also covers a notification sent
        // before the wait began. flush runs with stopMutex held, so shutdown waits for one in
        // progress.
        while (!stopCondition.wait_for(lock, kTrafficFlushInterval, [&] { return stopping; }))
            store->flush();
    });
    std::thread watcher([&] {
        int number = 0;
        // Also takes a signal that became pending before this thread started, as the signals are
        // blocked. stop() then runs in an ordinary thread, free of the limits on signal handlers.
        sigwait(&signals, &number);
        server.stop();
    });

    const bool served = server.serve();
    // When serve() ends by itself no signal has arrived, and join would wait forever. SIGTERM is
    // blocked, so this kill only makes it pending for sigwait and does not end the process.
    if (!served)
        ::kill(::getpid(), SIGTERM); // releases the watcher
    watcher.join();
    {
        // Changed under the mutex so that the flusher cannot miss it between testing the predicate
        // and going to sleep, which would delay the exit by up to one flush interval.
        std::lock_guard lock(stopMutex);
        stopping = true;
    }
    stopCondition.notify_all();
    flusher.join();
    // The nodes stop before the last flush, so that it also covers traffic their callbacks booked
    // until then.
    nodes.stop();
    store->flush();
    return served ? 0 : fail("the API server stopped unexpectedly");
}
