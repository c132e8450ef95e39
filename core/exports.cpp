// The C exports of core.dylib. Each one is a thin, exception-proof wrapper over
// the controller; every returned string is a malloc'd copy for FreeCString.
#include "platform/core_api.h"

#include "core/c_string.h"
#include "core/core_log.h"
#include "core/core_state.h"

#include <cstdlib>

using vorn::core::copyOut;
using vorn::core::CoreController;
using vorn::core::RuleList;

namespace {

template <typename Work> char *answer(const char *what, Work &&work)
{
    try {
        return copyOut(work());
    } catch (const std::exception &error) {
        vorn::core::logWarn(std::string(what) + " failed: " + error.what());
    } catch (...) {
        vorn::core::logWarn(std::string(what) + " failed");
    }
    return copyOut(R"({"error":"内部错误，请稍后再试"})");
}

CoreController &core()
{
    return CoreController::instance();
}

// The host never unloads the library; this runs at process exit (or dlclose)
// and ends the IO threads before the rest of the process goes away.
__attribute__((destructor)) void shutdownCore()
{
    try {
        core().shutdown();
    } catch (...) {
    }
}

} // namespace

extern "C" {

void Startup(char *appDir, char *deviceInfo)
{
    try {
        core().startup(appDir, deviceInfo);
    } catch (...) {
    }
}

char *Request(char *method, char *path, char *body)
{
    return answer("Request", [&] { return core().request(method, path, body); });
}

char *SetAccessToken(char *token)
{
    return answer("SetAccessToken", [&] { return core().setAccessToken(token); });
}

char *GetAppData(void)
{
    return answer("GetAppData", [] { return core().getAppData(); });
}

char *ForceGetAppData(void)
{
    return answer("ForceGetAppData", [] { return core().forceGetAppData(); });
}

char *GetCachedAppData(void)
{
    return answer("GetCachedAppData", [] { return core().getCachedAppData(); });
}

char *Connect(char *tag, char *mode, int32_t port)
{
    return answer("Connect", [&] { return core().connect(tag, mode, port); });
}

// The host resolves this export but drives node and mode changes through
// Connect; here it switches on the current port.
char *SetTagAndMode(char *tag, char *mode)
{
    return answer("SetTagAndMode", [&] { return core().setTagAndMode(tag, mode); });
}

char *Stop(void)
{
    return answer("Stop", [] { return core().stop(); });
}

char *GetState(void)
{
    return answer("GetState", [] { return core().getState(); });
}

char *ProbeServerLatency(char *tag)
{
    return answer("ProbeServerLatency", [&] { return core().probeServerLatency(tag); });
}

char *SetDirectDomains(char *json)
{
    return answer("SetDirectDomains", [&] { return core().setRuleList(RuleList::DirectDomains, json); });
}

char *SetProxyDomains(char *json)
{
    return answer("SetProxyDomains", [&] { return core().setRuleList(RuleList::ProxyDomains, json); });
}

char *SetDirectIPs(char *json)
{
    return answer("SetDirectIPs", [&] { return core().setRuleList(RuleList::DirectIPs, json); });
}

char *SetProxyIPs(char *json)
{
    return answer("SetProxyIPs", [&] { return core().setRuleList(RuleList::ProxyIPs, json); });
}

char *SetAllowLAN(int32_t allow)
{
    return answer("SetAllowLAN", [&] { return core().setAllowLan(allow != 0); });
}

char *OnNetworkChange(char *iface)
{
    return answer("OnNetworkChange", [&] { return core().onNetworkChange(iface); });
}

void FreeCString(char *p)
{
    std::free(p);
}

} // extern "C"
