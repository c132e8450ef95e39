#include "platform/url_opener.h"

#include <QDesktopServices>

namespace vorn::platform {

namespace {
std::shared_ptr<UrlOpener> &openerSlot()
{
    static std::shared_ptr<UrlOpener> opener;
    return opener;
}
} // namespace

bool DesktopUrlOpener::openExternal(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

UrlOpener &urlOpener()
{
    auto &opener = openerSlot();
    if (!opener)
        opener = std::make_shared<DesktopUrlOpener>();
    return *opener;
}

void setUrlOpener(std::shared_ptr<UrlOpener> opener)
{
    openerSlot() = std::move(opener);
}

} // namespace vorn::platform
