/*
 * Turns a text id into a string by one hash lookup and a choice between two UTF-8 literals. The
 * table is built on the first call and not changed afterwards. The language is asked at each call,
 * so a string already handed out keeps its old language and must be fetched again after a change.
 */
#include "app/service_texts.h"

#include "app/current_language.h"

#include <QHash>

namespace vorn::app {
namespace {

// Points at string literals, which live as long as the program, so copying the pair out of the
// table copies two pointers and no text.
struct Text {
    const char *en;
    const char *zh;
};

// A new ServiceText value needs a row here, and the compiler does not check that the table is
// complete. Texts that end in a colon or begin with a space are fragments: a count of 3 put before
// rulesCountSuffix reads "3 rules" in English.
const QHash<ServiceText, Text> &texts()
{
    using T = ServiceText;
    static const QHash<ServiceText, Text> table = {
        {T::enterEmail, {"Please enter your email address", "请输入邮箱地址"}},
        {T::enterPassword, {"Please enter your password", "请输入密码"}},
        {T::loginFailed, {"Sign-in failed. Please try again later.", "登录失败，请稍后再试"}},
        {T::loginMissingToken, {"Sign-in response is missing token", "登录响应缺少 token"}},
        {T::duplicateServiceToken, {"Duplicate service access token", "服务 accessToken 不能重复"}},
        {T::registerFailed, {"Registration failed", "注册失败"}},
        {T::serviceMissingToken, {"Service is missing access token", "服务缺少 accessToken"}},
        {T::appDataFetchFailed, {"Failed to fetch app data. Please try again later.", "获取应用数据失败，请稍后再试"}},
        {T::serviceUnavailableOrDenied, {"Service unavailable or access denied", "服务不存在或不可用无权限"}},
        {T::sessionExpired, {"Your session has expired. Please sign in again.", "登录已过期，请重新登录"}},
        {T::serviceTemporarilyUnavailable,
         {"Service temporarily unavailable. Please try again later.", "服务暂时不可用，请稍后再试"}},
        {T::serviceNotFoundOrDenied, {"Service not found or access denied", "服务不存在或无权访问"}},
        {T::invalidAppDataFormat, {"Invalid app data format", "应用数据格式不正确"}},
        {T::invalidCredentials, {"Invalid credentials", "登录凭证无效"}},
        {T::ssoCoreFailed,
         {"Core failed to complete purchase link request. Please try again later.", "Core 未能完成购买链接请求，请稍后再试"}},
        {T::ssoGenerateFailed, {"Failed to generate purchase link", "生成购买链接失败"}},
        {T::ssoInvalidResponse, {"Invalid purchase link response", "购买链接响应无效"}},
        {T::ssoGenerateFailedRetry,
         {"Failed to generate purchase link. Please try again later.", "生成购买链接失败，请稍后再试"}},
        {T::ssoInvalidLink, {"Invalid purchase link", "购买链接无效"}},
        {T::ssoLaunchFailed, {"Unable to open purchase page", "无法打开购买页面"}},
        {T::ssoOpenFailed, {"Failed to open purchase page. Please try again later.", "打开购买页面失败，请稍后再试"}},
        {T::redirecting, {"Redirecting...", "正在跳转..."}},
        {T::customerServiceNotConfigured, {"Customer service link is not configured", "客服链接尚未配置"}},
        {T::customerServiceInvalid, {"Invalid customer service link", "客服链接无效"}},
        {T::customerServiceLaunchFailed, {"Unable to open customer service page", "无法打开客服页面"}},
        {T::updateCheckFailed, {"Update check failed. Please try again later.", "检查更新失败，请稍后再试"}},
        {T::updateDownloadUrlMissing,
         {"Update available, but download URL is not configured", "发现新版本，但下载地址尚未配置"}},
        {T::rulesDomainConflict,
         {"These domains appear in both direct and proxy lists: ", "以下域名同时出现在直连与代理列表中："}},
        {T::rulesIpConflict, {"These IPs appear in both direct and proxy lists: ", "以下 IP 同时出现在直连与代理列表中："}},
        {T::rulesStartupGuard,
         {"Complete CoreRequest.startup before applying routing rules", "请先完成 CoreRequest.startup 后再应用路由规则"}},
        {T::rulesNotConfigured, {"Not configured", "未配置"}},
        {T::rulesCountSuffix, {" rules", " 条规则"}},
        {T::modeGlobalLabel, {"Global mode", "全局模式"}},
        {T::modeRuleLabel, {"Rule mode", "规则模式"}},
        {T::modeGlobalTag, {"Global", "全局模式"}},
        {T::modeRuleTag, {"Rule", "规则模式"}},
    };
    return table;
}

} // namespace

QString serviceText(ServiceText id)
{
    // For an id without a row, value() answers a default pair with null pointers, from which
    // fromUtf8 makes a null QString: a forgotten row shows as blank text instead of failing.
    const Text text = texts().value(id);
    // The literals hold UTF-8 bytes; a Latin-1 conversion would garble the Chinese ones.
    return QString::fromUtf8(currentLanguageIsEnglish() ? text.en : text.zh);
}

} // namespace vorn::app
