/*
 * Supplies bridge messages and action labels from two fixed tables, one keyed by CoreText and one
 * by core method name. Both tables are built on first use and hold the two languages side by side.
 * The language is asked for in pick at each lookup, so a language change affects the next text
 * taken but not strings already handed out.
 */
#include "app/core_texts.h"

#include "app/current_language.h"

#include <QHash>

namespace vorn::app {
namespace {

// Points at string literals, which live as long as the program, so copying a Text copies two
// pointers and nothing has to be freed.
struct Text {
    const char *en;
    const char *zh;
};

QString pick(const Text &text)
{
    // The literals hold UTF-8; reading them as Latin-1 would garble the Chinese texts.
    return QString::fromUtf8(currentLanguageIsEnglish() ? text.en : text.zh);
}

const QHash<CoreText, Text> &texts()
{
    // A new CoreText value needs a row here. The English guard prefix ends in a space because an
    // action label follows it; the Chinese one needs none. The three "not started" texts begin
    // with that same prefix, so a test for the prefix recognises them too. "%1" has to stay in
    // both languages of the timeout text, or the status has no place to go.
    static const QHash<CoreText, Text> table = {
        {CoreText::startupGuardPrefix, {"Complete CoreRequest.startup before ", "请先完成 CoreRequest.startup 后再"}},
        {CoreText::connectFailed, {"Connection failed. Please try again later.", "连接失败，请稍后再试"}},
        {CoreText::switchServerFailed, {"Failed to switch node. Please try again later.", "切换节点失败，请稍后再试"}},
        {CoreText::disconnectFailed, {"Disconnect failed. Please try again later.", "断开连接失败，请稍后再试"}},
        {CoreText::latencyProbeFailed,
         {"Latency test failed. Please try again later.", "测试节点延迟失败，请稍后再试"}},
        {CoreText::stateFailed,
         {"Failed to get connection state. Please try again later.", "获取连接状态失败，请稍后再试"}},
        {CoreText::requestFailed, {"Request failed. Please try again later.", "请求失败，请稍后再试"}},
        {CoreText::routingRulesFailed,
         {"Failed to apply custom rules. Please try again later.", "应用自定义规则失败，请稍后再试"}},
        {CoreText::allowLanFailed,
         {"Failed to enable LAN access. Please try again later.", "设置允许局域网访问失败，请稍后再试"}},
        {CoreText::genericFailed, {"Operation failed. Please try again later.", "操作失败，请稍后再试"}},
        {CoreText::requestNotStarted,
         {"Complete CoreRequest.startup before sending requests", "请先完成 CoreRequest.startup 后再发起请求"}},
        {CoreText::setAccessTokenNotStarted,
         {"Complete CoreRequest.startup before setting credentials", "请先完成 CoreRequest.startup 后再设置登录凭证"}},
        {CoreText::getForceAppDataNotStarted,
         {"Complete CoreRequest.startup before fetching app data", "请先完成 CoreRequest.startup 后再获取应用数据"}},
        {CoreText::requestEmpty, {"Core request response is empty", "Core 请求返回为空"}},
        {CoreText::requestBadFormat, {"Invalid Core request response format", "Core 请求返回格式不正确"}},
        {CoreText::stateEmpty, {"Core connection state response is empty", "Core 连接状态返回为空"}},
        {CoreText::stateBadFormat, {"Invalid Core connection state response format", "Core 连接状态返回格式不正确"}},
        {CoreText::appDataEmpty, {"Core app data response is empty", "Core 应用数据返回为空"}},
        {CoreText::latencyEmpty, {"Latency test response is empty", "节点延迟测试返回为空"}},
        {CoreText::connectionTimedOutWithStatus, {"Connection timed out (%1)", "连接超时（%1）"}},
        {CoreText::connectionTimedOut, {"Connection timed out. Please try again later.", "连接超时，请稍后再试"}},
        {CoreText::disconnectTimedOut, {"Disconnect timed out. Please try again later.", "断开连接超时，请稍后再试"}},
        {CoreText::exceptionPrefix, {"Core request error: ", "Core 请求异常: "}},
    };
    return table;
}

const QHash<QString, Text> &actionLabels()
{
    // Keys are the method names exactly as sent on the channel, case included. The labels are
    // fragments that complete the guard prefix, which is why the English ones start in lower case:
    // "setTagAndMode" gives "Complete CoreRequest.startup before switch node".
    static const QHash<QString, Text> table = {
        {"connect", {"connect", "连接"}},
        {"updateAppProxyRules", {"update app proxy rules", "更新应用代理规则"}},
        {"setDirectDomains", {"set direct domains", "设置直连域名"}},
        {"setProxyDomains", {"set proxy domains", "设置代理域名"}},
        {"setDirectIPs", {"set direct IPs", "设置直连 IP"}},
        {"setProxyIPs", {"set proxy IPs", "设置代理 IP"}},
        {"setTagAndMode", {"switch node", "切换节点"}},
        {"setAllowLAN", {"set LAN access", "设置允许局域网访问"}},
        {"onNetworkChange", {"handle network change", "处理网络变化"}},
        {"stop", {"disconnect", "断开连接"}},
        {"getState", {"get connection state", "获取连接状态"}},
        {"probeServerLatency", {"test node latency", "测试节点延迟"}},
    };
    return table;
}

} // namespace

QString coreText(CoreText id)
{
    // An id without a row yields a Text with two null pointers, which fromUtf8 turns into an empty
    // string, so a forgotten row shows as blank text and not as a crash.
    return pick(texts().value(id));
}

QString coreActionLabel(const QString &method)
{
    const auto it = actionLabels().find(method);
    // An unlisted name such as "startup" comes back unchanged in both languages.
    return it == actionLabels().end() ? method : pick(*it);
}

} // namespace vorn::app
