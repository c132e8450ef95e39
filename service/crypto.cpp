/*
 * Makes and checks the service's secrets through OpenSSL, with binary values leaving as hex text.
 * hashPassword draws a salt, runs scrypt and returns the costs with the result; verifyPassword
 * decodes that record and repeats the derivation for comparison. A failure while making a secret
 * throws, whereas verifyPassword answers false for a record it cannot use.
 */
#include "service/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace vorn::service::crypto {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// Scrypt needs about 128 * n * r bytes: 16 MiB for n = 16384 and r = 8. OpenSSL refuses costs
// above this ceiling, so a stored n of 2^20 with r = 8 (1 GiB) fails although it passes the range
// check in verifyPassword.
constexpr uint64_t kScryptMaxMemory = 256ull * 1024 * 1024;

std::string toHex(const unsigned char *bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

// Accepts both letter cases. A foreign character fails with the bytes decoded so far left in out;
// empty text succeeds with an empty out, so callers that need bytes must check for that.
bool fromHex(std::string_view text, std::vector<unsigned char> &out)
{
    if (text.size() % 2 != 0)
        return false;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = value(text[i]), low = value(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return true;
}

void randomBytes(unsigned char *out, size_t size)
{
    if (RAND_bytes(out, static_cast<int>(size)) != 1)
        throw std::runtime_error("the random number generator failed");
}

bool scrypt(std::string_view password, const std::vector<unsigned char> &salt, uint64_t n, uint32_t r, uint32_t p,
            unsigned char *out, size_t outSize)
{
    return EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, r, p, kScryptMaxMemory, out,
                          outSize) == 1;
}

} // namespace

std::string randomHex(size_t bytes)
{
    std::vector<unsigned char> buffer(bytes);
    randomBytes(buffer.data(), buffer.size());
    return toHex(buffer.data(), buffer.size());
}

std::string randomPassword(size_t length)
{
    static const char alphabet[] = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    constexpr size_t alphabetSize = sizeof alphabet - 1;
    std::string out;
    while (out.size() < length) {
        unsigned char byte;
        randomBytes(&byte, 1);
        // Rejection keeps every character equally likely.
        if (byte < 256 - 256 % alphabetSize)
            out.push_back(alphabet[byte % alphabetSize]);
    }
    return out;
}

std::string sha256Hex(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return toHex(digest, size);
}

bool equalSecret(std::string_view a, std::string_view b)
{
    // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

PasswordHash hashPassword(std::string_view password)
{
    PasswordHash result;
    std::vector<unsigned char> salt(kSaltBytes);
    randomBytes(salt.data(), salt.size());
    unsigned char hash[kHashBytes];
    if (!scrypt(password, salt, result.n, result.r, result.p, hash, sizeof hash))
        throw std::runtime_error("scrypt failed");
    result.salt = toHex(salt.data(), salt.size());
    result.hash = toHex(hash, sizeof hash);
    return result;
}

bool verifyPassword(std::string_view password, const PasswordHash &stored)
{
    std::vector<unsigned char> salt, expected;
    // The costs are bounded before any work is spent on them. An empty hash has to be refused
    // here, since a comparison over zero bytes matches for whatever password is given.
    if (stored.kdf != "scrypt" || !fromHex(stored.salt, salt) || !fromHex(stored.hash, expected) || expected.empty() ||
        stored.n < 2 || stored.n > (1u << 20) || stored.r == 0 || stored.r > 32 || stored.p == 0 || stored.p > 16)
        return false;
    std::vector<unsigned char> actual(expected.size());
    if (!scrypt(password, salt, stored.n, stored.r, stored.p, actual.data(), actual.size()))
        return false;
    return CRYPTO_memcmp(actual.data(), expected.data(), expected.size()) == 0;
}

} // namespace vorn::service::crypto
