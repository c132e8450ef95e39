// A temporary folder removed with its contents when the test ends, the test
// process's environment, and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>

namespace vorn::test {

class TempDir {
public:
    // The folder's name starts with prefix; it may contain blanks and quotes.
    explicit TempDir(const std::string &prefix = "vorn-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return _path; }
    std::filesystem::path operator/(const std::string &name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string _name;
    bool _hadValue = false;
    std::string _oldValue;
};

// Sets what every test process expects: VORN_TEST=1, the offscreen Qt platform,
// VORN_BUILD_DIR, VORN_SOURCE_DIR and VORN_BUNDLE_DIR (each only when unset).
void prepareTestEnvironment();

// The build tree, the source tree and the bundle inside the build tree.
std::filesystem::path buildDir();
std::filesystem::path sourceDir();
std::filesystem::path bundleDir();

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path &path);
// Writes the text as the whole content of the file, creating its folders.
void writeFile(const std::filesystem::path &path, const std::string &text);

} // namespace vorn::test
