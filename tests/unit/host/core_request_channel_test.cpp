// The core channel's handler over fake cores: the start check, the argument
// checks, what reaches the core, the forced fetch, the one serial queue, the
// session marker and the network-change feed's hooks.
#include "macos/Runner/core_request_channel.h"
#include "platform/bundle.h"
#include "platform/channels/binary_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/dispatch/main_queue.h"
#include "platform/timings.h"
#include "tests/fixtures/fake_core/fake_core.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/host/fake_network.h"

#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vorn::host;
using namespace std::chrono_literals;
using vorn::platform::EncodableMap;
using vorn::platform::EncodableValue;
using vorn::platform::MethodCall;
using vorn::platform::MethodResponse;
using vorn::platform::stringMap;

namespace {

// A one-shot gate that a test opens from its own thread.
class Gate {
public:
    void open()
    {
        // The flag changes under the mutex, so a waiter cannot miss the notification between
        // testing the flag and going to sleep.
        std::lock_guard lock(_mutex);
        _open = true;
        _cv.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(_mutex);
        // The predicate lets a wait that starts after open() return at once, and sends a spurious
        // wake-up back to sleep.
        _cv.wait(lock, [this] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _open = false;
};

// Collects six bits for each character and emits a byte whenever eight are there. For "TWFu", T
// (19) and W (22) give 1238 in twelve bits; shifted right by four that is 77, "M", and the four
// bits left over begin the next byte. The input must use the standard alphabet.
std::string decodeBase64(const std::string &text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        // Padding ends the data; the bits still waiting are filler and are dropped.
        if (c == '=')
            break;
        // Bytes already emitted stay in the upper bits and are finally shifted out of the unsigned
        // value, which is why the mask below is needed.
        buffer = (buffer << 6) | static_cast<uint32_t>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// Runs a handler against a fake core while the test plays the main thread. The main queue is
// manual: answers and timers run when the test pumps or advances it, so a test that waits must go
// through call() or runUntil(), or advance the clock itself.
class CoreRequestChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ++generation; // a fresh bundle, so a fresh copy of the core loads
        vorn::platform::Bundle::setMainForTesting(bundlePath());
    }
    // The order matters: draining lets queued core work finish, the answers it posted then run
    // while the handler and the test's members still exist, and the handler goes after that.
    // ForcedFetch also calls this by hand between rows, so it must work more than once in a test.
    void TearDown() override
    {
        // Some tests never build a handler here, such as the one that goes through the registered
        // channel.
        if (handler)
            handler->drainQueue();
        main->runPending();
        handler.reset();
        vorn::platform::Bundle::setMainForTesting({});
    }

    std::filesystem::path bundlePath() const { return dir / std::to_string(generation) / "Vorn VPN.app"; }
    // Does not depend on the generation, so the data folder carries over when a test calls SetUp
    // again, while the bundle does not.
    std::filesystem::path appDir() const { return dir / "Application Support" / "vornapp" / "Core"; }
    std::filesystem::path marker() const { return appDir() / "connected"; }

    void makeHandler(const std::string &variant, std::function<void()> beforeLoad = nullptr)
    {
        // The core has to be in the bundle before startup is called, since the load happens at
        // that point and not when the handler is made.
        corePath = vorn::test::installFakeCore(variant, bundlePath() / "Contents/MacOS");
        CoreRequestEnvironment environment;
        // Copies beforeLoad, because this function has returned by the time the loader runs. The
        // hook runs wherever the handler loads the library, and
        // CallsDuringTheFirstStartupAreRefused uses that to hold a startup in the middle.
        environment.loadLibrary = [beforeLoad] {
            if (beforeLoad)
                beforeLoad();
            return CoreLibrary::load();
        };
        environment.appDirectory = [this] { return appDir(); };
        // The feed takes ownership of the fake and the fixture keeps a plain pointer to drive it.
        // The factory runs when the feed starts, so monitor stays null until then, and the pointer
        // must not be used once the feed has let the fake go.
        environment.network.makeMonitor = [this] {
            auto fake = std::make_unique<vorn::test::FakePathMonitor>();
            fake->path = vorn::test::path({{"en0", InterfaceType::wifi}});
            monitor = fake.get();
            return fake;
        };
        environment.network.makeWakeObserver = [this] {
            auto fake = std::make_unique<vorn::test::FakeWakeObserver>();
            observer = fake.get();
            return fake;
        };
        // No default route, so an interface name that a test sees comes from the fake monitor's
        // path and not from the machine running the tests.
        environment.network.defaultRouteInterfaceName = [] { return std::nullopt; };
        handler = std::make_shared<CoreRequestHandler>(environment);
    }

    // Sends a call and runs the main queue until its answer arrives there.
    MethodResponse call(const std::string &method, EncodableValue arguments = {})
    {
        std::optional<MethodResponse> answer;
        const auto mainThread = std::this_thread::get_id();
        // The lambda writes to locals of this function, which is why the function waits for the
        // answer before it returns. The thread check holds for every test that uses call().
        handler->handle(MethodCall{method, std::move(arguments)}, [&](MethodResponse response) {
            EXPECT_EQ(std::this_thread::get_id(), mainThread);
            answer = std::move(response);
        });
        // The limit turns an answer that never comes into a test failure in place of a hang.
        EXPECT_TRUE(main->runUntil([&] { return answer.has_value(); }, 10s)) << method;
        // After a timeout the caller gets a "not implemented" answer, so its own checks can go on
        // and fail without reading an empty optional.
        return answer.value_or(MethodResponse::ofNotImplemented());
    }

    // The fake's state can be looked up only after a successful startup, because the library is
    // not in the process before that. A fatal assertion in here returns from this helper alone and
    // not from the test that called it.
    void start(const std::string &variant = "full")
    {
        makeHandler(variant);
        ASSERT_TRUE(call("startup").isSuccess());
        core = vorn::test::fakeCoreState(corePath);
        ASSERT_NE(core, nullptr);
    }

    // The placeholder keeps a null or non-text value apart from an empty text, which several tests
    // expect as a real answer.
    static std::string textOf(const MethodResponse &response)
    {
        const auto *text = response.value().asString();
        return text ? *text : "<not text>";
    }

    // Members are destroyed in reverse order, so the handler goes before the temporary folder and
    // the main queue it may still use. The queue must therefore stay the first member.
    vorn::platform::ScopedManualMainQueue main;
    vorn::test::TempDir dir{"vorn core channel"};
    int generation = 0;
    std::filesystem::path corePath;
    std::shared_ptr<CoreRequestHandler> handler;
    vorn::test::FakeCoreState *core = nullptr;
    vorn::test::FakePathMonitor *monitor = nullptr;
    vorn::test::FakeWakeObserver *observer = nullptr;
};

// The first check is fatal because the lines after it dereference the error, which a successful
// answer does not have.
void expectError(const MethodResponse &response, const std::string &code, const std::string &message)
{
    ASSERT_TRUE(response.isError());
    EXPECT_EQ(response.error()->code(), code);
    EXPECT_EQ(response.error()->message(), message);
}

// Each refusal names the action the user tried, so the text depends on the method. Both app data
// methods share one text, and so do the four rule setters. A method that needs a started core also
// needs a row here to be covered.
const std::pair<const char *, const char *> kNotStartedMessages[] = {
    {"setAccessToken", "请先完成 CoreRequest.startup 后再设置登录凭证"},
    {"getAppData", "请先完成 CoreRequest.startup 后再获取应用数据"},
    {"getForceAppData", "请先完成 CoreRequest.startup 后再获取应用数据"},
    {"request", "请先完成 CoreRequest.startup 后再发起请求"},
    {"connect", "请先完成 CoreRequest.startup 后再连接"},
    {"setTagAndMode", "请先完成 CoreRequest.startup 后再切换节点"},
    {"stop", "请先完成 CoreRequest.startup 后再断开连接"},
    {"getState", "请先完成 CoreRequest.startup 后再获取连接状态"},
    {"probeServerLatency", "请先完成 CoreRequest.startup 后再测试节点延迟"},
    {"setDirectDomains", "请先完成 CoreRequest.startup 后再应用自定义规则"},
    {"setProxyDomains", "请先完成 CoreRequest.startup 后再应用自定义规则"},
    {"setDirectIPs", "请先完成 CoreRequest.startup 后再应用自定义规则"},
    {"setProxyIPs", "请先完成 CoreRequest.startup 后再应用自定义规则"},
    {"setAllowLAN", "请先完成 CoreRequest.startup 后再设置允许局域网访问"},
    {"onNetworkChange", "请先完成 CoreRequest.startup 后再处理网络变化"},
};

TEST_F(CoreRequestChannelTest, EveryMethodIsRefusedBeforeStartup)
{
    makeHandler("full");
    for (const auto &[method, message] : kNotStartedMessages) {
        SCOPED_TRACE(method);
        // Valid arguments: the start check comes before every other check.
        expectError(
            call(method,
                 stringMap(
                     {{"token", "t"}, {"path", "/"}, {"tag", "a"}, {"mode", "rule"}, {"json", "[]"}, {"allow", true}})),
            "not_started", message);
    }
    EXPECT_EQ(vorn::test::fakeCoreState(corePath), nullptr); // nothing was even loaded
}

TEST_F(CoreRequestChannelTest, FailedStartupLeavesEverythingRefused)
{
    // The load fails on a named export, and the load error's text becomes the message without any
    // prefix. OtherLoadErrorsGetTheGenericMessage covers the other kind of exception.
    makeHandler("no_set_tag_and_mode");
    expectError(call("startup"), "startup_failed", "原生库缺少导出符号 SetTagAndMode");
    expectError(call("getState"), "not_started", "请先完成 CoreRequest.startup 后再获取连接状态");
    EXPECT_FALSE(handler->isStarted());
}

TEST_F(CoreRequestChannelTest, OtherLoadErrorsGetTheGenericMessage)
{
    // Called for its set-up; the handler it makes is replaced below by one whose loader throws.
    makeHandler("full");
    CoreRequestEnvironment environment;
    // The return type must be written out, since a lambda that only throws would be deduced to
    // return void and would not fit the loader's signature.
    environment.loadLibrary = []() -> std::shared_ptr<const CoreLibrary> { throw std::runtime_error("boom"); };
    environment.appDirectory = [this] { return appDir(); };
    handler = std::make_shared<CoreRequestHandler>(environment);
    expectError(call("startup"), "startup_failed", "加载 core.dylib 失败：boom");
}

TEST_F(CoreRequestChannelTest, CallsDuringTheFirstStartupAreRefused)
{
    // The first gate reports that the load has begun and the second holds it there, so the test
    // knows for certain that startup is neither waiting nor finished.
    Gate loading, release;
    makeHandler("full", [&] {
        loading.open();
        release.wait();
    });
    std::optional<MethodResponse> startup;
    handler->handle(MethodCall{"startup", {}}, [&](MethodResponse r) { startup = std::move(r); });
    loading.wait(); // the startup is running on the queue now
    // The serial queue is blocked in the loader here, so this answer can arrive only if the
    // refusal is made without going through the queue. Otherwise call() would run into its
    // ten-second limit.
    expectError(call("getState"), "not_started", "请先完成 CoreRequest.startup 后再获取连接状态");
    // Must come before the wait below, since startup cannot answer while the loader is held.
    release.open();
    ASSERT_TRUE(main->runUntil([&] { return startup.has_value(); }));
    EXPECT_TRUE(startup->isSuccess());
    EXPECT_TRUE(call("getState").isSuccess());
}

TEST_F(CoreRequestChannelTest, StartupStartsOnceAndRecreatesTheDirectory)
{
    // The marker is planted as if left by an earlier run, and its folder has to exist before the
    // file can be made.
    std::filesystem::create_directories(appDir());
    std::ofstream(marker()).put('x');
    start();
    EXPECT_FALSE(std::filesystem::exists(marker())) << "the marker is removed at start";
    auto startups = core->callsNamed("Startup");
    ASSERT_EQ(startups.size(), 1u);
    EXPECT_EQ(startups[0].args[0], appDir().string());

    // The second argument is Base64 around a JSON object. value() throws if the core was given a
    // null pointer, which fails the test.
    const auto description = nlohmann::json::parse(decodeBase64(startups[0].args[1].value()));
    // The exact count catches a field that was added or lost, even though just some of the fields
    // are checked by value below.
    EXPECT_EQ(description.size(), 8u);
    EXPECT_EQ(description["AppName"], "沃恩加速器"); // this bundle has no information file
    EXPECT_EQ(description["OS"], "darwin");
    EXPECT_EQ(description["AppVersion"], "");
    EXPECT_FALSE(description["DeviceName"].get<std::string>().empty());
    EXPECT_EQ(description["OSArch"], CoreRequestHandler::machineArch());

    // With the core already started, a second startup still makes sure the folder exists but does
    // not call the core's Startup again, so the count stays at one.
    std::filesystem::remove_all(appDir());
    EXPECT_TRUE(call("startup").isSuccess());
    EXPECT_TRUE(std::filesystem::is_directory(appDir()));
    EXPECT_EQ(core->callsNamed("Startup").size(), 1u);
}

TEST_F(CoreRequestChannelTest, DirectoryFailureIsReportedWithDetails)
{
    makeHandler("full");
    std::filesystem::create_directories(appDir().parent_path());
    // A plain file at the folder's path makes creating the folder fail without touching
    // permissions, so the test does not depend on the user running it.
    std::ofstream(appDir()) << "a file where the folder belongs";
    const auto response = call("startup");
    expectError(response, "startup_failed", "创建 Core 应用目录失败");
    // The details come from the failure itself, so the test asks just for a text and not for its
    // wording.
    EXPECT_NE(response.error()->details().asString(), nullptr);
    EXPECT_FALSE(handler->isStarted());
    // The library stays loaded; a later startup with the folder possible starts the core.
    std::filesystem::remove(appDir());
    // Startup can be tried again once the cause is gone. The count below is one over both
    // attempts, so the failed attempt never reached the core.
    EXPECT_TRUE(call("startup").isSuccess());
    EXPECT_EQ(vorn::test::fakeCoreState(corePath)->callsNamed("Startup").size(), 1u);
}

TEST_F(CoreRequestChannelTest, DeviceDescriptionReadsTheBundle)
{
    const auto description = nlohmann::json::parse(decodeBase64(CoreRequestHandler::defaultDeviceInfo()));
    EXPECT_EQ(description["OS"], "darwin");
    // From here on the description is read from the test build's bundle. The name and identifier
    // are fixed, while the version is merely required to be there, so a new release does not break
    // the test.
    vorn::platform::Bundle::setMainForTesting(vorn::test::bundleDir());
    const auto real = nlohmann::json::parse(decodeBase64(CoreRequestHandler::defaultDeviceInfo()));
    EXPECT_EQ(real["AppName"], "Vorn VPN");
    EXPECT_EQ(real["PackageName"], "com.vornpelto.vornapp");
    EXPECT_FALSE(real["AppVersion"].get<std::string>().empty());

    // The version of the simulated Mac, as the system reports it; never the
    // version of the machine underneath.
    vorn::test::TempDir root;
    // The simulated root is still empty at this point, so the next check sees the fallback
    // version, which has no build part.
    vorn::test::ScopedEnv simRoot("VORN_SIM_ROOT", root.path().string());
    EXPECT_EQ(nlohmann::json::parse(decodeBase64(CoreRequestHandler::defaultDeviceInfo()))["OSVersion"],
              "Version 14.0");
    // The file appears after a description was already made, so the check below also shows that
    // the version is read anew each time. Product version 13.6.1 and build 22G313 become "Version
    // 13.6.1 (Build 22G313)".
    vorn::test::writeFile(root / "System/Library/CoreServices/SystemVersion.plist",
                          "<plist><dict><key>ProductVersion</key><string>13.6.1</string>"
                          "<key>ProductBuildVersion</key><string>22G313</string></dict></plist>");
    const auto mac = nlohmann::json::parse(decodeBase64(CoreRequestHandler::defaultDeviceInfo()));
    EXPECT_EQ(mac["OSVersion"], "Version 13.6.1 (Build 22G313)");
    EXPECT_FALSE(mac["DeviceName"].get<std::string>().empty());
}

TEST_F(CoreRequestChannelTest, ArgumentErrors)
{
    start();
    struct Case {
        const char *method;
        EncodableValue arguments;
        const char *code;
        const char *message;
    };
    // A value of the wrong type counts as missing, so a token of 5 gives the same error as an
    // empty one. An empty path is not listed here because it is accepted; WhatReachesTheCore has
    // that row. An absent argument map fails for setAllowLAN, while an empty map there means
    // false.
    const Case cases[] = {
        {"setAccessToken", stringMap({{"token", ""}}), "invalid_arguments", "token 不能为空"},
        {"setAccessToken", stringMap({{"token", 5}}), "invalid_arguments", "token 不能为空"},
        {"setAccessToken", {}, "invalid_arguments", "token 不能为空"},
        {"request", stringMap({{"method", "GET"}}), "invalid_arguments", "path 不能为空"},
        {"request", stringMap({{"path", 12}}), "invalid_arguments", "path 不能为空"},
        {"connect", stringMap({{"tag", "hk"}}), "invalid_arguments", "tag 和 mode 不能为空"},
        {"connect", stringMap({{"tag", ""}, {"mode", "rule"}}), "invalid_arguments", "tag 和 mode 不能为空"},
        {"setTagAndMode", stringMap({{"mode", "global"}}), "invalid_arguments", "tag 和 mode 不能为空"},
        {"probeServerLatency", stringMap({{"tag", ""}}), "invalid_arguments", "tag 不能为空"},
        {"setDirectDomains", stringMap({{"json", EncodableValue(EncodableMap{})}}), "invalid_arguments",
         "json 不能为空"},
        {"setProxyIPs", {}, "invalid_arguments", "json 不能为空"},
        {"setAllowLAN", {}, "invalid_arguments", "allow 不能为空"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        expectError(call(c.method, c.arguments), c.code, c.message);
    }
    // The fake records each call, so a single Startup shows that all the bad calls were turned
    // away before the core.
    EXPECT_EQ(core->callNames(), std::vector<std::string>{"Startup"}) << "nothing reached the core";
}

TEST_F(CoreRequestChannelTest, MissingOptionalExportsAreCheckedBeforeArguments)
{
    start("no_optional");
    // None of these calls has arguments. With a full core the missing json would be the error, so
    // getting the "unsupported" code shows which check runs first.
    for (const char *method : {"setDirectDomains", "setProxyDomains", "setDirectIPs", "setProxyIPs"})
        expectError(call(method), "routing_rules_unsupported", "当前 Core 版本不支持自定义路由规则，请更新客户端");
    expectError(call("setAllowLAN"), "allow_lan_unsupported", "当前 Core 版本不支持允许局域网访问，请更新客户端");
    expectError(call("onNetworkChange"), "network_change_unsupported",
                "当前 Core 版本不支持网络变化通知，请更新客户端");
    // Without the export there is nothing to tell the core, so startup creates neither the monitor
    // nor the wake observer.
    EXPECT_FALSE(handler->networkFeed().hasNetworkMonitor());
    EXPECT_FALSE(handler->networkFeed().hasWakeObserver());
}

TEST_F(CoreRequestChannelTest, UnknownMethodsAreNotImplemented)
{
    start();
    // Names are matched with their exact case: the core's own export name is no method name, and
    // neither is a near miss.
    EXPECT_TRUE(call("GetState").isNotImplemented());
    EXPECT_TRUE(call("setTagandMode").isNotImplemented());
}

TEST_F(CoreRequestChannelTest, WhatReachesTheCore)
{
    start();
    struct Case {
        const char *method;
        EncodableValue arguments;
        // The trailing underscore is there because export is a C++ keyword. This is the core
        // function called, which is not always the one the method's name suggests: setTagAndMode
        // is expected to arrive as Connect.
        std::string export_;
        // A nullopt stands for a null pointer given to the core, so an absent request body differs
        // from an empty one.
        std::vector<std::optional<std::string>> args;
    };
    // A port is used when it is a number from 1 to 65535 after its fraction is cut off, so 1080.7
    // becomes 1080. Everything else falls back to 7897: 0, -5, 65536, 70000.0, 3000000000, the
    // text "8080" and true. In the same way, a body that is no text becomes null, a force of "yes"
    // still gives a plain GetAppData, and an allow of "true" as text counts as false.
    const Case cases[] = {
        {"setAccessToken", stringMap({{"token", "tok"}}), "SetAccessToken", {"tok"}},
        {"request", stringMap({{"path", "/api"}}), "Request", {"GET", "/api", std::nullopt}},
        {"request", stringMap({{"path", ""}, {"method", "POST"}, {"body", "{}"}}), "Request", {"POST", "", "{}"}},
        {"request",
         stringMap({{"path", "/x"}, {"body", EncodableValue(EncodableMap{})}}),
         "Request",
         {"GET", "/x", std::nullopt}},
        {"getAppData", {}, "GetAppData", {}},
        {"getAppData", stringMap({{"force", "yes"}}), "GetAppData", {}},
        {"connect", stringMap({{"tag", "hk"}, {"mode", "rule"}, {"port", 8080}}), "Connect", {"hk", "rule", "8080"}},
        {"connect", stringMap({{"tag", "hk"}, {"mode", "rule"}, {"port", 0}}), "Connect", {"hk", "rule", "7897"}},
        {"connect", stringMap({{"tag", "hk"}, {"mode", "rule"}, {"port", -5}}), "Connect", {"hk", "rule", "7897"}},
        {"connect", stringMap({{"tag", "hk"}, {"mode", "rule"}, {"port", "8080"}}), "Connect", {"hk", "rule", "7897"}},
        {"connect", stringMap({{"tag", "hk"}, {"mode", "rule"}}), "Connect", {"hk", "rule", "7897"}},
        {"connect", stringMap({{"tag", "hk"}, {"mode", "rule"}, {"port", 1080.7}}), "Connect", {"hk", "rule", "1080"}},
        {"connect",
         stringMap({{"tag", "hk"}, {"mode", "rule"}, {"port", int64_t(3000000000)}}),
         "Connect",
         {"hk", "rule", "7897"}},
        {"connect", stringMap({{"tag", "hk"}, {"mode", "rule"}, {"port", 3e9}}), "Connect", {"hk", "rule", "7897"}},
        {"connect", stringMap({{"tag", "hk"}, {"mode", "rule"}, {"port", true}}), "Connect", {"hk", "rule", "7897"}},
        {"connect", stringMap({{"tag", "hk"}, {"mode", "rule"}, {"port", 65535}}), "Connect", {"hk", "rule", "65535"}},
        {"connect", stringMap({{"tag", "hk"}, {"mode", "rule"}, {"port", 65536}}), "Connect", {"hk", "rule", "7897"}},
        {"connect", stringMap({{"tag", "hk"}, {"mode", "rule"}, {"port", 70000.0}}), "Connect", {"hk", "rule", "7897"}},
        {"setTagAndMode",
         stringMap({{"tag", "jp"}, {"mode", "global"}, {"port", 1081}}),
         "Connect",
         {"jp", "global", "1081"}},
        {"probeServerLatency", stringMap({{"tag", "hk"}}), "ProbeServerLatency", {"hk"}},
        {"setDirectDomains", stringMap({{"json", "[\"a.com\"]"}}), "SetDirectDomains", {"[\"a.com\"]"}},
        {"setProxyDomains", stringMap({{"json", ""}}), "SetProxyDomains", {""}},
        {"setDirectIPs", stringMap({{"json", "[]"}}), "SetDirectIPs", {"[]"}},
        {"setProxyIPs", stringMap({{"json", "[]"}}), "SetProxyIPs", {"[]"}},
        {"setAllowLAN", EncodableValue(EncodableMap{}), "SetAllowLAN", {"0"}},
        {"setAllowLAN", stringMap({{"allow", "true"}}), "SetAllowLAN", {"0"}},
        {"setAllowLAN", stringMap({{"allow", true}}), "SetAllowLAN", {"1"}},
        {"onNetworkChange", {}, "OnNetworkChange", {""}},
        {"onNetworkChange", stringMap({{"iface", "en0"}}), "OnNetworkChange", {"en0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + toDebugString(c.arguments));
        // A connect can be followed by a network notification, so the row's own call is found by
        // its position and not as the last one recorded.
        const size_t before = core->callsSnapshot().size();
        core->script(c.export_, "answer of " + c.export_);
        const auto response = call(c.method, c.arguments);
        EXPECT_EQ(textOf(response), "answer of " + c.export_);
        // Waits for work queued behind the answer, so that it is recorded now and not counted as
        // part of the next row.
        handler->drainQueue();
        const auto calls = core->callsSnapshot();
        // Fatal, because the next lines index the list at this position.
        ASSERT_GT(calls.size(), before);
        EXPECT_EQ(calls[before].name, c.export_);
        EXPECT_EQ(calls[before].args, c.args);
    }
    // The export must be present for the library to load, yet no row leads to a call of it, since
    // switching goes through Connect.
    EXPECT_TRUE(core->callsNamed("SetTagAndMode").empty());
    EXPECT_EQ(core->badFrees, 0);
}

TEST_F(CoreRequestChannelTest, NullAndEmptyAnswersAreEmptyTexts)
{
    start();
    core->script("GetAppData", std::nullopt);
    EXPECT_EQ(textOf(call("getAppData")), "");
    core->script("GetAppData", "");
    EXPECT_EQ(textOf(call("getAppData")), "");
    // Both answers look the same to the caller, but the null one has nothing to free, so the one
    // free belongs to the empty text.
    EXPECT_EQ(core->frees, 1);
}

TEST_F(CoreRequestChannelTest, ForcedFetch)
{
    // One row is a complete run with a new core. The first answer comes from ForceGetAppData, and
    // the cached texts are what later GetCachedAppData calls return, in order.
    struct Case {
        const char *name;
        const char *variant;
        std::string first;
        std::vector<std::string> cached;
        const char *method;
        std::string answer; // "" with a code: that error
        const char *code;
        bool waitsFullLimit;
        size_t cacheReads; // GetCachedAppData calls of an answer that does not wait for the limit
    };
    // A first answer that looks like app data or an auth error is returned at once, with no cache
    // read. "{}" is neither, so the cache is polled: an empty text and a cached auth error are
    // both passed over, and the third read brings the servers. If the limit runs out, the first
    // answer is returned, as "{}" without a cache export. When that answer is empty,
    // getForceAppData reports a timeout and getAppData returns the empty text.
    const Case cases[] = {
        {"unauthorized", "full", "HTTP Unauthorized", {}, "getForceAppData", "HTTP Unauthorized", nullptr, false, 0},
        {"expired", "full", "登录已过期", {}, "getForceAppData", "登录已过期", nullptr, false, 0},
        {"app data", "full", R"({"vornUser":{}})", {}, "getForceAppData", R"({"vornUser":{}})", nullptr, false, 0},
        {"status", "full", R"({"statusCode":401})", {}, "getForceAppData", R"({"statusCode":401})", nullptr, false, 0},
        {"cached later",
         "full",
         "{}",
         {"", R"({"error":"unauthorized"})", R"({"servers":[]})"},
         "getForceAppData",
         R"({"servers":[]})",
         nullptr,
         false,
         3},
        {"no cache export", "no_cached", "{}", {}, "getForceAppData", "{}", nullptr, true, 0},
        {"empty", "full", "", {}, "getForceAppData", "", "app_data_timeout", true, 0},
        {"empty, getAppData", "full", "", {}, "getAppData", "", nullptr, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the previous row's handler and moves to a new bundle path, so each row loads its
        // own copy of the core and its call counts start at zero.
        TearDown();
        SetUp();
        // An answer that must not wait gets a limit it could never reach in a
        // test; one that waits gets a short one.
        vorn::platform::ScopedTimings<CoreRequestTimings> timings(
            {.forcedFetchLimit = c.waitsFullLimit ? 100ms : 600s, .forcedFetchPoll = 5ms});
        start(c.variant);
        core->script("ForceGetAppData", c.first);
        for (const auto &cached : c.cached)
            core->script("GetCachedAppData", cached);
        const auto began = std::chrono::steady_clock::now();
        // getAppData enters the forced fetch through its force argument, while getForceAppData
        // needs no arguments to do so.
        const auto response =
            call(c.method, std::string(c.method) == "getAppData" ? EncodableValue(stringMap({{"force", true}}))
                                                                 : EncodableValue());
        const auto took = std::chrono::steady_clock::now() - began;
        if (c.code)
            expectError(response, c.code, "获取应用数据超时，请稍后再试");
        else
            EXPECT_EQ(textOf(response), c.answer);
        // How many polls fit into the limit depends on scheduling, so a waiting row is checked by
        // its minimum duration. A row that does not wait has an exact number of reads.
        if (c.waitsFullLimit)
            EXPECT_GE(took, 100ms);
        else
            EXPECT_EQ(core->callsNamed("GetCachedAppData").size(), c.cacheReads);
        // The forced export is called once per fetch; the repeats while waiting go to the cache
        // alone.
        EXPECT_EQ(core->callsNamed("ForceGetAppData").size(), 1u);
    }
}

TEST(CoreRequestHandlerTest, AppDataAndAuthErrorShapes)
{
    // These checks look at the text and do not parse it. "user servers" fails for want of the
    // quotes around a key, and "USER" fails although "User" passes, so case is not simply ignored.
    EXPECT_TRUE(CoreRequestHandler::looksLikeAppData(R"({"User":1})"));
    EXPECT_TRUE(CoreRequestHandler::looksLikeAppData(R"({"vorn_user":1})"));
    EXPECT_FALSE(CoreRequestHandler::looksLikeAppData("user servers"));
    EXPECT_FALSE(CoreRequestHandler::looksLikeAppData(""));
    EXPECT_FALSE(CoreRequestHandler::looksLikeAppData(R"({"USER":1})"));
    // Matching is by pieces of text here too: "status_code" directly followed by :401 counts, but
    // the same JSON with a space after the colon does not.
    EXPECT_TRUE(CoreRequestHandler::looksLikeAuthError("got STATUS 401"));
    EXPECT_TRUE(CoreRequestHandler::looksLikeAuthError(R"({"status_code":401})"));
    EXPECT_FALSE(CoreRequestHandler::looksLikeAuthError(R"({"status_code": 401})"));
    EXPECT_TRUE(CoreRequestHandler::looksLikeAuthError("请先登录"));
    EXPECT_FALSE(CoreRequestHandler::looksLikeAuthError("{}"));
}

TEST_F(CoreRequestChannelTest, EveryCoreCallRunsOnOneQueueInArrivalOrder)
{
    start();
    // Holding each call for a moment makes an overlap or a change of order far more likely to show
    // if calls could run side by side.
    core->onEnter = [](const std::string &) { std::this_thread::sleep_for(1ms); };
    std::vector<std::string> sent, answered;
    const char *methods[] = {"getState", "getAppData", "probeServerLatency", "stop", "setAllowLAN"};
    const char *exports[] = {"GetState", "GetAppData", "ProbeServerLatency", "Stop", "SetAllowLAN"};
    // Leaves out the startup call, so the names collected below are those of this test's thirty
    // calls.
    const size_t before = core->callsSnapshot().size();
    std::vector<std::string> expected;
    // Five methods take turns six times without waiting for an answer in between, so the calls
    // pile up and their order is put to the test. They all get the same arguments, of which each
    // uses what it needs.
    for (int i = 0; i < 30; ++i) {
        const int k = i % 5;
        expected.push_back(exports[k]);
        handler->handle(MethodCall{methods[k], stringMap({{"tag", "hk"}, {"allow", true}})},
                        [&answered, k, methods](MethodResponse) { answered.push_back(methods[k]); });
        sent.push_back(methods[k]);
    }
    // The answers are collected as the test pumps the main queue, so this thread alone writes to
    // the vector and it needs no lock.
    ASSERT_TRUE(main->runUntil([&] { return answered.size() == sent.size(); }));
    EXPECT_EQ(answered, sent);
    const auto calls = core->callsSnapshot();
    std::vector<std::string> names;
    for (size_t i = before; i < calls.size(); ++i) {
        names.push_back(calls[i].name);
        // Entry 0 is the Startup call, so this also requires startup to have run on the same
        // thread as everything after it.
        EXPECT_EQ(calls[i].thread, calls[0].thread) << "every call on the same queue";
    }
    EXPECT_EQ(names, expected);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(core->overlaps.load(), 0);
}

TEST_F(CoreRequestChannelTest, MarkerMirrorsTheStateReads)
{
    start();
    struct Case {
        const char *state;
        bool before;
        bool after;
    };
    // The marker appears for a connected value of true or 1. An object with any of the other
    // values listed, or without the key, removes it. A text that is no JSON object says nothing
    // about the connection and leaves the marker as it was, which is why "not json" is tried with
    // the marker both present and absent.
    const Case cases[] = {
        {R"({"connected":true})", false, true},
        {R"({"connected":1})", false, true},
        {R"({"connected":"true"})", true, false},
        {R"({})", true, false},
        {R"({"connected":false})", true, false},
        {"not json", true, true},
        {"[true]", true, true},
        {"not json", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        // Sets the starting point anew so that no row depends on the one before. The braces below
        // make an unnamed stream that creates an empty file; with parentheses the statement would
        // declare something named marker.
        if (c.before)
            std::ofstream{marker()};
        else
            std::filesystem::remove(marker());
        core->script("GetState", c.state);
        EXPECT_EQ(textOf(call("getState")), c.state);
        EXPECT_EQ(std::filesystem::exists(marker()), c.after);
    }
}

TEST_F(CoreRequestChannelTest, TheMarkerIsNeverCreatedThroughALink)
{
    start();
    const auto outside = dir / "outside";
    // The link's target does not exist. Opening the marker for writing in the ordinary way would
    // follow the link and create that file outside the data folder.
    std::filesystem::create_symlink(outside, marker());
    core->script("GetState", R"({"connected":true})");
    call("getState");
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::is_symlink(marker()));
    core->script("GetState", R"({"connected":false})");
    call("getState");
    // Asks about the link itself, because exists() follows links and would be false for this
    // dangling one whether it was removed or not.
    EXPECT_FALSE(std::filesystem::is_symlink(marker())); // the link itself is removed
}

TEST_F(CoreRequestChannelTest, StopRemovesTheMarkerBeforeCallingTheCore)
{
    start();
    std::ofstream{marker()};
    // Starts as true so that the test also fails if the core's Stop is never entered.
    bool markerAtStop = true;
    // Runs inside the core call on the core's thread. The value is read after the answer has
    // arrived, so the two accesses do not meet.
    core->onEnter = [&](const std::string &name) {
        if (name == "Stop")
            markerAtStop = std::filesystem::exists(marker());
    };
    // The core reports an error, yet the marker stays gone: its removal does not depend on how the
    // stop turns out.
    core->script("Stop", R"({"error":"not running"})");
    EXPECT_EQ(textOf(call("stop")), R"({"error":"not running"})");
    EXPECT_FALSE(markerAtStop);
    EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(CoreRequestChannelTest, ConnectReseedsTheNetworkFeed)
{
    start();
    ASSERT_NE(monitor, nullptr);
    ASSERT_NE(observer, nullptr);
    // Gives any pending timer time to fire, so a notification that startup had already caused
    // would show up in the call list below.
    main->advance(1s); // nothing reported yet: the fake sends no first path
    // Even a connect that the core answers with an error is followed by the reseeding.
    core->script("Connect", R"({"error":"x"})");
    call("connect", stringMap({{"tag", "hk"}, {"mode", "rule"}}));
    // The notification is queued behind the connect and may still be waiting when its answer
    // arrives.
    handler->drainQueue();
    EXPECT_EQ(core->callNames(), (std::vector<std::string>{"Startup", "Connect", "OnNetworkChange"}));
    // The reseeding passes no interface name, but the feed notes the current one, en0, as already
    // reported. That is why the same path sent next causes no call.
    EXPECT_EQ(core->callsNamed("OnNetworkChange")[0].args[0], "");
    EXPECT_EQ(handler->networkFeed().lastNotifiedPhysicalInterface(), "en0");

    monitor->send(vorn::test::path({{"en0", InterfaceType::wifi}}));
    main->advance(1s);
    handler->drainQueue();
    EXPECT_EQ(core->callsNamed("OnNetworkChange").size(), 1u);

    // A changed interface is reported after it has been stable for 500 ms. At 499 ms the count is
    // still one, and one more millisecond on the manual clock brings the second call with en5.
    monitor->send(vorn::test::path({{"en5", InterfaceType::wiredEthernet}}));
    main->advance(499ms);
    handler->drainQueue();
    EXPECT_EQ(core->callsNamed("OnNetworkChange").size(), 1u);
    main->advance(1ms);
    handler->drainQueue();
    ASSERT_EQ(core->callsNamed("OnNetworkChange").size(), 2u);
    EXPECT_EQ(core->callsNamed("OnNetworkChange")[1].args[0], "en5");

    // A wake-up is passed on without advancing the clock, so it does not wait for the delay that
    // path changes have, and it carries an empty name.
    observer->didWake();
    handler->drainQueue();
    ASSERT_EQ(core->callsNamed("OnNetworkChange").size(), 3u);
    EXPECT_EQ(core->callsNamed("OnNetworkChange")[2].args[0], "");
    EXPECT_EQ(core->overlaps.load(), 0);
}

TEST_F(CoreRequestChannelTest, RegisteredChannelServesTheUiSide)
{
    // The process's handler with its real surroundings: the bundle's core (one
    // without OnNetworkChange, so no monitor starts) and the data folder under HOME.
    vorn::test::ScopedEnv home("HOME", (dir / "home").string());
    corePath = vorn::test::installFakeCore("no_network_change", bundlePath() / "Contents/MacOS");
    CoreRequestChannel::registerWith(vorn::platform::hostMessenger());
    ASSERT_NE(CoreRequestChannel::channel(), nullptr);
    // Has the same channel name but the other side's messenger, so calls take the whole way
    // through encoding and dispatch, which call() skips by talking to the handler directly.
    const vorn::platform::MethodChannel ui(kCoreChannelName, vorn::platform::uiMessenger());
    auto send = [&](const std::string &method, EncodableValue arguments = {}) {
        std::optional<MethodResponse> answer;
        ui.invokeMethod(method, arguments, [&](const MethodResponse &response) { answer = response; });
        EXPECT_TRUE(main->runUntil([&] { return answer.has_value(); }));
        return answer.value_or(MethodResponse::ofNotImplemented());
    };
    expectError(send("getState"), "not_started", "请先完成 CoreRequest.startup 后再获取连接状态");
    const auto started = send("startup");
    ASSERT_TRUE(started.isSuccess());
    // A successful startup carries a null value, so the UI side has nothing to read from it beyond
    // the success.
    EXPECT_TRUE(started.value().isNull());
    core = vorn::test::fakeCoreState(corePath);
    ASSERT_NE(core, nullptr);
    core->script("GetState", R"({"connected":true})");
    EXPECT_EQ(textOf(send("getState")), R"({"connected":true})");
    // Written out in full to pin the path under HOME. The test never creates this folder, so its
    // existence is startup's work.
    const auto dataDir = dir / "home/Library/Application Support/vornapp/Core";
    EXPECT_EQ(core->callsNamed("Startup")[0].args[0], dataDir.string());
    EXPECT_TRUE(std::filesystem::exists(dataDir / "connected"));
    EXPECT_TRUE(send("GetState").isNotImplemented());
    // The registered channel belongs to the process and not to the fixture, whose own handler is
    // null here, so TearDown would not end it.
    CoreRequestChannel::resetForTesting();
}

TEST(CoreRequestHandlerTest, WithoutHomeTheDataDirectoryIsInTheUsersOwnRuntimeFolder)
{
    // An empty HOME is treated like an unset one, which sends the lookup on to the runtime folder.
    vorn::test::ScopedEnv home("HOME", "");
    vorn::test::TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    {
        vorn::test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
        EXPECT_EQ(CoreRequestHandler::defaultAppDirectory(), runtime / "vornapp" / "Core");
    }
    // A folder others may write to, a link, a relative path or none: no folder at all.
    ::chmod(runtime.path().c_str(), 0777);
    // The link's target has private permissions of its own, so the link is not turned down for
    // what the target allows.
    std::filesystem::create_directory(runtime / "private");
    ::chmod((runtime / "private").c_str(), 0700);
    std::filesystem::create_directory_symlink(runtime / "private", runtime / "link");
    // One value for each reason to refuse: open permissions, a link, a relative path and an empty
    // setting. The answer is an empty path, which startup then reports as a failure; the next test
    // covers that side.
    for (const std::string &value :
         {runtime.path().string(), (runtime / "link").string(), std::string("relative"), std::string()}) {
        vorn::test::ScopedEnv env("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(CoreRequestHandler::defaultAppDirectory(), std::filesystem::path()) << value;
    }
}

TEST_F(CoreRequestChannelTest, WithoutAFolderOfTheUserStartupFailsWithAClearMessage)
{
    // Puts the core into the bundle; the handler made with it is dropped for one whose folder
    // lookup finds nothing.
    makeHandler("full");
    handler.reset();
    CoreRequestEnvironment environment;
    environment.loadLibrary = [] { return CoreLibrary::load(); };
    // An empty path is the agreed sign for "no folder", the same value defaultAppDirectory() gives
    // when it refuses.
    environment.appDirectory = [] { return std::filesystem::path(); };
    handler = std::make_shared<CoreRequestHandler>(environment);
    const auto answer = call("startup");
    ASSERT_TRUE(answer.isError());
    EXPECT_EQ(answer.error()->code(), "startup_failed");
    EXPECT_EQ(answer.error()->message(), "创建 Core 应用目录失败");
    ASSERT_TRUE(answer.error()->details().asString());
    EXPECT_EQ(*answer.error()->details().asString(),
              "no folder of this user for the core's data: HOME is unset and there is no private runtime folder");
    // The state can be found because the library is loaded before the folder is needed. Startup
    // itself was not called, so the core never saw an empty folder path.
    core = vorn::test::fakeCoreState(corePath);
    EXPECT_TRUE(core->callsNamed("Startup").empty());
}

} // namespace
