// Readers of the account API's replies shared by the account service, the public
// configuration and the update check: the body as decoded JSON (or its text),
// the result code, and the success test of a reply.
#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace vorn::app::api_reply {

using Json = nlohmann::ordered_json;

// An empty text gives none; text that is not JSON is kept as a JSON string.
std::optional<Json> decodeResponseBody(const QString &body);
// "code" of an object: an integer, or a text (or other value) whose text form
// parses as one; none otherwise.
std::optional<int64_t> readCode(const std::optional<Json> &body);
bool isHttpSuccess(int64_t status);
// The trimmed text under the key when it is a non-blank string.
std::optional<QString> nonBlankText(const Json &object, const char *key);

} // namespace vorn::app::api_reply
