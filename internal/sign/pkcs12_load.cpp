#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/sign/ossl.hpp"
#include "internal/sign/pkcs12.hpp"
#include "internal/sign/internal.hpp"

namespace tesk::sign {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;

// Files that certification authorities issue, and those Windows exports,
// often encrypt with RC2-40 or 3DES through PKCS#12's own PBE, which OpenSSL 3
// keeps in its legacy provider. That provider is a module of its own, linked
// with the system's shared libcrypto, so it is loaded only when a file needs
// an algorithm the default provider lacks. Loading a provider by hand stops
// OpenSSL from loading the default one on its own, so both are loaded then.
// Our references are dropped at exit, ahead of OpenSSL's own cleanup, which
// otherwise loses the legacy provider's memory (OpenSSL 3.0); objects still
// using a provider keep their own references.
OSSL_PROVIDER* defaultProvider = nullptr;
OSSL_PROVIDER* legacyProvider = nullptr;

// Loads the legacy provider, once; whether it is there.
bool loadLegacyProvider() {
  static std::once_flag once;
  std::call_once(once, [] {
    defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_clear_error();
    std::atexit([] {
      if (legacyProvider != nullptr) OSSL_PROVIDER_unload(legacyProvider);
      if (defaultProvider != nullptr) OSSL_PROVIDER_unload(defaultProvider);
    });
  });
  return legacyProvider != nullptr;
}

// Why an OpenSSL call failed, from its queued errors, which are taken: none
// queued, an algorithm missing, or something else (decryption went wrong).
// A missing algorithm must not pass for a wrong password.
enum class failure { kNoError, kUnsupported, kOther };

failure takeFailure() {
  if (ERR_peek_error() == 0) return failure::kNoError;
  bool unsupported = false;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    int reason = ERR_GET_REASON(e);
    if (reason == ERR_R_UNSUPPORTED || reason == ERR_R_FETCH_FAILED) unsupported = true;
    if (ERR_GET_LIB(e) == ERR_LIB_EVP) {
      switch (reason) {
        case EVP_R_UNSUPPORTED_ALGORITHM:
        case EVP_R_UNKNOWN_CIPHER:
        case EVP_R_UNSUPPORTED_CIPHER:
        case EVP_R_UNKNOWN_PBE_ALGORITHM:
        case EVP_R_UNSUPPORTED_PRF:
        case EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION:
        case EVP_R_UNSUPPORTED_KEYLENGTH:
        case EVP_R_UNKNOWN_DIGEST:
        case EVP_R_UNSUPPORTED_PRIVATE_KEY_ALGORITHM:
          unsupported = true;
          break;
        default:
          break;
      }
    }
  }
  return unsupported ? failure::kUnsupported : failure::kOther;
}

// Runs `step`, which gives a null or false value when it fails; when it
// fails for want of an algorithm and the legacy provider can be loaded, runs
// it once more with that provider there. `why` tells why the last run
// failed; OpenSSL's error queue is left empty.
template <typename F>
auto withLegacyProvider(F step, failure& why) {
  ERR_clear_error();
  auto out = step();
  why = out ? failure::kNoError : takeFailure();
  if (why == failure::kUnsupported && loadLegacyProvider()) {
    out = step();
    why = out ? failure::kNoError : takeFailure();
  }
  ERR_clear_error();
  return out;
}

std::string algorithmName(const X509_ALGOR* alg) {
  if (alg == nullptr) return "an unknown algorithm";
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  char buf[128];
  if (obj == nullptr || OBJ_obj2txt(buf, sizeof buf, obj, 0) <= 0) return "an unknown algorithm";
  return buf;
}

// What a failed decryption means: an algorithm OpenSSL lacks, or (whatever
// else went wrong) a password that does not open the file.
Error decryptionFailure(const X509_ALGOR* alg, failure why) {
  if (why == failure::kUnsupported) {
    return Errorf("read PKCS#12: the file is encrypted with %s, which is not supported",
                  algorithmName(alg));
  }
  return ErrWrongPassword;
}

struct bagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};
using bagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), bagsFree>;

struct safesFree {
  void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};

// Applies the iteration cap to SafeContents that were encrypted, before
// anything inside them (a shrouded key, say) is derived.
base::Status checkDecryptedIterations(const STACK_OF(PKCS12_SAFEBAG) * bags) {
  unsigned char* der = nullptr;
  int len = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(bags), &der,
                          ASN1_ITEM_rptr(PKCS12_SAFEBAGS));
  if (len <= 0) {
    ERR_clear_error();
    return Fail(Error("read PKCS#12: a SafeContents does not encode"));
  }
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  bool sawBER = false;
  auto parsed = readBER(bytes, 0, sawBER);
  if (!parsed) return Fail(Errorf("read PKCS#12: %w", parsed.error()));
  if (auto st = checkIterations(parsed->element); !st) {
    return Fail(Errorf("read PKCS#12: %w", st.error()));
  }
  return base::Ok();
}

// The walk over the file's bags: certificates in file order and every key.
class bagWalk {
 public:
  bagWalk(const char* pass, int passlen) : pass_(pass), passlen_(passlen) {}

