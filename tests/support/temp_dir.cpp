/*
 * Gives tests their folders, environment and file helpers. prepareTestEnvironment() sets the
 * variables from which buildDir(), sourceDir() and bundleDir() read, and these fall back to the
 * compiled-in defaults without it. TempDir and ScopedEnv undo their effect on destruction, so
 * nested ScopedEnv objects for one name must end in reverse order.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::test {

TempDir::TempDir(const std::string &prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so the string holds the real folder name afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    _path = pattern;
}

TempDir::~TempDir()
{
    std::error_code error;
    // A test may have taken away the owner's rights to the folder, which would block its removal.
    // Errors go into the code because a destructor must not throw.
    std::filesystem::permissions(_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
    std::filesystem::remove_all(_path, error);
}

ScopedEnv::ScopedEnv(std::string name, const std::string &value) : _name(std::move(name))
{
    // The old value is copied because setenv may invalidate the pointer. _hadValue tells a
    // variable that was empty from one that was unset.
    if (const char *old = std::getenv(_name.c_str())) {
        _hadValue = true;
        _oldValue = old;
    }
    setenv(_name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (_hadValue)
        setenv(_name.c_str(), _oldValue.c_str(), 1);
    else
        unsetenv(_name.c_str());
}

void prepareTestEnvironment()
{
    setenv("VORN_TEST", "1", 1);
    // A last argument of 0 keeps a value that the caller has already set; VORN_TEST alone is
    // forced.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("VORN_BUILD_DIR", VORN_BUILD_DIR_DEFAULT, 0);
    setenv("VORN_SOURCE_DIR", VORN_SOURCE_DIR_DEFAULT, 0);
    setenv("VORN_BUNDLE_DIR", VORN_BUNDLE_DIR_DEFAULT, 0);
    // Qt wants a private runtime folder and warns on every start without one.
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
        const std::string runtime = "/tmp/vorn-test-runtime-" + std::to_string(::getuid());
        ::mkdir(runtime.c_str(), 0700);
        ::chmod(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 0);
    }
}

std::filesystem::path buildDir()
{
    const char *dir = std::getenv("VORN_BUILD_DIR");
    return dir ? dir : VORN_BUILD_DIR_DEFAULT;
}

std::filesystem::path sourceDir()
{
    const char *dir = std::getenv("VORN_SOURCE_DIR");
    return dir ? dir : VORN_SOURCE_DIR_DEFAULT;
}

std::filesystem::path bundleDir()
{
    const char *dir = std::getenv("VORN_BUNDLE_DIR");
    return dir ? dir : VORN_BUNDLE_DIR_DEFAULT;
}

std::string readFile(const std::filesystem::path &path)
{
    // A file that cannot be opened reads as an empty string, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path &path, const std::string &text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace vorn::test
