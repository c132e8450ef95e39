// Custom routing rules and the proxy mode. RoutingRules is the user's four lists
// (domains and IP ranges sent directly or through the proxy) with the parsing of
// the editor's multi-line input, the normalisation of domains and the check that
// no entry is both direct and proxied. RoutingRulesStore keeps the rules in the
// preference "custom_routing_rules" and pushes them to the core. VpnRoutingMode
// holds the helpers of the two proxy modes, "rule" and "global" (preference
// "proxy_mode").
#pragma once

#include "app/l10n_ext.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <exception>
#include <string>

namespace vorn::app {

using Json = nlohmann::ordered_json;

class RoutingRulesValidationException : public std::exception {
public:
    explicit RoutingRulesValidationException(QString message)
        : _message(std::move(message)), _utf8(_message.toStdString())
    {
    }
    const QString &message() const { return _message; }
    const char *what() const noexcept override { return _utf8.c_str(); }

private:
    QString _message;
    std::string _utf8;
};

class RoutingRules {
public:
    // The contents of the editor's four text fields.
    struct MultilineInput {
        QString directDomains;
        QString directIPs;
        QString proxyDomains;
        QString proxyIPs;
    };

    // The empty rules.
    RoutingRules() = default;
    // Entries are trimmed, emptied ones dropped, domains normalised and repeats
    // dropped (the first occurrence stays in place), as in every value.
    RoutingRules(const QStringList &directDomains, const QStringList &proxyDomains, const QStringList &directIPs,
                 const QStringList &proxyIPs);

    const QStringList &directDomains() const { return _directDomains; }
    const QStringList &proxyDomains() const { return _proxyDomains; }
    const QStringList &directIPs() const { return _directIPs; }
    const QStringList &proxyIPs() const { return _proxyIPs; }

    int entryCount() const;
    bool isEmpty() const;
    bool operator==(const RoutingRules &) const = default;

    // The stored form: {"directDomains", "proxyDomains", "directIPs", "proxyIPs"}.
    static RoutingRules fromJson(const Json &json);
    Json toJson() const;

    static QString normalizeDomain(const QString &domain);
    // Parses, builds and validates; a conflict throws RoutingRulesValidationException.
    static RoutingRules fromMultilineInput(const MultilineInput &input);
    static QStringList parseDomainMultilineInput(const QString &text);
    static QStringList parseMultilineInput(const QString &text);
    static QString formatMultilineInput(const QStringList &entries);
    // Throws RoutingRulesValidationException when an entry is both direct and proxied.
    static void validate(const RoutingRules &rules);

private:
    QStringList _directDomains;
    QStringList _proxyDomains;
    QStringList _directIPs;
    QStringList _proxyIPs;
};

class RoutingRulesStore {
public:
    static constexpr const char *kPreferenceKey = "custom_routing_rules";

    // Never fails: bad or missing data reads as the empty rules.
    static RoutingRules loadRules();
    // Empty rules remove the key; nothing without a store; a write failure passes on.
    static void saveRules(const RoutingRules &rules);
    // Pushes the four lists in order, each awaited; the first failure stops the
    // rest. Fails at once, sending nothing, before the core is started.
    static QCoro::Task<> applyRules(RoutingRules rules);
    // loadRules then applyRules when the core has been started; otherwise nothing.
    static QCoro::Task<> applySavedIfNeeded();
    // validate, saveRules, then applyRules when applyNow.
    static QCoro::Task<> saveAndApply(RoutingRules rules, bool applyNow);
    static QString rulesSummary(const RoutingRules &rules);
};

class VpnRoutingMode {
public:
    static constexpr const char *kPreferenceKey = "proxy_mode";
    static constexpr const char *kRule = "rule";
    static constexpr const char *kGlobal = "global";

    // "global" (or its stored Chinese label) reads as "global"; everything else as "rule".
    static QString normalize(const QString &mode);
    static QString toCoreMode(const QString &mode);
    // The labels for the mode drawer and settings, and the short tag of the node sheet.
    static QString labelFor(const QString &mode, const AppLocalizations &texts = appL10n());
    static QString tagLabelFor(const QString &mode, const AppLocalizations &texts = appL10n());

    // The stored mode (absent or empty: "rule"), normalised.
    static QString load();
    // Stores the mode word; nothing without a store.
    static void save(const QString &mode);
};

} // namespace vorn::app