  base::Status Safe(PKCS7* p7) {
    int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_data) {
      bagsPtr bags(PKCS12_unpack_p7data(p7));
      if (!bags) {
        ERR_clear_error();
        return Fail(Error("read PKCS#12: a SafeContents does not decode"));
      }
      return Bags(bags.get());
    }
    if (nid == NID_pkcs7_encrypted) {
      if (p7->d.encrypted == nullptr || p7->d.encrypted->enc_data == nullptr ||
          p7->d.encrypted->enc_data->enc_data == nullptr) {
        return Fail(Error("read PKCS#12: an encrypted safe has no content"));
      }
      const X509_ALGOR* alg = p7->d.encrypted->enc_data->algorithm;
      failure why;
      bagsPtr bags(withLegacyProvider([&] { return PKCS12_unpack_p7encdata(p7, pass_, passlen_); }, why));
      if (!bags) return Fail(decryptionFailure(alg, why));
      if (auto st = checkDecryptedIterations(bags.get()); !st) return st;
      return Bags(bags.get());
    }
    return base::Ok();  // other kinds of content (public-key encryption) carry nothing we read
  }

  std::vector<X509Certificate> certs;
  std::vector<pkeyPtr> keys;

 private:
  base::Status Bags(const STACK_OF(PKCS12_SAFEBAG) * bags) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
      if (auto st = Bag(sk_PKCS12_SAFEBAG_value(bags, i)); !st) return st;
    }
    return base::Ok();
  }

  base::Status Bag(const PKCS12_SAFEBAG* bag) {
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
        return Key(PKCS12_SAFEBAG_get0_p8inf(bag));
      case NID_pkcs8ShroudedKeyBag: {
        const X509_ALGOR* alg = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        failure why;
        p8infPtr p8(withLegacyProvider([&] { return PKCS12_decrypt_skey(bag, pass_, passlen_); }, why));
        if (!p8) return Fail(decryptionFailure(alg, why));
        return Key(p8.get());
      }
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return base::Ok();
        x509Ptr x(PKCS12_SAFEBAG_get1_cert(bag));
        unsigned char* der = nullptr;
        int len = x ? i2d_X509(x.get(), &der) : -1;
        if (len <= 0) {
          ERR_clear_error();
          return Fail(Error("read PKCS#12: a certificate of the file does not parse"));
        }
        auto cert = X509Certificate::FromDER(
            std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
        OPENSSL_free(der);
        if (!cert) return Fail(Errorf("read PKCS#12: %w", cert.error()));
        certs.push_back(std::move(*cert));
        return base::Ok();
      }
      case NID_safeContentsBag:
        return Bags(PKCS12_SAFEBAG_get0_safes(bag));
      default:
        return base::Ok();  // CRLs and secrets are not for us
    }
  }

  base::Status Key(const PKCS8_PRIV_KEY_INFO* p8) {
    pkeyPtr key(p8 == nullptr ? nullptr : EVP_PKCS82PKEY(p8));
    if (!key) {
      ERR_clear_error();
      return Fail(Error("read PKCS#12: the private key does not decode"));
    }
    keys.push_back(std::move(key));
    return base::Ok();
  }

  const char* pass_;
  int passlen_;
};

}  // namespace

base::Result<Credentials> LoadPKCS12(std::string_view file, std::string_view password) {
  ERR_clear_error();
  auto der = derPKCS12(file, password);
  if (!der) return Fail(Errorf("read PKCS#12: %w", der.error()));

  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der->size())));
  if (!p12) {
    ERR_clear_error();
    return Fail(Error("read PKCS#12: the file does not decode as PKCS#12"));
  }

  std::string pass(password);  // NUL-terminated for OpenSSL
  const char* passArg = pass.c_str();
  int passlen = static_cast<int>(pass.size());
  // A rewritten file had its MAC checked over the bytes as read, with this
  // password: deriving the MAC's key again (up to 2^21 iterations) would
  // only double the work.
  const bool macChecked = *der != file;
  if (!macChecked && PKCS12_mac_present(p12.get())) {
    // OpenSSL queues an error when the MAC cannot be computed, none when it
    // does not match.
    failure why = failure::kNoError;
    const auto verify = [&](const char* pw, int len) {
      return withLegacyProvider([&] { return PKCS12_verify_mac(p12.get(), pw, len) == 1; }, why);
    };
    bool ok = verify(passArg, passlen);
    if (!ok && pass.empty()) {
      // Some writers key the MAC of an empty password with no password bytes
      // at all rather than the two zero bytes; take the file as they meant it.
      ok = verify(nullptr, 0);
      if (ok) passArg = nullptr;
    }
    if (!ok) {
      if (why != failure::kNoError) return Fail(Error("read PKCS#12: the file's MAC cannot be computed"));
      return Fail(ErrWrongPassword);
    }
  }

  std::unique_ptr<STACK_OF(PKCS7), safesFree> safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) {
    ERR_clear_error();
    return Fail(Error("read PKCS#12: the AuthenticatedSafe does not decode"));
  }
  bagWalk walk(passArg, passlen);
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    if (auto st = walk.Safe(sk_PKCS7_value(safes.get(), i)); !st) return Fail(st.error());
  }

  if (walk.keys.size() > 1) return Fail(ErrSeveralKeys);
  if (walk.certs.empty()) return Fail(Error("read PKCS#12: the file has no certificate"));
  if (walk.keys.empty()) return Fail(ErrNoPrivateKey);

  EVP_PKEY* key = walk.keys.front().get();
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    const char* name = EVP_PKEY_get0_type_name(key);
    return Fail(Errorf("%w: it is %s", ErrKeyNotRSA,
                       std::string("a key of type ") + (name != nullptr ? name : "unknown")));
  }
  for (const auto& cert : walk.certs) {
    if (auto creds = NewCredentials(key, cert)) return creds;
  }
  return Fail(ErrKeyMismatch);
}

}  // namespace tesk::sign
