#include "app/error_text.h"

#include "platform/async/task.h"
#include "platform/debug_log.h"

#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace vorn::app {

std::string errorText(std::exception_ptr error)
{
    return error ? platform::describeException(error) : "unknown error";
}

std::string errorTypeName(std::exception_ptr error)
{
    if (!error)
        return "Error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        int status = 0;
        char *demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
        std::string name = status == 0 && demangled != nullptr ? demangled : typeid(e).name();
        std::free(demangled);
        return name;
    } catch (...) {
        return "Error";
    }
}

void logFailure(const std::string &prefix, std::exception_ptr error)
{
    platform::debugLog(prefix + errorText(error));
}

} // namespace vorn::app
