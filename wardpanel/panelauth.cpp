/*
 * Decides whether a request comes from the administrator and derives the token that the forms
 * carry. checklogin tests the credentials; after that panelsecret supplies the key that separate
 * runs share through a file, formtoken mixes it with the account's data, and tokenmatches compares
 * the outcome with what a form sent back. An empty string stands for failure along this path:
 * without a secret there is no token, and without a token no form is accepted.
 */
#include "wardpanel/panelauth.h"

#include <cctype>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sstream>
#include <strings.h>
#include <unistd.h>

#include "core/base64.h"
#include "platform/durablefile.h"

namespace {

std::string hex(const unsigned char* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Reads at most 128 bytes and drops white space at the end, such as the newline panelsecret
// writes. Fewer than 32 remaining characters count as no secret.
bool readsecret(const std::string& path, std::string& secret)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[129];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n < 32)
        return false;
    secret.assign(buf, static_cast<size_t>(n));
    while (!secret.empty() && std::isspace(static_cast<unsigned char>(secret.back())))
        secret.pop_back();
    return secret.size() >= 32;
}

} // namespace

loginresult checklogin(configfile& mail, const std::string& authorization)
{
    size_t at = 0;
    while (at < authorization.size() && authorization[at] == ' ')
        at++;
    if (strncasecmp(authorization.c_str() + at, "Basic ", 6) != 0)
        return login_required;
    std::string encoded = authorization.substr(at + 6);
    std::ostringstream decoded;
    base64decoder decoder(decoded);
    decoder.decode(encoded.data(), static_cast<unsigned>(encoded.size()));
    decoder.finish();
    std::string pair = decoded.str();
    // The first colon divides the pair, so a password may contain colons itself: "a:b:c" is user
    // "a" with password "b:c".
    size_t colon = pair.find(':');
    if (colon == std::string::npos)
        return login_required;
    refstring user(pair.substr(0, colon).c_str());
    refstring password(pair.substr(colon + 1).c_str());
    if (user.isempty() || password.isempty() || !mail.checkpassword(user, password))
        return login_required;
    refstring root = mail.setting(&configsettings::ROOT);
    return strcasecmp(user.c_str(), root.c_str()) == 0 ? login_ok : login_forbidden;
}

std::string panelsecret(const std::string& path)
{
    std::string secret;
    if (readsecret(path, secret))
        return secret;
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return "";
    // Made aside and moved in only when no other run made one meanwhile, so
    // that every run uses the same secret.
    std::string fresh = path + "." + std::to_string(::getpid());
    if (writefiledurably(fresh, hex(bytes, sizeof bytes) + "\n", 0600)) {
        if (rename_noreplace(fresh, path))
            syncparentdir(path);
        ::unlink(fresh.c_str());
    }
    // Reading the file back, instead of returning the new digits, gives a run that lost the race
    // the winner's secret.
    return readsecret(path, secret) ? secret : "";
}

std::string formtoken(const std::string& secret, const refstring& user, const refstring& storedpassword)
{
    if (secret.empty())
        return "";
    // The newline keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would give
    // the same message.
    std::string message = std::string(user.c_str()) + '\n' + storedpassword.c_str();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length))
        return "";
    return hex(mac, length);
}

bool tokenmatches(const std::string& expected, const std::string& given)
{
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both.
    return !expected.empty() && expected.size() == given.size() &&
           CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}
