/*
 * Checks how a server's name and optional code turn into a flag code, a country label and a node
 * label, and how a server list is then grouped by country. One table drives the per-server results
 * in English and Chinese, direct lookups cover codes and names, and the last test covers grouping.
 * Where labels of whole servers or groups are checked, the UI language is pinned to the same
 * locale that is passed as the argument.
 */
#include "app/app_data.h"
#include "app/country_names.h"
#include "tests/support/qt_printers.h"

#include "language_pin.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace vorn::app;
using namespace vorn::app::country_names;

namespace {

// With the code left out, the country has to come from the name alone.
AppServer server(const QString &name, const QString &code = {})
{
    AppServer s;
    s.name = name;
    s.code = code;
    return s;
}

const QLocale en(QLocale::English);
const QLocale zh(QLocale::Chinese);
const QLocale ja(QLocale::Japanese);

// Pins the UI's current language for one test.
class Language : public vorn::test::PinnedLanguage {
public:
    explicit Language(const QLocale &locale) : PinnedLanguage(locale) {}
};

} // namespace

TEST(CountryNames, ServersGetFlagLabelAndNodeInBothLanguages)
{
    struct Case {
        QString name, code;
        QString flag, labelEn, labelZh, node;
    };
    // A code wins over the name: "x" with ENG gives GB. Otherwise the text before a spaced hyphen,
    // a bar, a middle dot or a dash names the country and the rest is the node. "ukraine-3" has no
    // spaced hyphen, so the node keeps "-3".
    const Case cases[] = {
        {"London 1", "uk", "GB", "United Kingdom", "英国", "London 1"},
        {"x", "ENG", "GB", "United Kingdom", "英国", "x"},
        {"US - Los Angeles 01", "", "US", "United States", "美国", "Los Angeles 01"},
        {"Hong Kong 02", "", "HK", "Hong Kong", "香港", "02"},
        {"hongkong2", "", "", "Other", "其他", "hongkong2"},
        {"ukraine-3", "", "UA", "Ukraine", "乌克兰", "-3"},
        {"印度尼西亚 01", "", "ID", "Indonesia", "印度尼西亚", "印度尼西亚 01"},
        {"香港新加坡中转", "", "HK", "Hong Kong", "香港", "香港新加坡中转"},
        {"日本 - 01", "", "日本", "日本", "日本", "01"},
        {"Premium - 01", "", "", "Premium", "Premium", "01"},
        {"Korea | Seoul", "", "KR", "Korea, Republic of", "韩国", "Seoul"},
        {"Turkey\u00B7Istanbul", "", "TR", "Türkiye", "土耳其", "Istanbul"},
        {"XK – Pristina", "", "XK", "XK", "科索沃", "Pristina"},
        {"Tokyo", "", "", "Other", "其他", "Tokyo"},
        {" - lead", "", "", "Other", "其他", " - lead"},
    };
    for (const auto &c : cases) {
        const auto s = server(c.name, c.code);
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(s.flagCode(), c.flag);
        EXPECT_EQ(s.nodeLabel(), c.node);
        {
            // The inner block ends the English pin before the Chinese one is made, so the two pins
            // never overlap.
            Language lang(en);
            EXPECT_EQ(s.countryLabel(en), c.labelEn);
        }
        Language lang(zh);
        EXPECT_EQ(s.countryLabel(zh), c.labelZh);
    }
}

TEST(CountryNames, CodesAndNamesLookups)
{
    // Input is trimmed and a three-letter form is reduced to two letters, while "1-" passes
    // through unchanged although it is no country.
    EXPECT_EQ(normalizeCountryCode(" usa "), "US");
    EXPECT_EQ(normalizeCountryCode("1-"), "1-");
    EXPECT_FALSE(normalizeCountryCode("").has_value());
    EXPECT_FALSE(normalizeCountryCode("USSR").has_value());
    EXPECT_EQ(countryNameFromIsoCode("jp", ja), "日本");
    EXPECT_EQ(countryNameFromIsoCode("VI", en), "Virgin Islands, U.S.");
    // A well-formed code without a country gives no value, not the code itself.
    EXPECT_FALSE(countryNameFromIsoCode("QQ", en).has_value());
    EXPECT_EQ(countryCodeFromName("south korea_2"), "KR");
    EXPECT_EQ(countryLabelFromServerName("Hong Kong - 1", en), "Hong Kong");
    EXPECT_FALSE(countryLabelFromServerName("QQ - 1", en).has_value());
}

TEST(CountryNames, GroupsInOrderOfFirstAppearance)
{
    Language lang(zh);
    const std::vector<AppServer> servers = {server("a", "JP"),     server("b", "US"), server("c", "jp"),
                                            server("Premium - 1"), server("Tokyo"),   server("Premium - 2")};
    const auto groups = groupServersByCountry(servers, zh);
    // Stops here on a wrong count, since the indexes below would run past the end.
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].code, "JP");
    EXPECT_EQ(groups[0].label, "日本");
    EXPECT_EQ(groups[0].serverIndexes, (std::vector<int>{0, 2}));
    EXPECT_EQ(groups[1].serverIndexes, (std::vector<int>{1}));
    EXPECT_EQ(groups[2].code, "Premium");
    EXPECT_EQ(groups[2].label, "Premium");
    EXPECT_EQ(groups[2].serverIndexes, (std::vector<int>{3, 5}));
    EXPECT_EQ(groups[3].code, "其他");
    EXPECT_EQ(groups[3].label, "其他");
    // The all-capital "AB" is passed over for "cd"; with nothing else to choose, the label falls
    // back to the one for other countries.
    EXPECT_EQ(resolveCountryGroupLabel("", zh, {"AB", "cd"}), "cd");
    EXPECT_EQ(resolveCountryGroupLabel("", zh, {"AB"}), "其他");
}
