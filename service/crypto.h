// Secrets of the demo service: random tokens and passwords, password hashes
// (scrypt with a per-account salt) and digests, all through OpenSSL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::service::crypto {

// Hex text of n random bytes from the system's CSPRNG.
std::string randomHex(size_t bytes);

// A random password of the given length from letters and digits that are easy
// to tell apart.
std::string randomPassword(size_t length);

// Lower-case hex SHA-256 of the text.
std::string sha256Hex(std::string_view text);

// Comparison whose time does not depend on where the texts differ.
bool equalSecret(std::string_view a, std::string_view b);

struct PasswordHash {
    std::string kdf = "scrypt";
    uint64_t n = 16384;
    uint32_t r = 8;
    uint32_t p = 1;
    std::string salt; // hex
    std::string hash; // hex, 32 bytes
};

PasswordHash hashPassword(std::string_view password);
bool verifyPassword(std::string_view password, const PasswordHash &stored);

} // namespace vorn::service::crypto
