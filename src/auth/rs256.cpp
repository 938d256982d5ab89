/*
 * Rebuilds an RSA public key from the base64url numbers of a Jwk and checks signatures with it.
 * from_jwk decodes both numbers, passes them through OpenSSL's parameter builder and keeps the
 * finished key behind a shared_ptr, so copies of RsaPublicKey share one EVP_PKEY, freed with the
 * last of them. An object without a key has size 0 and verifies nothing.
 */
#include "auth/rs256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace zx::auth {

struct RsaPublicKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

// Reports the oldest entry of this thread's OpenSSL error queue and empties the rest, so leftovers
// cannot show up in the text of a later failure.
std::string openssl_error(const char* what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// The bytes are read as big-endian: 01 00 01 becomes 65537.
BnPtr big_number(const std::string& bytes) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()), nullptr), &BN_free);
}

}  // namespace

Expected<RsaPublicKey> RsaPublicKey::from_jwk(const Jwk& jwk) {
  if (!jwk.kty || *jwk.kty != "RSA") return Unexpected{"the key is not an RSA key"};
  if (!jwk.n || !jwk.e) return Unexpected{"the RSA key has no modulus or exponent"};
  const auto n = base64url_decode(*jwk.n);
  const auto e = base64url_decode(*jwk.e);
  if (!n || !e || n->empty() || e->empty()) return Unexpected{"the RSA key's modulus or exponent is not base64url"};
  auto bn_n = big_number(*n);
  auto bn_e = big_number(*e);
  if (!bn_n || !bn_e) return Unexpected{openssl_error("the RSA key's numbers were refused")};
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return Unexpected{openssl_error("the RSA key could not be built")};
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  &EVP_PKEY_CTX_free);
  // Key owns whatever EVP_PKEY_fromdata stores in pkey, so the failure return below frees it too.
  auto key = std::make_shared<Key>();
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key->pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || !key->pkey) {
    return Unexpected{openssl_error("the RSA key could not be built")};
  }
  RsaPublicKey out;
  out.key_ = std::move(key);
  return out;
}

std::size_t RsaPublicKey::size() const { return key_ ? std::size_t(EVP_PKEY_get_size(key_->pkey)) : 0; }

bool RsaPublicKey::verify(std::string_view data, std::string_view signature) const {
  // The length must match exactly: a 2048-bit modulus takes 256 bytes, and 255 are refused before
  // OpenSSL is asked.
  if (!key_ || signature.size() != size()) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to md and must not be freed here. EVP_DigestVerify has to give exactly 1, since 0
  // is a mismatch and a negative value an error.
  bool ok = md && EVP_DigestVerifyInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key_->pkey, nullptr) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace zx::auth
