// The service envelope against the OpenSSL command line, and short ids.

#include <pelvane/ui/crypto/service_cipher.hpp>
#include <pelvane/ui/testing/core_application.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QRegularExpression>

#include <set>

#include "test_support.hpp"

namespace pelvane::ui::updates::testing {
namespace {

namespace crypto = pelvane::ui::crypto;

// Copies the bytes, so the result stays valid after a temporary such as the return value of
// seal_with_iv is gone.
QByteArray bytes(const crypto::Bytes& b) { return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size())); }

// SHA-256 of prefix ‖ label, by the command line.
std::optional<QByteArray> cliKey(const char* prefix) {
    // -binary yields the raw 32-byte digest instead of hex text. Prefix and label are joined with
    // no separator or line feed, since one extra byte would give a different key.
    const auto out = runProgram(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-binary")},
                                QByteArray(prefix) + PELVANE_TEST_KEY_LABEL);
    return out;
}

struct Cli {
    QByteArray enc;
    QByteArray mac;
};

std::optional<Cli> cliKeys() {
    auto enc = cliKey(PELVANE_TEST_ENC_PREFIX);
    auto mac = cliKey(PELVANE_TEST_MAC_PREFIX);
    // One failed run is enough to give no keys, so a single REQUIRE_CLI covers both before the
    // tests dereference them.
    if (!enc || !mac) return std::nullopt;
    return Cli{*enc, *mac};
}

