/*
 * Finds the core library on disk, opens it and turns its exports into typed function pointers, and
 * carries strings across its C interface. load() chains the two steps: openLibrary yields a handle
 * from the first candidate that opens, and bind resolves the exports from it. Both report failure
 * as loadFailed, with a text that names the file or the export.
 */
#include "macos/Runner/core_library.h"

#include "platform/bundle.h"
#include "platform/text_forms.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace vorn::host {

std::vector<std::string> CoreLibrary::candidatePaths(std::string_view name)
{
    const std::string file = std::string(name) + std::string(kCoreLibrarySuffix);
    const auto &bundle = platform::Bundle::main();
    const std::string bundlePath = bundle.bundlePath().string();
    std::vector<std::string> paths;
    if (bundle.isValid())
        paths.push_back(bundle.privateFrameworksPath().string() + "/" + file);
    paths.push_back(bundlePath + "/Contents/Frameworks/" + file);
    paths.push_back(bundlePath + "/Contents/MacOS/" + file);
    // The bare file name comes last and leaves the search to the dynamic loader's own rules.
    paths.push_back(file);
    return paths;
}

void *CoreLibrary::openLibrary(std::string_view name)
{
    const std::string file = std::string(name) + std::string(kCoreLibrarySuffix);
    std::string message = std::string(kCoreNotFoundPrefix) + file;
    for (const auto &candidate : candidatePaths(name)) {
        // RTLD_NOW resolves the library's undefined symbols here, so an unresolved one fails this
        // candidate instead of a later call.
        if (void *handle = dlopen(candidate.c_str(), RTLD_NOW))
            return handle;
        // Each failure overwrites the message, so the error thrown in the end describes the last
        // candidate that gave a reason.
        if (const char *error = dlerror())
            message = file + " (" + candidate + "): " + error;
    }
    throw CoreLoadError::loadFailed(message);
}

namespace {

// Gives null for a missing export; used directly for the optional ones, whose pointers must be
// checked before a call.
template <typename Fn> Fn lookup(void *handle, const char *name)
{
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

template <typename Fn> Fn require(void *handle, const char *name)
{
    auto fn = lookup<Fn>(handle, name);
    if (fn == nullptr)
        throw CoreLoadError::missingSymbol(name);
    return fn;
}

} // namespace

// Takes over the handle: a failure closes it, while success leaves it open because the stored
// pointers lead into the library. If Startup and Stop are both missing, the error names Startup,
// as the first failed lookup ends the work.
std::shared_ptr<const CoreLibrary> CoreLibrary::bind(void *handle)
{
    auto library = std::make_shared<CoreLibrary>();
    try {
        // The order of the lookups decides which missing export is named.
        library->startup = require<VornStartupFn>(handle, "Startup");
        library->request = require<VornRequestFn>(handle, "Request");
        library->setAccessToken = require<VornSetAccessTokenFn>(handle, "SetAccessToken");
        library->getAppData = require<VornGetAppDataFn>(handle, "GetAppData");
        library->forceGetAppData = require<VornForceGetAppDataFn>(handle, "ForceGetAppData");
        library->freeCString = require<VornFreeCStringFn>(handle, "FreeCString");
        library->getCachedAppData = lookup<VornGetCachedAppDataFn>(handle, "GetCachedAppData");
        library->connect = require<VornConnectFn>(handle, "Connect");
        library->setTagAndMode = require<VornSetTagAndModeFn>(handle, "SetTagAndMode");
        library->stop = require<VornStopFn>(handle, "Stop");
        library->getState = require<VornGetStateFn>(handle, "GetState");
        library->probeServerLatency = require<VornProbeServerLatencyFn>(handle, "ProbeServerLatency");
        library->setDirectDomains = lookup<VornSetListFn>(handle, "SetDirectDomains");
        library->setProxyDomains = lookup<VornSetListFn>(handle, "SetProxyDomains");
        library->setDirectIPs = lookup<VornSetListFn>(handle, "SetDirectIPs");
        library->setProxyIPs = lookup<VornSetListFn>(handle, "SetProxyIPs");
        library->setAllowLAN = lookup<VornSetAllowLANFn>(handle, "SetAllowLAN");
        library->onNetworkChange = lookup<VornOnNetworkChangeFn>(handle, "OnNetworkChange");
    } catch (const CoreLoadError &error) {
        dlclose(handle);
        throw CoreLoadError::loadFailed(std::string(kCoreMissingExportPrefix) + error.text());
    }
    return library;
}

std::shared_ptr<const CoreLibrary> CoreLibrary::load()
{
    return bind(openLibrary(kCoreLibraryBaseName));
}

std::string takeCoreString(const CoreLibrary &library, char *returned)
{
    if (returned == nullptr)
        return {};
    // The copy must be made before the release, which ends the life of the returned memory.
    std::string text = platform::repairUtf8(returned);
    library.freeCString(returned);
    return text;
}

CoreArgument::CoreArgument(std::optional<std::string_view> text)
{
    if (!text)
        return;
    // One byte more than the text for the terminator: "abc" takes 4 bytes, and an empty text takes
    // 1, which keeps it distinct from an absent value's null pointer.
    _copy = static_cast<char *>(std::malloc(text->size() + 1));
    if (_copy == nullptr)
        throw std::bad_alloc();
    // An empty view may hold a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!text->empty())
        std::memcpy(_copy, text->data(), text->size());
    _copy[text->size()] = '\0';
}

CoreArgument::~CoreArgument()
{
    // Pairs with malloc above; for an absent value the pointer is null and free does nothing.
    std::free(_copy);
}

} // namespace vorn::host
