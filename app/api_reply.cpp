/*
 * Decodes a reply's text once, then picks single values out of the result. A caller passes the
 * decoded body on to the code reader, where a missing body and a missing code both come out as
 * nothing, which is distinct from a code of 0.
 */
#include "app/api_reply.h"

#include "platform/numbers.h"

namespace vorn::app::api_reply {

std::optional<Json> decodeResponseBody(const QString &body)
{
    if (body.isEmpty())
        return std::nullopt;
    Json json = Json::parse(body.toStdString(), nullptr, false);
    if (json.is_discarded())
        return Json(body.toStdString());
    return json;
}

std::optional<int64_t> readCode(const std::optional<Json> &body)
{
    if (!body || !body->is_object())
        return std::nullopt;
    const auto it = body->find("code");
    if (it == body->end() || it->is_null())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<int64_t>();
    // A code sent as the text "0" is read here and gives the same 0 as a numeric one.
    return platform::parseInteger(platform::jsonTextForm(*it));
}

bool isHttpSuccess(int64_t status)
{
    return status >= 200 && status <= 299;
}

std::optional<QString> nonBlankText(const Json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(it->get<std::string>()).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

} // namespace vorn::app::api_reply
