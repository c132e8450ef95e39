/*
 * Turns free-form server names and stored codes into two-character country codes, country labels
 * and node labels, and gathers servers into groups. The data sits in constant tables that become
 * hashes or ordered lists on first use and are only read afterwards. A name is tried from its most
 * explicit form to its loosest: text before a separator, then an English name at the start, then a
 * Chinese name anywhere. The AppServer methods at the end combine a server's code and name through
 * these functions; the grouping calls them for each server and then settles one label per group.
 */
#include "app/country_names.h"

#include "app/app_data.h"
#include "app/l10n_ext.h"

#include <QHash>

#include <algorithm>
#include <utility>

namespace vorn::app {
namespace country_names {
namespace {

// One row of a two-column table.
struct Row {
    // The lookup key. It is a name in the two name tables and a code in the two ByCode tables, so
    // the direction of a row depends on its table. Both columns are read as UTF-8.
    const char *first;
    const char *second;
};

const QStringList &separators()
{
    // The list order is the order of trial, whatever the position in the text: in "A | B - C" the
    // " - " is tried first. The first four need a space on both sides, so a hyphen inside a word
    // does not split it; the last two also match without spaces.
    static const QStringList list = {QStringLiteral(" - "), QStringLiteral(" \u2013 "), QStringLiteral(" \u2014 "),
                                     QStringLiteral(" | "), QStringLiteral("\u00B7"),   QStringLiteral("\uFF5C")};
    return list;
}

const QHash<QString, QString> &aliases()
{
    // Keys must be upper case because normalizeCountryCode raises its input before looking here:
    // "uk" becomes "UK" and then "GB".
    static const QHash<QString, QString> table = {{"USA", "US"}, {"UK", "GB"},  {"ENG", "GB"},
                                                  {"UAE", "AE"}, {"KSA", "SA"}, {"RSA", "ZA"}};
    return table;
}

// Keys must be lower case, since they are compared with lowered text. Spellings with and without a
// space need rows of their own, as with "hong kong" and "hongkong". The short forms at the end let
// a name such as "usa-01" match at its start, where the alias table is not consulted.
constexpr Row kEnglishNames[] = {
    {"hong kong", "HK"},
    {"new zealand", "NZ"},
    {"south korea", "KR"},
    {"north korea", "KP"},
    {"united states", "US"},
    {"united kingdom", "GB"},
    {"saudi arabia", "SA"},
    {"south africa", "ZA"},
    {"united arab emirates", "AE"},
    {"czech republic", "CZ"},
    {"costa rica", "CR"},
    {"puerto rico", "PR"},
    {"sri lanka", "LK"},
    {"hongkong", "HK"},
    {"singapore", "SG"},
    {"japan", "JP"},
    {"korea", "KR"},
    {"taiwan", "TW"},
    {"macau", "MO"},
    {"macao", "MO"},
    {"china", "CN"},
    {"germany", "DE"},
    {"france", "FR"},
    {"italy", "IT"},
    {"spain", "ES"},
    {"portugal", "PT"},
    {"netherlands", "NL"},
    {"belgium", "BE"},
    {"sweden", "SE"},
    {"norway", "NO"},
    {"finland", "FI"},
    {"denmark", "DK"},
    {"poland", "PL"},
    {"austria", "AT"},
    {"switzerland", "CH"},
    {"ireland", "IE"},
    {"russia", "RU"},
    {"ukraine", "UA"},
    {"turkey", "TR"},
    {"israel", "IL"},
    {"india", "IN"},
    {"indonesia", "ID"},
    {"malaysia", "MY"},
    {"philippines", "PH"},
    {"thailand", "TH"},
    {"vietnam", "VN"},
    {"cambodia", "KH"},
    {"laos", "LA"},
    {"myanmar", "MM"},
    {"nepal", "NP"},
    {"pakistan", "PK"},
    {"bangladesh", "BD"},
    {"australia", "AU"},
    {"canada", "CA"},
    {"mexico", "MX"},
    {"brazil", "BR"},
    {"argentina", "AR"},
    {"chile", "CL"},
    {"colombia", "CO"},
    {"peru", "PE"},
    {"egypt", "EG"},
    {"nigeria", "NG"},
    {"kenya", "KE"},
    {"romania", "RO"},
    {"bulgaria", "BG"},
    {"hungary", "HU"},
    {"greece", "GR"},
    {"croatia", "HR"},
    {"serbia", "RS"},
    {"slovakia", "SK"},
    {"slovenia", "SI"},
    {"estonia", "EE"},
    {"latvia", "LV"},
    {"lithuania", "LT"},
    {"luxembourg", "LU"},
    {"iceland", "IS"},
    {"kazakhstan", "KZ"},
    {"qatar", "QA"},
    {"kuwait", "KW"},
    {"bahrain", "BH"},
    {"oman", "OM"},
    {"jordan", "JO"},
    {"lebanon", "LB"},
    {"iraq", "IQ"},
    {"iran", "IR"},
    {"georgia", "GE"},
    {"armenia", "AM"},
    {"azerbaijan", "AZ"},
    {"usa", "US"},
    {"uk", "GB"},
    {"uae", "AE"},
};

// These names are searched for inside the whole server name and the first hit wins, so row order
// decides when a name holds two countries: "香港-日本" gives JP because that row comes before HK.
// Moving rows can change results.
constexpr Row kChineseNames[] = {
    {"美国", "US"},       {"日本", "JP"},       {"香港", "HK"},     {"英国", "GB"},     {"新加坡", "SG"},
    {"韩国", "KR"},       {"台湾", "TW"},       {"德国", "DE"},     {"法国", "FR"},     {"加拿大", "CA"},
    {"澳大利亚", "AU"},   {"荷兰", "NL"},       {"印度", "IN"},     {"俄罗斯", "RU"},   {"土耳其", "TR"},
    {"泰国", "TH"},       {"越南", "VN"},       {"马来西亚", "MY"}, {"菲律宾", "PH"},   {"印度尼西亚", "ID"},
    {"意大利", "IT"},     {"西班牙", "ES"},     {"葡萄牙", "PT"},   {"巴西", "BR"},     {"墨西哥", "MX"},
    {"阿根廷", "AR"},     {"智利", "CL"},       {"哥伦比亚", "CO"}, {"秘鲁", "PE"},     {"波兰", "PL"},
    {"瑞典", "SE"},       {"挪威", "NO"},       {"芬兰", "FI"},     {"丹麦", "DK"},     {"爱尔兰", "IE"},
    {"奥地利", "AT"},     {"瑞士", "CH"},       {"比利时", "BE"},   {"乌克兰", "UA"},   {"以色列", "IL"},
    {"阿联酋", "AE"},     {"沙特阿拉伯", "SA"}, {"南非", "ZA"},     {"新西兰", "NZ"},   {"澳门", "MO"},
    {"中国", "CN"},       {"捷克", "CZ"},       {"匈牙利", "HU"},   {"罗马尼亚", "RO"}, {"保加利亚", "BG"},
    {"希腊", "GR"},       {"克罗地亚", "HR"},   {"塞尔维亚", "RS"}, {"斯洛伐克", "SK"}, {"斯洛文尼亚", "SI"},
    {"爱沙尼亚", "EE"},   {"拉脱维亚", "LV"},   {"立陶宛", "LT"},   {"卢森堡", "LU"},   {"冰岛", "IS"},
    {"哈萨克斯坦", "KZ"}, {"卡塔尔", "QA"},     {"科威特", "KW"},   {"巴林", "BH"},     {"阿曼", "OM"},
    {"约旦", "JO"},       {"黎巴嫩", "LB"},     {"伊拉克", "IQ"},   {"伊朗", "IR"},     {"格鲁吉亚", "GE"},
    {"亚美尼亚", "AM"},   {"阿塞拜疆", "AZ"},   {"巴基斯坦", "PK"}, {"孟加拉国", "BD"}, {"柬埔寨", "KH"},
    {"老挝", "LA"},       {"缅甸", "MM"},       {"尼泊尔", "NP"},   {"埃及", "EG"},     {"尼日利亚", "NG"},
    {"肯尼亚", "KE"},
};

// Keys must be upper case, as normalizeCountryCode returns them. This table also serves English
// locales when the English table has no row for a code.
constexpr Row kChineseByCode[] = {
    {"AD", "安道尔"},
    {"AE", "阿联酋"},
    {"AF", "阿富汗"},
    {"AG", "安提瓜和巴布达"},
    {"AI", "安圭拉"},
    {"AL", "阿尔巴尼亚"},
    {"AM", "亚美尼亚"},
    {"AO", "安哥拉"},
    {"AQ", "南极洲"},
    {"AR", "阿根廷"},
    {"AS", "美属萨摩亚"},
    {"AT", "奥地利"},
    {"AU", "澳大利亚"},
    {"AW", "阿鲁巴"},
    {"AX", "奥兰群岛"},
    {"AZ", "阿塞拜疆"},
    {"BA", "波黑"},
    {"BB", "巴巴多斯"},
    {"BD", "孟加拉国"},
    {"BE", "比利时"},
    {"BF", "布基纳法索"},
    {"BG", "保加利亚"},
    {"BH", "巴林"},
    {"BI", "布隆迪"},
    {"BJ", "贝宁"},
    {"BL", "圣巴泰勒米"},
    {"BM", "百慕大"},
    {"BN", "文莱"},
    {"BO", "玻利维亚"},
    {"BQ", "荷属加勒比"},
    {"BR", "巴西"},
    {"BS", "巴哈马"},
    {"BT", "不丹"},
    {"BV", "布韦岛"},
    {"BW", "博茨瓦纳"},
    {"BY", "白俄罗斯"},
    {"BZ", "伯利兹"},
    {"CA", "加拿大"},
    {"CC", "科科斯群岛"},
    {"CD", "刚果（金）"},
    {"CF", "中非"},
    {"CG", "刚果（布）"},
    {"CH", "瑞士"},
    {"CI", "科特迪瓦"},
    {"CK", "库克群岛"},
    {"CL", "智利"},
    {"CM", "喀麦隆"},
    {"CN", "中国"},
    {"CO", "哥伦比亚"},
    {"CR", "哥斯达黎加"},
    {"CU", "古巴"},
    {"CV", "佛得角"},
    {"CW", "库拉索"},
    {"CX", "圣诞岛"},
    {"CY", "塞浦路斯"},
    {"CZ", "捷克"},
    {"DE", "德国"},
    {"DJ", "吉布提"},
    {"DK", "丹麦"},
    {"DM", "多米尼克"},
    {"DO", "多米尼加"},
    {"DZ", "阿尔及利亚"},
    {"EC", "厄瓜多尔"},
    {"EE", "爱沙尼亚"},
    {"EG", "埃及"},
    {"EH", "西撒哈拉"},
    {"ER", "厄立特里亚"},
    {"ES", "西班牙"},
    {"ET", "埃塞俄比亚"},
    {"FI", "芬兰"},
    {"FJ", "斐济"},
    {"FK", "福克兰群岛"},
    {"FM", "密克罗尼西亚"},
    {"FO", "法罗群岛"},
    {"FR", "法国"},
    {"GA", "加蓬"},
    {"GB", "英国"},
    {"GD", "格林纳达"},
    {"GE", "格鲁吉亚"},
    {"GF", "法属圭亚那"},
    {"GG", "根西岛"},
    {"GH", "加纳"},
    {"GI", "直布罗陀"},
    {"GL", "格陵兰"},
    {"GM", "冈比亚"},
    {"GN", "几内亚"},
    {"GP", "瓜德罗普"},
    {"GQ", "赤道几内亚"},
    {"GR", "希腊"},
    {"GS", "南乔治亚岛"},
    {"GT", "危地马拉"},
    {"GU", "关岛"},
    {"GW", "几内亚比绍"},
    {"GY", "圭亚那"},
    {"HK", "香港"},
    {"HM", "赫德岛"},
    {"HN", "洪都拉斯"},
    {"HR", "克罗地亚"},
    {"HT", "海地"},
    {"HU", "匈牙利"},
    {"ID", "印度尼西亚"},
    {"IE", "爱尔兰"},
    {"IL", "以色列"},
    {"IM", "马恩岛"},
    {"IN", "印度"},
    {"IO", "英属印度洋领地"},
    {"IQ", "伊拉克"},
    {"IR", "伊朗"},
    {"IS", "冰岛"},
    {"IT", "意大利"},
    {"JE", "泽西岛"},
    {"JM", "牙买加"},
    {"JO", "约旦"},
    {"JP", "日本"},
    {"KE", "肯尼亚"},
    {"KG", "吉尔吉斯斯坦"},
    {"KH", "柬埔寨"},
    {"KI", "基里巴斯"},
    {"KM", "科摩罗"},
    {"KN", "圣基茨和尼维斯"},
    {"KP", "朝鲜"},
    {"KR", "韩国"},
    {"KW", "科威特"},
    {"KY", "开曼群岛"},
    {"KZ", "哈萨克斯坦"},
    {"LA", "老挝"},
    {"LB", "黎巴嫩"},
    {"LC", "圣卢西亚"},
    {"LI", "列支敦士登"},
    {"LK", "斯里兰卡"},
    {"LR", "利比里亚"},
    {"LS", "莱索托"},
    {"LT", "立陶宛"},
    {"LU", "卢森堡"},
    {"LV", "拉脱维亚"},
    {"LY", "利比亚"},
    {"MA", "摩洛哥"},
    {"MC", "摩纳哥"},
    {"MD", "摩尔多瓦"},
    {"ME", "黑山"},
    {"MF", "法属圣马丁"},
    {"MG", "马达加斯加"},
    {"MH", "马绍尔群岛"},
    {"MK", "北马其顿"},
    {"ML", "马里"},
    {"MM", "缅甸"},
    {"MN", "蒙古"},
    {"MO", "澳门"},
    {"MP", "北马里亚纳群岛"},
    {"MQ", "马提尼克"},
    {"MR", "毛里塔尼亚"},
    {"MS", "蒙特塞拉特"},
    {"MT", "马耳他"},
    {"MU", "毛里求斯"},
    {"MV", "马尔代夫"},
    {"MW", "马拉维"},
    {"MX", "墨西哥"},
    {"MY", "马来西亚"},
    {"MZ", "莫桑比克"},
    {"NA", "纳米比亚"},
    {"NC", "新喀里多尼亚"},
    {"NE", "尼日尔"},
    {"NF", "诺福克岛"},
    {"NG", "尼日利亚"},
    {"NI", "尼加拉瓜"},
    {"NL", "荷兰"},
    {"NO", "挪威"},
    {"NP", "尼泊尔"},
    {"NR", "瑙鲁"},
    {"NU", "纽埃"},
    {"NZ", "新西兰"},
    {"OM", "阿曼"},
    {"PA", "巴拿马"},
    {"PE", "秘鲁"},
    {"PF", "法属波利尼西亚"},
    {"PG", "巴布亚新几内亚"},
    {"PH", "菲律宾"},
    {"PK", "巴基斯坦"},
    {"PL", "波兰"},
    {"PM", "圣皮埃尔和密克隆"},
    {"PN", "皮特凯恩群岛"},
    {"PR", "波多黎各"},
    {"PS", "巴勒斯坦"},
    {"PT", "葡萄牙"},
    {"PW", "帕劳"},
    {"PY", "巴拉圭"},
    {"QA", "卡塔尔"},
    {"RE", "留尼汪"},
    {"RO", "罗马尼亚"},
    {"RS", "塞尔维亚"},
    {"RU", "俄罗斯"},
    {"RW", "卢旺达"},
    {"SA", "沙特阿拉伯"},
    {"SB", "所罗门群岛"},
    {"SC", "塞舌尔"},
    {"SD", "苏丹"},
    {"SE", "瑞典"},
    {"SG", "新加坡"},
    {"SH", "圣赫勒拿"},
    {"SI", "斯洛文尼亚"},
    {"SJ", "斯瓦尔巴和扬马延"},
    {"SK", "斯洛伐克"},
    {"SL", "塞拉利昂"},
    {"SM", "圣马力诺"},
    {"SN", "塞内加尔"},
    {"SO", "索马里"},
    {"SR", "苏里南"},
    {"SS", "南苏丹"},
    {"ST", "圣多美和普林西比"},
    {"SV", "萨尔瓦多"},
    {"SX", "荷属圣马丁"},
    {"SY", "叙利亚"},
    {"SZ", "斯威士兰"},
    {"TC", "特克斯和凯科斯群岛"},
    {"TD", "乍得"},
    {"TF", "法属南部领地"},
    {"TG", "多哥"},
    {"TH", "泰国"},
    {"TJ", "塔吉克斯坦"},
    {"TK", "托克劳"},
    {"TL", "东帝汶"},
    {"TM", "土库曼斯坦"},
    {"TN", "突尼斯"},
    {"TO", "汤加"},
    {"TR", "土耳其"},
    {"TT", "特立尼达和多巴哥"},
    {"TV", "图瓦卢"},
    {"TW", "台湾"},
    {"TZ", "坦桑尼亚"},
    {"UA", "乌克兰"},
    {"UG", "乌干达"},
    {"UM", "美国本土外小岛屿"},
    {"US", "美国"},
    {"UY", "乌拉圭"},
    {"UZ", "乌兹别克斯坦"},
    {"VA", "梵蒂冈"},
    {"VC", "圣文森特和格林纳丁斯"},
    {"VE", "委内瑞拉"},
    {"VG", "英属维尔京群岛"},
    {"VI", "美属维尔京群岛"},
    {"VN", "越南"},
    {"VU", "瓦努阿图"},
    {"WF", "瓦利斯和富图纳"},
    {"WS", "萨摩亚"},
    {"XK", "科索沃"},
    {"YE", "也门"},
    {"YT", "马约特"},
    {"ZA", "南非"},
    {"ZM", "赞比亚"},
    {"ZW", "津巴布韦"},
};

// The included text is pasted into the initializer, so it must hold only comma-separated Row
// initializers, with the code first and the name second.
constexpr Row kEnglishByCode[] = {
#include "country_names_en.inc"
};

// A lookup from the first column of a table to its second.
template <size_t N> QHash<QString, QString> tableOf(const Row (&rows)[N])
{
    // N is deduced from the array reference, so the loop covers the table without a separate size.
    // If a key occurs twice, the later row replaces the earlier one.
    QHash<QString, QString> table;
    for (const auto &row : rows)
        table.insert(QString::fromUtf8(row.first), QString::fromUtf8(row.second));
    return table;
}

// For exact matches of a complete, lowered English name. The hash is built on the first call; C++
// guarantees that a local static is initialised once, even when threads race, so the returned
// reference stays valid.
const QHash<QString, QString> &englishNameToCode()
{
    static const auto table = tableOf(kEnglishNames);
    return table;
}

// For exact matches of a complete Chinese name; the looser search inside a text uses
// chineseSearchOrder instead.
const QHash<QString, QString> &chineseNameToCode()
{
    static const auto table = tableOf(kChineseNames);
    return table;
}

const QHash<QString, QString> &codeToChinese()
{
    static const auto table = tableOf(kChineseByCode);
    return table;
}

const QHash<QString, QString> &codeToEnglish()
{
    static const auto table = tableOf(kEnglishByCode);
    return table;
}

using Entry = std::pair<QString, QString>; // name, code

// The English rows, longest name first.
const std::vector<Entry> &englishCountryEntries()
{
    // Longer names come first so that a short name which begins a longer one cannot take its
    // match. The stable sort keeps table order among names of equal length, which makes the result
    // independent of the library's sorting method.
    static const std::vector<Entry> entries = [] {
        std::vector<Entry> list;
        for (const auto &row : kEnglishNames)
            list.emplace_back(QString::fromUtf8(row.first), QString::fromUtf8(row.second));
        std::stable_sort(list.begin(), list.end(),
                         [](const Entry &a, const Entry &b) { return a.first.size() > b.first.size(); });
        return list;
    }();
    return entries;
}

// The Chinese rows in table order, except that a name contained in a longer
// name of the table comes right after the last such longer name.
const std::vector<Entry> &chineseSearchOrder()
{
    // Keeps short names from hiding longer ones. "印度" is part of "印度尼西亚" and stands earlier in the
    // table, so a plain search of "印度尼西亚 01" would answer IN. Here "印度" waits until "印度尼西亚" has
    // been placed, and the answer is ID.
    static const std::vector<Entry> entries = [] {
        std::vector<Entry> rows;
        for (const auto &row : kChineseNames)
            rows.emplace_back(QString::fromUtf8(row.first), QString::fromUtf8(row.second));
        std::vector<Entry> ordered;
        std::vector<Entry> deferred;
        const auto placed = [&](const QString &name) {
            return std::any_of(ordered.begin(), ordered.end(), [&](const Entry &e) { return e.first == name; });
        };
        // An entry may be placed once each longer name that contains it is already in the ordered
        // list. An equal name is skipped, otherwise an entry would wait for itself.
        const auto ready = [&](const Entry &entry) {
            return std::all_of(rows.begin(), rows.end(), [&](const Entry &other) {
                return other.first == entry.first || !other.first.contains(entry.first) || placed(other.first);
            });
        };
        for (const auto &row : rows) {
            if (ready(row))
                ordered.push_back(row);
            else
                deferred.push_back(row);
            // Placing a row may release names that waited for it, so the waiting list is checked
            // again after each row. They then follow directly, which keeps the rest of the table
            // order intact.
            for (auto it = deferred.begin(); it != deferred.end();) {
                if (ready(*it)) {
                    ordered.push_back(*it);
                    // Erasing invalidates the iterator, so the loop goes on from the one that
                    // erase returns and advances by itself only when nothing was removed.
                    it = deferred.erase(it);
                } else {
                    ++it;
                }
            }
        }
        return ordered;
    }();
    return entries;
}

// Looks at the language alone, so regional variants of English count alike. Locales of other
// languages get the Chinese names.
bool preferEnglish(const QLocale &locale)
{
    return locale.language() == QLocale::English;
}

// Digits are not boundaries: "japan 01" and "japan-01" match "japan", but "japan01" does not. The
// test also stops "uk" from matching the start of a longer word.
bool isWordBoundary(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('-') || c == QLatin1Char('_');
}

// Position of the first occurrence of a separator after the first character, or -1.
qsizetype separatorIndex(const QString &name, const QString &separator)
{
    // Starting at 1 means a separator at the very beginning is not reported, since it would leave
    // no prefix. The result is therefore -1 or at least 1, and callers skip values below 1.
    return name.indexOf(separator, 1);
}

// Expects trimmed text, because the English lookup needs an exact match. "uk" is settled as a
// code, while "Japan" is too long for one and is found by its lowered name.
std::optional<QString> countryCodeFromPrefix(const QString &prefix)
{
    if (auto code = normalizeCountryCode(prefix))
        return code;
    const auto it = englishNameToCode().find(prefix.toLower());
    if (it != englishNameToCode().end())
        return *it;
    return std::nullopt;
}

// Text without letter case equals its own upper case, so "12" passes as well as "XX", while "Us"
// does not.
bool looksLikeRawCountryCode(const QString &text)
{
    const QString trimmed = text.trimmed();
    return trimmed.size() == 2 && trimmed == trimmed.toUpper();
}

// Turns the text before a separator into a label, trying a code first, then an English name, then
// a Chinese name. Each step is reached only when the earlier ones gave nothing.
std::optional<QString> resolveCountryPrefix(const QString &prefix, const QLocale &locale)
{
    if (auto name = countryNameFromIsoCode(prefix, locale))
        return name;
    // Once a code is found its lookup is final: a code without a name ends the search with
    // nullopt, and the caller moves on to its next attempt.
    if (auto code = countryCodeFromPrefix(prefix))
        return countryNameFromIsoCode(*code, locale);
    const auto chinese = chineseNameToCode().find(prefix);
    if (chinese != chineseNameToCode().end()) {
        // The prefix is already a Chinese name here, so only an English locale needs the trip
        // through the code. If the English table lacks that code, the Chinese text is kept.
        if (preferEnglish(locale)) {
            const auto english = codeToEnglish().find(*chinese);
            if (english != codeToEnglish().end())
                return *english;
        }
        return prefix;
    }
    if (looksLikeRawCountryCode(prefix))
        return std::nullopt;
    // An unknown prefix serves as its own label, so "Atlantis - 01" yields "Atlantis" although no
    // table holds it.
    return prefix;
}

} // namespace

// Follows the app's current language, not the locale that the other functions are given.
QString otherCountryLabel()
{
    return !appL10n().isChinese() ? QStringLiteral("Other") : QStringLiteral("其他");
}

std::optional<QString> normalizeCountryCode(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    // Aliases come before the length test. "UK" has two characters and would otherwise be returned
    // as it is, a code without a row in the Chinese table.
    const QString upper = trimmed.toUpper();
    const auto alias = aliases().find(upper);
    if (alias != aliases().end())
        return *alias;
    // No table is asked whether the code exists: "zz" gives "ZZ". Callers must therefore expect a
    // code for which no name is found.
    if (upper.size() == 2)
        return upper;
    return std::nullopt;
}

std::optional<QString> countryCodeFromName(const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    for (const auto &separator : separators()) {
        const auto index = separatorIndex(trimmed, separator);
        if (index < 1)
            continue;
        // A prefix that is no known country does not end the search; the next separator is tried,
        // and after that the complete name.
        if (auto code = countryCodeFromPrefix(trimmed.left(index).trimmed()))
            return code;
    }
    const QString lower = trimmed.toLower();
    for (const auto &[entryName, code] : englishCountryEntries()) {
        // The length comparison must come first: when the text is exactly the entry's name there
        // is no following character to read. For "Hong Kong 01" the character after the nine
        // matched ones is a space, so the result is HK.
        if (lower.startsWith(entryName) &&
            (lower.size() == entryName.size() || isWordBoundary(lower[entryName.size()])))
            return code;
    }
    // Chinese names are accepted anywhere, without a boundary test, as Chinese is written without
    // spaces between words: "高速香港01" gives HK.
    for (const auto &[entryName, code] : chineseSearchOrder()) {
        if (trimmed.contains(entryName))
            return code;
    }
    return std::nullopt;
}

// An English locale falls through to the Chinese table when the English one has no row, so a name
// in the other language is preferred to none. The input may be an alias or lower case: "uk" finds
// the row for GB.
std::optional<QString> countryNameFromIsoCode(const QString &code, const QLocale &locale)
{
    const auto normalized = normalizeCountryCode(code);
    if (!normalized)
        return std::nullopt;
    if (preferEnglish(locale)) {
        const auto english = codeToEnglish().find(*normalized);
        if (english != codeToEnglish().end())
            return *english;
    }
    const auto chinese = codeToChinese().find(*normalized);
    if (chinese != codeToChinese().end())
        return *chinese;
    return std::nullopt;
}

std::optional<QString> countryLabelFromServerName(const QString &name, const QLocale &locale)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    // Prefixes go through resolveCountryPrefix rather than the code search, because it can also
    // return a label that belongs to no code. With a Chinese locale "Japan - Tokyo" goes from
    // "Japan" to JP to "日本".
    for (const auto &separator : separators()) {
        const auto index = separatorIndex(trimmed, separator);
        if (index < 1)
            continue;
        if (auto label = resolveCountryPrefix(trimmed.left(index).trimmed(), locale))
            return label;
    }
    // Reached when no separator gave a label, for instance with "Japan 01". A code found here but
    // missing from the name tables still gives nullopt.
    if (auto code = countryCodeFromName(trimmed))
        return countryNameFromIsoCode(*code, locale);
    return std::nullopt;
}

QString serverNodeLabelFromName(const QString &name)
{
    for (const auto &separator : separators()) {
        const auto index = separatorIndex(name, separator);
        if (index < 1)
            continue;
        // Skips the separator by its own length. In "HK - Premium 01" it starts at 2 and is 3
        // long, so the rest begins at 5 and is "Premium 01". An empty rest is no label, so the
        // next separator is tried.
        const QString rest = name.mid(index + separator.size()).trimmed();
        if (!rest.isEmpty())
            return rest;
    }
    const QString trimmed = name.trimmed();
    const QString lower = trimmed.toLower();
    for (const auto &[entryName, code] : englishCountryEntries()) {
        (void)code;
        // The text must be strictly longer than the country name, both because the next character
        // is read and because a node label must remain. "Japan 01" leaves "01"; a bare "Japan"
        // finds nothing and is returned whole below.
        if (lower.size() > entryName.size() && lower.startsWith(entryName) && isWordBoundary(lower[entryName.size()])) {
            const QString rest = trimmed.mid(entryName.size()).trimmed();
            if (!rest.isEmpty())
                return rest;
        }
    }
    return name;
}

// Chooses a group's heading: the name from the tables, then the first server label that does not
// look like a bare code, then the code itself, and the "Other" text when the code is empty.
QString resolveCountryGroupLabel(const QString &code, const QLocale &locale, const QStringList &labels)
{
    if (auto name = countryNameFromIsoCode(code, locale))
        return *name;
    for (const auto &label : labels)
        if (!looksLikeRawCountryCode(label))
            return label;
    if (!code.isEmpty())
        return code;
    return otherCountryLabel();
}

std::vector<ServerCountryGroup> groupServersByCountry(const std::vector<AppServer> &servers, const QLocale &locale)
{
    std::vector<ServerCountryGroup> groups;
    std::vector<QStringList> labels;
    QHash<QString, size_t> indexOfKey;
    // Groups keep the order in which their first server appears, and servers keep their input
    // order within a group.
    for (size_t position = 0; position < servers.size(); ++position) {
        const auto &server = servers[position];
        const QString label = server.countryLabel(locale);
        // Servers with a code group by it even when their labels differ. Without a code the label
        // becomes the key, and so also the group's code: two "Atlantis - …" servers share the
        // group "Atlantis".
        QString key = server.flagCode().trimmed().toUpper();
        if (key.isEmpty())
            key = label;
        auto it = indexOfKey.find(key);
        if (it == indexOfKey.end()) {
            // The size before the push is the index of the group about to be added. The hash
            // stores indexes, not pointers, because growing the vector may move its elements.
            // Groups and labels must grow together, as one index serves both.
            it = indexOfKey.insert(key, groups.size());
            groups.push_back(ServerCountryGroup{key, {}, {}});
            labels.emplace_back();
        }
        // A position in the input vector, so it is meaningful only while the caller keeps that
        // vector's order.
        groups[*it].serverIndexes.push_back(static_cast<int>(position));
        labels[*it] << label;
    }
    // Labels are settled after the loop because a later server of the group may supply the first
    // usable one.
    for (size_t i = 0; i < groups.size(); ++i)
        groups[i].label = resolveCountryGroupLabel(groups[i].code, locale, labels[i]);
    return groups;
}

} // namespace country_names

// The stored code wins over the name, so a server with code "uk" gives "GB" whatever it is called.
// The result is empty when neither yields a code.
QString AppServer::flagCode() const
{
    if (auto normalized = country_names::normalizeCountryCode(code))
        return *normalized;
    return country_names::countryCodeFromName(name).value_or(QString());
}

QString AppServer::countryLabel(const QLocale &locale) const
{
    const QString flag = flagCode();
    if (auto name = country_names::countryNameFromIsoCode(flag, locale))
        return *name;
    // Reached when the code is empty or has no name. The server name may still hold a readable
    // prefix, which is preferred to showing the bare code.
    if (auto label = country_names::countryLabelFromServerName(name, locale))
        return *label;
    if (!flag.isEmpty())
        return flag;
    return country_names::otherCountryLabel();
}

QString AppServer::nodeLabel() const
{
    return country_names::serverNodeLabelFromName(name);
}

} // namespace vorn::app
