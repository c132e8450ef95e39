/*
 * Rethrows a captured failure to sort it by type, then picks the notice text: the failure's own
 * finished message when it has one, else the caller's fallback.
 */
#include "app/kit/errors.h"

#include "platform/channels/method_types.h"

namespace vorn::app::kit {

ClassifiedError classifyError(std::exception_ptr error)
{
    try {
        // Rethrowing a null pointer is undefined behaviour, so null skips the throw and ends as
        // ErrorKind::other without a message.
        if (error)
            std::rethrow_exception(error);
    } catch (const UserFacingError &e) {
        return {e.kind(), e.message()};
    } catch (const platform::PlatformError &e) {
        if (e.message() && !e.message()->empty())
            return {ErrorKind::platform, QString::fromStdString(*e.message())};
        return {ErrorKind::platform, std::nullopt};
    } catch (...) {
    }
    return {ErrorKind::other, std::nullopt};
}

QString noticeMessageFor(std::exception_ptr error, const QString &fallback)
{
    const ClassifiedError classified = classifyError(error);
    return classified.message && !classified.message->isEmpty() ? *classified.message : fallback;
}

} // namespace vorn::app::kit
