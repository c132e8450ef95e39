// What a stand-in program answers: exit status, standard output and error.
// The programs are functions from arguments (and the simulated root) to this,
// so tests can also call them in-process.
#pragma once

#include <string>
#include <vector>

namespace vorn::macsim {

struct ToolResult {
    int status = 0;
    std::string out;
    std::string err;
};

using Arguments = std::vector<std::string>;

} // namespace vorn::macsim
