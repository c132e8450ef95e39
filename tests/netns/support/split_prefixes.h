// The sixteen prefixes of the helper's split routes, as `ip route` prints them.
#pragma once

namespace vorn::test {

inline constexpr const char *kSplitPrefixes[] = {
    "1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5", "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1",
    "100::/8",   "200::/7",   "400::/6",   "800::/5",   "1000::/4",   "2000::/3",   "4000::/2",   "8000::/1"};

} // namespace vorn::test
