/*
 * Sends links through a replaceable opener: urlOpener() asks the seam for the current one at each
 * call, so a replacement reaches later calls.
 */
#include "platform/url_opener.h"

#include "platform/replaceable.h"

#include <QDesktopServices>

namespace vorn::platform {

bool DesktopUrlOpener::openExternal(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

using UrlOpenerSeam = Replaceable<UrlOpener, madeAfresh<UrlOpener, DesktopUrlOpener>>;

UrlOpener &urlOpener()
{
    return *UrlOpenerSeam::current();
}

void setUrlOpener(std::shared_ptr<UrlOpener> opener)
{
    UrlOpenerSeam::set(std::move(opener));
}

} // namespace vorn::platform
