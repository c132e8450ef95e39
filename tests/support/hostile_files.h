// Things a local user can put where a program expects a small regular file in a
// folder the user may write to: each must be turned away at once.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vorn::test {

struct HostileFile {
    std::string name;
    // Creates the hostile entry at the path (its folder exists).
    std::function<void(const std::filesystem::path &)> place;
};

// A FIFO without a writer, a link to a valid file, a link to /dev/zero, a
// sparse file of a gigabyte, a long file that starts with a valid port, and a
// directory.
std::vector<HostileFile> hostileFiles(const std::string &validContent);

// Runs the read on another thread; fails the test (and releases a reader stuck
// on a FIFO at the path) when it has not answered within a generous time.
template <typename T> T readWithoutBlocking(const std::filesystem::path &path, const std::function<T()> &read);

// Opens the FIFO at the path for writing and closes it again, which frees a
// reader blocked on opening it.
void releaseFifoReader(const std::filesystem::path &path);

} // namespace vorn::test

#include <chrono>
#include <future>
#include <gtest/gtest.h>

template <typename T>
T vorn::test::readWithoutBlocking(const std::filesystem::path &path, const std::function<T()> &read)
{
    auto answer = std::async(std::launch::async, read);
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "reading " << path << " blocked";
        releaseFifoReader(path);
    }
    return answer.get();
}
