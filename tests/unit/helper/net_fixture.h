// A fixture for the helper's route, interface and TUN code without a kernel: an
// in-memory route table, a fake interface list, fake tools (ifconfig, route,
// netstat, scutil) that record their calls, a manual clock and the helper's log
// at level info, captured.
#pragma once

#include "helper/base/clock.h"
#include "helper/base/log.h"
#include "helper/base/tools.h"
#include "platform/debug_log.h"
#include "platform/net/interfaces.h"
#include "platform/net/route_table_memory.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vorn::test {

// A shared golden file of tests/fixtures ("macnet/ifconfig-utun5.txt").
inline std::string golden(const std::string &name)
{
    return readFile(sourceDir() / "tests/fixtures" / name);
}

struct ToolCall {
    std::string tool; // the program's file name ("route", "scutil")
    std::vector<std::string> args;
    std::string input;
};

class NetFixture : public ::testing::Test {
protected:
    using Answer = std::function<helper::ToolRun(const ToolCall &)>;

    void SetUp() override { helper::setLogLevel(helper::LogLevel::Info); }
    void TearDown() override { helper::setLogLevel(helper::LogLevel::Silent); }

    // Answers calls of a tool (by file name); unknown tools succeed with no output.
    void answer(const std::string &tool, Answer handler)
    {
        std::lock_guard lock(_mutex);
        _answers[tool] = std::move(handler);
    }
    void answer(const std::string &tool, int status, std::string output = {})
    {
        answer(tool, [=](const ToolCall &) { return helper::fakeToolRun(status, output); });
    }

    std::vector<ToolCall> calls(const std::string &tool = {}) const
    {
        std::lock_guard lock(_mutex);
        std::vector<ToolCall> result;
        for (const auto &call : _calls)
            if (tool.empty() || call.tool == tool)
                result.push_back(call);
        return result;
    }

    void setInterfaces(std::vector<net::NetInterface> list)
    {
        std::lock_guard lock(_mutex);
        _interfaces = std::move(list);
    }
    void failInterfaceList(bool fail)
    {
        std::lock_guard lock(_mutex);
        _interfacesFail = fail;
    }

    std::vector<std::string> logLines() const { return capture.lines(); }
    size_t logCount(std::string_view fragment) const
    {
        size_t count = 0;
        for (const auto &line : capture.lines())
            count += line.find(fragment) != std::string::npos;
        return count;
    }

    std::shared_ptr<net::MemoryRouteTable> table = std::make_shared<net::MemoryRouteTable>();
    helper::ManualHelperClock clock;
    platform::DebugCapture capture;

private:
    helper::ToolRun run(const helper::ToolRequest &request)
    {
        ToolCall call{std::filesystem::path(request.program).filename().string(), request.arguments,
                      request.input.value_or("")};
        Answer handler;
        {
            std::lock_guard lock(_mutex);
            _calls.push_back(call);
            if (const auto it = _answers.find(call.tool); it != _answers.end())
                handler = it->second;
        }
        return handler ? handler(call) : helper::fakeToolRun(0);
    }

    helper::Result<std::vector<net::NetInterface>> interfaces()
    {
        std::lock_guard lock(_mutex);
        if (_interfacesFail)
            return helper::Error("route ip+net: netlinkrib: permission denied");
        return _interfaces;
    }

    mutable std::mutex _mutex;
    std::map<std::string, Answer> _answers;
    std::vector<ToolCall> _calls;
    std::vector<net::NetInterface> _interfaces;
    bool _interfacesFail = false;
    net::ScopedRouteApi _routes{table};
    net::ScopedInterfaces _interfaceSource{[this] { return interfaces(); }};
    helper::ScopedToolRunner _tools{[this](const helper::ToolRequest &request) { return run(request); }};
};

} // namespace vorn::test
