// Tokens minted in the tests: an RSA key pair made with OpenSSL, its public
// half as a key-set entry, and compact tokens signed RS256, HS256 (with any
// secret) or not at all.
#pragma once

#include "auth/id_token.hpp"

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zx::test {

// Makes the keys and tokens the sign-in tests hand in. TestKey owns one RSA pair and gives out its
// signature, its key-set entry and its PEM text; the free functions join base64url parts into
// header.claims.signature, and key_set wraps entries into the document a key server answers with.
// Header and claims are taken as given, so a test can mint a token that contradicts itself.
class TestKey {
 public:
  explicit TestKey(std::string kid) : kid_(std::move(kid)), key_(EVP_RSA_gen(2048), &EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("RSA key generation failed");
  }
  const std::string& kid() const { return kid_; }

  // The public key as a key-set entry.
  nlohmann::json jwk() const {
    return {{"kty", "RSA"}, {"alg", "RS256"}, {"use", "sig"}, {"kid", kid_},
            {"n", number(OSSL_PKEY_PARAM_RSA_N)}, {"e", number(OSSL_PKEY_PARAM_RSA_E)}};
  }

  // The first EVP_DigestSign has no buffer and just reports the room needed; the second signs.
  // With no padding set, OpenSSL uses PKCS #1 v1.5 for RSA, which is what RS256 means. A 2048-bit
  // key gives 256 bytes.
  std::string sign_rs256(const std::string& input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t len = 0;
    if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      throw std::runtime_error("sign");
    }
    std::string sig(len, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      throw std::runtime_error("sign");
    }
    sig.resize(len);
    return sig;
  }

  // The public key in PEM, the secret of the classic HS256 confusion.
  std::string public_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied out before the BIO is
    // freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, std::size_t(n));
  }

 private:
  std::string number(const char* which) const {
    // Starting from null makes OpenSSL allocate the number, which is why it is freed below. The
    // bytes are big-endian without leading zeros, as a key set wants them: the exponent 65537
    // becomes 01 00 01, or "AQAB".
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), which, &bn);
    std::string bytes(std::size_t(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return auth::base64url_encode(bytes);
  }

  std::string kid_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

inline std::string b64(const nlohmann::json& j) { return auth::base64url_encode(j.dump()); }

inline std::string mint_rs256(const TestKey& key, const nlohmann::json& header, const nlohmann::json& claims) {
  // The signature covers this exact text, so the same string is signed and sent.
  const std::string input = b64(header) + "." + b64(claims);
  return input + "." + auth::base64url_encode(key.sign_rs256(input));
}

inline std::string mint_hs256(const std::string& secret, const nlohmann::json& header, const nlohmann::json& claims) {
  const std::string input = b64(header) + "." + b64(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The MAC is 32 bytes for SHA-256, less than the buffer, so len decides how much is encoded.
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + auth::base64url_encode(std::string(reinterpret_cast<char*>(mac), len));
}

inline std::string key_set(const std::vector<nlohmann::json>& keys) {
  return nlohmann::json{{"keys", keys}}.dump();
}

}  // namespace zx::test
