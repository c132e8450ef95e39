// Country codes, labels and node labels derived from server names and codes, and
// the grouping of servers by country for the node list. Pure functions of their
// inputs and constant tables. Strings follow the UI's semantics (UTF-16 code
// units, as QString), so "two characters" counts "日本" as two.
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace vorn::app {

class AppServer;

struct ServerCountryGroup {
    QString code;
    QString label;
    std::vector<int> serverIndexes;
};

namespace country_names {

std::optional<QString> normalizeCountryCode(const QString &text);
std::optional<QString> countryCodeFromName(const QString &name);
std::optional<QString> countryNameFromIsoCode(const QString &code, const QLocale &locale);
std::optional<QString> countryLabelFromServerName(const QString &name, const QLocale &locale);
QString serverNodeLabelFromName(const QString &name);
QString resolveCountryGroupLabel(const QString &code, const QLocale &locale, const QStringList &labels);
std::vector<ServerCountryGroup> groupServersByCountry(const std::vector<AppServer> &servers, const QLocale &locale);

// "Other" / "其他" in the current language.
QString otherCountryLabel();

} // namespace country_names
} // namespace vorn::app
