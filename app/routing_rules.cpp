/*
 * Turns user text or stored JSON into four cleaned rule lists, keeps them as one JSON preference
 * and sends them to the core list by list. Parsed, loaded and constructed rules all pass through
 * cleanList, so equality, counting and the conflict check work on trimmed entries without repeats.
 * Saving runs validation first, then storage, then the optional push to the core. Loading falls
 * back to empty rules on failure, while core errors travel to whoever awaits the push. The proxy
 * mode is a separate preference, reduced to one of two words whenever it is read.
 */
#include "app/routing_rules.h"

#include "app/core_request.h"
#include "app/error_text.h"
#include "app/l10n_ext.h"
#include "app/safe_shared_preferences.h"
#include "platform/async/task.h"
#include "platform/debug_log.h"
#include "platform/numbers.h"

#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>

namespace vorn::app {

namespace {

constexpr const char *kDirectDomains = "directDomains";
constexpr const char *kProxyDomains = "proxyDomains";
constexpr const char *kDirectIPs = "directIPs";
constexpr const char *kProxyIPs = "proxyIPs";
const QString kGlobalChineseLabel = QStringLiteral("全局模式");

// Trims, drops empty entries (after normalisation for domains) and repeats.
QStringList cleanList(const QStringList &items, bool normalize)
{
    QStringList result;
    for (const QString &item : items) {
        QString entry = item.trimmed();
        if (normalize && !entry.isEmpty())
            entry = RoutingRules::normalizeDomain(entry);
        if (entry.isEmpty() || result.contains(entry))
            continue;
        result << entry;
    }
    return result;
}

QStringList readList(const Json &json, const char *key, bool normalize)
{
    QStringList items;
    const auto it = json.find(key);
    if (it == json.end() || !it->is_array())
        return items;
    for (const auto &item : *it) {
        // Nulls are skipped so that they do not become text entries; other non-string values are
        // kept in their text form.
        if (item.is_null())
            continue;
        items << QString::fromStdString(platform::jsonTextForm(item));
    }
    return cleanList(items, normalize);
}

Json listJson(const QStringList &items)
{
    // Starting from an explicit array makes an empty list serialise as [] and not as null, which
    // is what a default Json value holds.
    Json array = Json::array();
    for (const auto &item : items)
        array.push_back(item.toStdString());
    return array;
}

// Returns the entries present in both lists, each once. The sort is needed because QSet has no
// defined iteration order, and the result goes into a message shown to the user.
QStringList sortedConflicts(const QStringList &left, const QStringList &right)
{
    const QSet<QString> rightSet(right.begin(), right.end());
    QSet<QString> found;
    for (const auto &item : left)
        if (rightSet.contains(item))
            found.insert(item);
    QStringList conflicts(found.begin(), found.end());
    std::sort(conflicts.begin(), conflicts.end());
    return conflicts;
}

QStringList normalizedAll(const QStringList &domains)
{
    QStringList result;
    for (const auto &domain : domains)
        result << RoutingRules::normalizeDomain(domain);
    return result;
}

} // namespace

RoutingRules::RoutingRules(const QStringList &directDomains, const QStringList &proxyDomains,
                           const QStringList &directIPs, const QStringList &proxyIPs)
    : _directDomains(cleanList(directDomains, true)), _proxyDomains(cleanList(proxyDomains, true)),
      _directIPs(cleanList(directIPs, false)), _proxyIPs(cleanList(proxyIPs, false))
{
}

int RoutingRules::entryCount() const
{
    return int(_directDomains.size() + _proxyDomains.size() + _directIPs.size() + _proxyIPs.size());
}

bool RoutingRules::isEmpty() const
{
    return entryCount() == 0;
}

RoutingRules RoutingRules::fromJson(const Json &json)
{
    if (!json.is_object())
        return {};
    RoutingRules rules;
    rules._directDomains = readList(json, kDirectDomains, true);
    rules._proxyDomains = readList(json, kProxyDomains, true);
    rules._directIPs = readList(json, kDirectIPs, false);
    rules._proxyIPs = readList(json, kProxyIPs, false);
    return rules;
}

Json RoutingRules::toJson() const
{
    Json json = Json::object();
    json[kDirectDomains] = listJson(_directDomains);
    json[kProxyDomains] = listJson(_proxyDomains);
    json[kDirectIPs] = listJson(_directIPs);
    json[kProxyIPs] = listJson(_proxyIPs);
    return json;
}

QString RoutingRules::normalizeDomain(const QString &domain)
{
    QString text = domain.trimmed();
    if (text.isEmpty())
        return text;
    // Only text with a scheme or a leading "//" goes to QUrl, since QUrl reads a bare
    // "example.com" as a path and reports no host.
    if (text.contains(QStringLiteral("://")) || text.startsWith(QStringLiteral("//"))) {
        const QString urlText = text.startsWith(QStringLiteral("//")) ? QStringLiteral("https:") + text : text;
        const QUrl url(urlText);
        const QString host = url.isValid() ? url.host() : QString();
        if (!host.isEmpty())
            return host.toLower();
    }
    if (text.toLower().startsWith(QStringLiteral("https://")))
        text = text.mid(8);
    else if (text.toLower().startsWith(QStringLiteral("http://")))
        text = text.mid(7);
    const auto slash = text.indexOf(QLatin1Char('/'));
    if (slash >= 0)
        text.truncate(slash);
    return text.trimmed().toLower();
}

QStringList RoutingRules::parseMultilineInput(const QString &text)
{
    // A run of breaks counts as one separator, so "\r\n" endings and blank lines add no entries;
    // cleanList drops an empty piece at either end.
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
    return cleanList(text.split(lineBreaks), false);
}

QStringList RoutingRules::parseDomainMultilineInput(const QString &text)
{
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
    return cleanList(text.split(lineBreaks), true);
}

QString RoutingRules::formatMultilineInput(const QStringList &entries)
{
    return entries.join(QLatin1Char('\n'));
}

RoutingRules RoutingRules::fromMultilineInput(const MultilineInput &input)
{
    RoutingRules rules;
    rules._directDomains = parseDomainMultilineInput(input.directDomains);
    rules._proxyDomains = parseDomainMultilineInput(input.proxyDomains);
    rules._directIPs = parseMultilineInput(input.directIPs);
    rules._proxyIPs = parseMultilineInput(input.proxyIPs);
    validate(rules);
    return rules;
}

void RoutingRules::validate(const RoutingRules &rules)
{
    const QStringList domains =
        sortedConflicts(normalizedAll(rules._directDomains), normalizedAll(rules._proxyDomains));
    if (!domains.isEmpty())
        throw RoutingRulesValidationException(appL10n().text(AppText::rulesDomainConflict) +
                                              domains.join(QStringLiteral(", ")));
    // IP entries are compared as exact text, so only identical spellings count as a conflict.
    // Domain conflicts are thrown first, so one exception never reports both kinds.
    const QStringList ips = sortedConflicts(rules._directIPs, rules._proxyIPs);
    if (!ips.isEmpty())
        throw RoutingRulesValidationException(appL10n().text(AppText::rulesIpConflict) +
                                              ips.join(QStringLiteral(", ")));
}

RoutingRules RoutingRulesStore::loadRules()
{
    // The catch covers the store read, the JSON parse and the conversion, so a damaged preference
    // costs the user's rules for this load but does not stop the caller.
    try {
        const auto prefs = loadSharedPreferencesSafely();
        if (!prefs)
            return RoutingRules();
        const auto text = prefs->getString(kPreferenceKey);
        if (!text || text->empty())
            return RoutingRules();
        const Json json = Json::parse(*text);
        if (!json.is_object())
            return RoutingRules();
        return RoutingRules::fromJson(json);
    } catch (...) {
        platform::debugLog("[RoutingRules] Failed to load rules: " + errorText(std::current_exception()));
    }
    return RoutingRules();
}

void RoutingRulesStore::saveRules(const RoutingRules &rules)
{
    const auto prefs = loadSharedPreferencesSafely();
    if (!prefs)
        return;
    // Removing the key is equivalent to storing empty lists, because loadRules reads a missing key
    // as empty rules.
    if (rules.isEmpty())
        prefs->remove(kPreferenceKey);
    else
        prefs->setString(kPreferenceKey, rules.toJson().dump());
}

// The rules are taken by value so that the lists live in the coroutine frame across the
// suspensions. The four sends are not one transaction: if the third fails, both domain lists have
// been sent and the IP lists have not.
QCoro::Task<> RoutingRulesStore::applyRules(RoutingRules rules)
{
    if (!CoreRequest::isStarted())
        throw CoreRequestException(appL10n().text(AppText::rulesStartupGuard));
    co_await CoreRequest::setDirectDomains(rules.directDomains());
    co_await CoreRequest::setProxyDomains(rules.proxyDomains());
    co_await CoreRequest::setDirectIPs(rules.directIPs());
    co_await CoreRequest::setProxyIPs(rules.proxyIPs());
}

QCoro::Task<> RoutingRulesStore::applySavedIfNeeded()
{
    // Checked here as well because applyRules throws before the core is started, while this call
    // is meant to pass silently then.
    if (!CoreRequest::isStarted())
        co_return;
    RoutingRules rules = loadRules();
    co_await applyRules(std::move(rules));
}

QCoro::Task<> RoutingRulesStore::saveAndApply(RoutingRules rules, bool applyNow)
{
    // The order matters: conflicting rules throw before they can reach the store, and rules the
    // core fails to accept are already saved, so applySavedIfNeeded can send them later.
    RoutingRules::validate(rules);
    saveRules(rules);
    if (applyNow)
        co_await applyRules(std::move(rules));
}

QString RoutingRulesStore::rulesSummary(const RoutingRules &rules)
{
    if (rules.isEmpty())
        return appL10n().text(AppText::rulesNotConfigured);
    // Counts entries over all four lists: two direct domains and one proxied IP give 3.
    return QString::number(rules.entryCount()) + appL10n().text(AppText::rulesCountSuffix);
}

QString VpnRoutingMode::normalize(const QString &mode)
{
    // The match is exact and case-sensitive, so "Global", an empty string or an unknown word falls
    // back to "rule".
    return mode == QLatin1String(kGlobal) || mode == kGlobalChineseLabel ? QString::fromLatin1(kGlobal)
                                                                         : QString::fromLatin1(kRule);
}

QString VpnRoutingMode::toCoreMode(const QString &mode)
{
    return normalize(mode);
}

QString VpnRoutingMode::labelFor(const QString &mode, const AppLocalizations &texts)
{
    return texts.text(normalize(mode) == QLatin1String(kGlobal) ? AppText::modeGlobalLabel : AppText::modeRuleLabel);
}

QString VpnRoutingMode::tagLabelFor(const QString &mode, const AppLocalizations &texts)
{
    return texts.text(normalize(mode) == QLatin1String(kGlobal) ? AppText::modeGlobalTag : AppText::modeRuleTag);
}

QString VpnRoutingMode::load()
{
    const auto prefs = loadSharedPreferencesSafely();
    if (!prefs)
        return QString::fromLatin1(kRule);
    const auto stored = prefs->getString(kPreferenceKey);
    // A missing value becomes an empty string, which normalize turns into "rule".
    return normalize(stored ? QString::fromStdString(*stored) : QString());
}

void VpnRoutingMode::save(const QString &mode)
{
    const auto prefs = loadSharedPreferencesSafely();
    // The word is written as given; load normalises it when reading.
    if (prefs)
        prefs->setString(kPreferenceKey, mode.toStdString());
}

} // namespace vorn::app
