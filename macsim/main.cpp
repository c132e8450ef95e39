// The one program behind every stand-in of the simulated Mac: it runs as the
// tool its name says (networksetup, launchctl, osascript, ...) when called
// through a link at the tool's Mac path, and as `vorn-sim` otherwise. Every
// stand-in call obeys injected faults and is written to the call journal.
#include "macsim/sim_root.h"
#include "macsim/tools.h"
#include "macsim/vorn_sim_cli.h"
#include "platform/mac_path.h"
#include "platform/sim_control.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <thread>
#include <unistd.h>

namespace {

void writeAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

} // namespace

int main(int argc, char **argv)
{
    using namespace vorn;
    const std::string invoked = argc > 0 ? argv[0] : "vorn-sim";
    const std::string name = std::filesystem::path(invoked).filename().string();
    const macsim::Arguments args(argv + (argc > 0 ? 1 : 0), argv + argc);

    const auto tool = macsim::standInFor(name);
    if (!tool)
        return macsim::vornSimMain(args);

    const auto root = macsim::findRoot(invoked);
    if (!root) {
        writeAll(2, name + ": no simulated Mac: set VORN_SIM_ROOT or run the tool from its place under the root\n");
        return 70;
    }
    setenv(platform::kSimRootVariable, root->c_str(), 1);

    const auto start = platform::sim::nowMicros();
    std::string input;
    if (macsim::readsInput(*tool, args))
        input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());

    macsim::ToolResult result;
    const auto fault = platform::sim::takeFault(*tool, args);
    if (fault && fault->delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    if (fault && fault->status)
        result = {*fault->status, fault->output, fault->error};
    else
        result = macsim::runStandIn(*tool, args, input);

    writeAll(1, result.out);
    writeAll(2, result.err);
    platform::sim::appendJournal(
        {*tool, args, input, static_cast<long>(::getpid()), start, platform::sim::nowMicros(), result.status});
    return result.status;
}