std::optional<QByteArray> cliEncrypt(const Cli& keys, const QByteArray& iv, const QByteArray& plaintext) {
    // -K takes the key itself in hex, so openssl derives nothing from a password and writes no
    // salt header. The output is bare ciphertext with PKCS#7 padding and can be compared byte for
    // byte.
    return runProgram(QStringLiteral("openssl"),
                      {QStringLiteral("enc"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-K"),
                       QString::fromLatin1(keys.enc.toHex()), QStringLiteral("-iv"), QString::fromLatin1(iv.toHex())},
                      plaintext);
}

std::optional<QByteArray> cliDecrypt(const Cli& keys, const QByteArray& iv, const QByteArray& ciphertext) {
    return runProgram(QStringLiteral("openssl"),
                      {QStringLiteral("enc"), QStringLiteral("-d"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-K"),
                       QString::fromLatin1(keys.enc.toHex()), QStringLiteral("-iv"), QString::fromLatin1(iv.toHex())},
                      ciphertext);
}

std::optional<QByteArray> cliHmac(const Cli& keys, const QByteArray& data) {
    // The key goes in as hexkey because raw key bytes may include a zero, which would end a
    // command-line argument early.
    return runProgram(QStringLiteral("openssl"),
                      {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-binary"), QStringLiteral("-mac"),
                       QStringLiteral("HMAC"), QStringLiteral("-macopt"),
                       QStringLiteral("hexkey:") + QString::fromLatin1(keys.mac.toHex())},
                      data);
}

// A macro because FAIL and GTEST_SKIP return from the function they stand in; inside a helper
// function they would leave only the helper, and the test would go on to dereference empty keys.
// Under CI a missing openssl is a failure, elsewhere a skip.
#define REQUIRE_CLI(keys)                                           \
    do {                                                            \
        if (!(keys)) {                                              \
            if (underCi()) FAIL() << "openssl command line missing"; \
            GTEST_SKIP() << "openssl command line missing";         \
        }                                                           \
    } while (false)

TEST(ServiceCipher, SealMatchesTheOpenSslCommandLine) {
    const auto keys = cliKeys();
    REQUIRE_CLI(keys);
    crypto::Iv iv{};
    // A fixed pattern makes the seal repeatable: 3, 20, 37 and so on, up to 15 * 17 + 3 = 258,
    // which the cast wraps to 2.
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(i * 17 + 3);
    const QByteArray ivBytes(reinterpret_cast<const char*>(iv.data()), iv.size());
    struct Case {
        const char* plaintext;
        std::size_t sealed;  // bytes
    };
    // A sealed text is a 16-byte IV, the padded ciphertext and a 32-byte tag. These plaintexts
    // have 2, 17 and 34 bytes, padded to 16, 32 and 48, hence 64, 80 and 96.
    for (const Case& row : {Case{"{}", 64}, Case{R"({"k":"123456789"})", 80}, Case{R"({"Channel":"LinuxWeb","Did":"abc"})", 96}}) {
        SCOPED_TRACE(row.plaintext);
        const QByteArray plaintext(row.plaintext);
        const QByteArray sealed = bytes(crypto::seal_with_iv(row.plaintext, iv));
        ASSERT_EQ(static_cast<std::size_t>(sealed.size()), row.sealed);
        const auto ciphertext = cliEncrypt(*keys, ivBytes, plaintext);
        ASSERT_TRUE(ciphertext);
        // 48 is the IV plus the tag, so of 64 sealed bytes this takes the 16 that start at offset
        // 16.
        EXPECT_EQ(sealed.mid(16, sealed.size() - 48).toHex(), ciphertext->toHex());
        // The tag covers the IV and then the ciphertext, not the plaintext.
        const auto tag = cliHmac(*keys, ivBytes + *ciphertext);
        ASSERT_TRUE(tag);
        EXPECT_EQ(sealed.right(32).toHex(), tag->toHex());
    }
    // 16 bytes of JSON: a whole block of padding follows.
    const std::string sixteen = R"({"k":"12345678"})";
    ASSERT_EQ(sixteen.size(), 16u);
    EXPECT_EQ(crypto::seal_with_iv(sixteen, iv).size(), 16u + 32u + 32u);
}

TEST(ServiceCipher, TwoSealsDifferAndBothVerifyAndDecrypt) {
    const auto keys = cliKeys();
    REQUIRE_CLI(keys);
    const nlohmann::ordered_json object = nlohmann::ordered_json::object();
    const std::string first = crypto::encrypt_json_payload(object);
    const std::string second = crypto::encrypt_json_payload(object);
    // 64 bytes in Base64 are 22 groups of 4 characters, 88 in all.
    EXPECT_EQ(first.size(), 88u);
    EXPECT_NE(first, second);
    for (const std::string& text : {first, second}) {
        const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(text), QByteArray::AbortOnBase64DecodingErrors);
        ASSERT_EQ(raw.size(), 64);
        // value_or turns a failed openssl run into an empty array, which fails the comparison
        // instead of reading an empty optional.
        EXPECT_EQ(cliHmac(*keys, raw.left(32)).value_or(QByteArray()).toHex(), raw.right(32).toHex());
        EXPECT_EQ(cliDecrypt(*keys, raw.left(16), raw.mid(16, 16)).value_or(QByteArray()), QByteArray("{}"));
    }
    // Keys keep their insertion order in the sealed text.
    nlohmann::ordered_json ordered;
    // z goes in before a, because a JSON type that sorts its keys would write a first.
    ordered["z"] = 1;
    ordered["a"] = "é";
    const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(crypto::encrypt_json_payload(ordered)));
    EXPECT_EQ(cliDecrypt(*keys, raw.left(16), raw.mid(16, raw.size() - 48)).value_or(QByteArray()),
              QByteArray(R"({"z":1,"a":"é"})"));
}

TEST(ServiceCipher, ShortIdsUseTheAlphabet) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Za-z]{12}$"));
    std::set<std::string> seen;
    std::set<char> characters;
    for (int i = 0; i < 500; ++i) {
        const std::string id = crypto::generate_short_id();
        ASSERT_TRUE(pattern.match(QString::fromStdString(id)).hasMatch()) << id;
        seen.insert(id);
        characters.insert(id.begin(), id.end());
    }
    EXPECT_EQ(seen.size(), 500u);
    EXPECT_EQ(characters.size(), 62u);  // 6,000 draws reach every character
}

}  // namespace
}  // namespace pelvane::ui::updates::testing
