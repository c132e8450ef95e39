// The whole TUN path timed in the namespace test bed: toggle → connected and
// toggle → disconnected in TUN mode through the helper (median of the rounds),
// and one large download from the server namespace through the TUN device, the
// engine, the core and a node, against the same download through the node
// directly and with no proxy at all. Prints figures only.
// Usage: bench_system_tun [--rounds N] [--mib N]
#include "tests/netns/system/system_bed.h"
#include "tests/support/wait_until.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

using namespace vorn::test;
using namespace std::chrono;

namespace {

bool tunSessionUp(const SystemBed &bed)
{
    const auto devices = bed.tunDevices();
    return !devices.empty() && bed.splitRoutes(devices.front()) == 16;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Seconds of one download of `mib` MiB from the page server, from the client
// namespace, with curl's extra arguments (a proxy); negative on failure.
double download(const SystemBed &bed, int mib, std::vector<std::string> extra)
{
    std::vector<std::string> argv{"curl", "-fsS", "--noproxy", "", "-o", "/dev/null", "-w", "%{time_total}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(std::string("http://") + NetnsBed::kRemoteV4 + ":" + std::to_string(bed.pagePort()) + "/bytes/" +
                   std::to_string(static_cast<uint64_t>(mib) << 20));
    const auto result = NetnsBed::runIn(bed.net().clientNamespace(), argv, seconds(300));
    return result.exitStatus == 0 ? std::stod(result.output) : -1;
}

// The first node's SOCKS5 address and credentials, as the account's app data gives them.
std::string nodeProxy(const SystemBed &bed)
{
    std::string proxy;
    bed.net().inServer([&] {
        httplib::Client client(bed.service().baseUrl());
        const auto login = client.Post(
            "/v1/login",
            nlohmann::json{{"email", bed.service().demoEmail()}, {"password", bed.service().demoPassword()}}.dump(),
            "application/json");
        if (!login || login->status != 200)
            return;
        const auto services = nlohmann::json::parse(login->body)["data"]["my_services"];
        const std::string token = services.at(0).value("access_token", "");
        const auto data = client.Get("/v1/app/data", {{"Authorization", "Bearer " + token}});
        if (!data || data->status != 200)
            return;
        const auto json = nlohmann::json::parse(data->body);
        const auto &server = json["servers"].at(0);
        proxy = "socks5://" + json["node_auth"].value("username", "") + ":" + json["node_auth"].value("password", "") +
                "@" + server.value("host", "") + ":" + std::to_string(server.value("port", 0));
    });
    return proxy;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 10, mib = 512;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::max(1, std::atoi(argv[i + 1]));
    }
    std::string why;
    if (!NetnsBed::available(&why)) {
        std::cerr << "bench_system_tun: " << why << "\n";
        return 1;
    }
    SystemBed bed;
    auto app = bed.startApp();
    if (app->send(bed.signInCommand()).rfind("ok", 0) != 0 || app->send("tun on").rfind("ok", 0) != 0) {
        std::cerr << "bench_system_tun: cannot sign in or switch TUN mode on\n";
        return 1;
    }

    std::vector<double> up, down;
    for (int round = 0; round < rounds; ++round) {
        auto start = steady_clock::now();
        if (app->send("connect").rfind("ok connected=1", 0) != 0 ||
            !waitUntil([&] { return tunSessionUp(bed); }, kStateDeadline, milliseconds(10))) {
            std::cerr << "bench_system_tun: no TUN session in round " << round << ": " << bed.leftovers() << "\n";
            return 1;
        }
        up.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
        start = steady_clock::now();
        if (app->send("disconnect").rfind("ok connected=0", 0) != 0 || !bed.waitClean(seconds(30)).empty()) {
            std::cerr << "bench_system_tun: the session did not end in round " << round << "\n";
            return 1;
        }
        down.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    }
    std::printf("toggle → connected (TUN session up)   median %7.1f ms   min %7.1f   max %7.1f   (%d rounds)\n",
                median(up), *std::min_element(up.begin(), up.end()), *std::max_element(up.begin(), up.end()), rounds);
    std::printf("toggle → disconnected (nothing left)   median %7.1f ms   min %7.1f   max %7.1f\n", median(down),
                *std::min_element(down.begin(), down.end()), *std::max_element(down.begin(), down.end()));

    const double direct = download(bed, mib, {});
    const double node = download(bed, mib, {"--proxy", nodeProxy(bed)});
    app->send("connect");
    waitUntil([&] { return tunSessionUp(bed); }, kStateDeadline, milliseconds(10));
    const double tun = download(bed, mib, {});
    app->send("disconnect");
    auto rate = [&](double seconds) { return seconds > 0 ? mib * 8.0 * 1.048576 / seconds / 1000 : 0.0; };
    std::printf("download of %d MiB: no proxy %.2f Gbit/s, node directly %.2f Gbit/s, whole TUN path %.2f Gbit/s\n",
                mib, rate(direct), rate(node), rate(tun));
    std::printf("ratio TUN path / node directly: %.2f\n", node > 0 && tun > 0 ? node / tun : 0.0);
    return 0;
}
