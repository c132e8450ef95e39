// One HTTP exchange with the account API through libcurl, and the reply
// envelope the host reads: {"status_code", "body", "headers": {name: [values]},
// "error" on a transport failure}.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::core {

// The API's base address: VORN_API_BASE, else the demo service's default.
std::string apiBaseFromEnvironment();

struct ApiRequest {
    std::string base;
    std::string method;
    std::string path;
    std::optional<std::string> body; // JSON text, or no body
    std::string accessToken;         // empty: no Authorization header
    std::string userAgent;
    std::chrono::milliseconds timeout{20000};
};

struct ApiResponse {
    long statusCode = 0;
    std::string body;
    std::vector<std::pair<std::string, std::vector<std::string>>> headers; // in arrival order
    std::string error; // short Chinese text for the user; empty when an HTTP reply arrived
};

ApiResponse performApiRequest(const ApiRequest &request);

std::string envelopeJson(const ApiResponse &response);

} // namespace vorn::core
