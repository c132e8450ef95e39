// Reads XML property lists (launchd job files) into JSON values: dict ->
// object, array -> array, string -> string, integer -> integer, real -> number,
// true/false -> boolean, date and data -> string.
#pragma once

#include "platform/network_config.h"

#include <stdexcept>
#include <string_view>

namespace vorn::macsim {

class PlistError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws PlistError on malformed input.
platform::Json parsePlist(std::string_view xml);

} // namespace vorn::macsim
