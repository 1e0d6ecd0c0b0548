/*
 * Writes a certificate and its private key as a DER PKCS#12 file. The certificate bag is in an
 * EncryptedData and the key is a shrouded bag in a data ContentInfo, both under PBES2
 * (PBKDF2-HMAC-SHA-256, AES-256-CBC). An HMAC-SHA-256 MAC, keyed through pkcs12KDF over the BMP
 * password, covers the AuthenticatedSafe. All randomness comes from the caller's entropy, read in
 * a fixed order: certificate salt and IV, key salt and IV, then the MAC salt, 80 bytes in all.
 * Both bags carry the same localKeyID, and the private key's plaintext and derived keys are wiped
 * after use.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/base/format.hpp"
#include "internal/sign/internal.hpp"
#include "internal/sign/ossl.hpp"
#include "internal/sign/pkcs12.hpp"

namespace tesk::sign {
namespace {

using base::Error;
using base::Fail;

// Used for both PBKDF2 and the MAC; it stays under maxIterations, so LoadPKCS12 accepts these
// files.
constexpr int64_t kIterations = 2048;
constexpr size_t kSaltSize = 16;
constexpr size_t kIVSize = 16;

constexpr std::string_view oidPBES2 = "1.2.840.113549.1.5.13";
constexpr std::string_view oidPBKDF2 = "1.2.840.113549.1.5.12";
constexpr std::string_view oidHMACSHA256 = "1.2.840.113549.2.9";
constexpr std::string_view oidAES256CBC = "2.16.840.1.101.3.4.1.42";
constexpr std::string_view oidSHA256 = "2.16.840.1.101.3.4.2.1";
constexpr std::string_view oidCertBag = "1.2.840.113549.1.12.10.1.3";
constexpr std::string_view oidShroudedKeyBag = "1.2.840.113549.1.12.10.1.2";
constexpr std::string_view oidX509Certificate = "1.2.840.113549.1.9.22.1";
constexpr std::string_view oidLocalKeyID = "1.2.840.113549.1.9.21";

// Reads the caller's entropy in order, one salt or IV at a time.
class entropyReader {
 public:
  explicit entropyReader(std::string_view bytes) : bytes_(bytes) {}
  // Each Take needs n bytes left; EncodePKCS12 compares the entropy with EntropySize before the
  // first Take.
  std::string Take(size_t n) {
    std::string out(bytes_.substr(0, n));
    bytes_.remove_prefix(n);
    return out;
  }

 private:
  std::string_view bytes_;
};

// `algorithm` is the AlgorithmIdentifier that goes beside `ciphertext`.
struct pbes2Result {
  berElement algorithm;
  std::string ciphertext;
};

// PBES2: PBKDF2-HMAC-SHA-256 over the password's UTF-8 bytes, then
// AES-256-CBC with PKCS#7 padding.
base::Result<pbes2Result> pbes2Encrypt(std::string_view password, const std::string& salt,
                                       const std::string& iv, std::string_view plain) {
  unsigned char key[32];
  // PBKDF2 takes the password's UTF-8 bytes, unlike the MAC below, which uses the BMP form.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(kIterations), EVP_sha256(), sizeof key, key) != 1) {
    return Fail(Error("encode PKCS#12: the key derivation failed"));
  }
  cipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // PKCS#7 padding adds 1 to 16 bytes, so one extra block is enough: 100 bytes encrypt to 112, and
  // 96 also to 112, since a full block of padding is added.
  std::string out(plain.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key,
                                      reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  // Wiped before `ok` is tested, so the key is cleared on failure too.
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return Fail(Error("encode PKCS#12: encryption failed"));
  out.resize(static_cast<size_t>(n1 + n2));

  // PBES2 { PBKDF2 { salt, count, HMAC-SHA-256 }, AES-256-CBC { IV } }, with no key length given.
  berElement alg = berSequence({
      berOID(oidPBES2),
      berSequence({
          berSequence({berOID(oidPBKDF2),
                       berSequence({berOctets(salt), berInteger(kIterations),
                                    berSequence({berOID(oidHMACSHA256), berNull()})})}),
          berSequence({berOID(oidAES256CBC), berOctets(iv)}),
      }),
  });
  return pbes2Result{std::move(alg), std::move(out)};
}

berElement localKeyID(const std::string& certDER) {
  unsigned char id[20];
  unsigned int len = 0;
  // SHA-1 gives 20 bytes; the same value on the key bag and the certificate bag lets a reader pair
  // them.
  EVP_Digest(certDER.data(), certDER.size(), id, &len, EVP_sha1(), nullptr);
  return berSet({berSequence({berOID(oidLocalKeyID),
                              berSet({berOctets(std::string(reinterpret_cast<char*>(id), len))})})});
}

// The PKCS#8 DER from OpenSSL is cleared before it is freed; the caller wipes the returned copy
// once it is encrypted.
base::Result<std::string> privateKeyInfo(EVP_PKEY* key) {
  p8infPtr p8(EVP_PKEY2PKCS8(key));
  unsigned char* der = nullptr;
  int len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der) : -1;
  if (len <= 0) return Fail(Error("encode PKCS#12: the private key does not encode"));
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

}  // namespace

base::Result<std::string> EncodePKCS12(const Credentials& creds, std::string_view password,
                                       std::string_view entropy) {
  if (entropy.size() < EntropySize) {
    return Fail(base::Errorf("encode PKCS#12: %d bytes of entropy, %d needed", entropy.size(),
                             EntropySize));
  }
  // Converted first, so a password the BMP form cannot carry fails before any encryption is done.
  auto bmp = bmpPassword(password);
  if (!bmp) return Fail(bmp.error());
  entropyReader rand(entropy);
  // The order of these Take calls fixes which entropy bytes become which salt or IV; reordering
  // them changes the output for the same entropy.
  const std::string certSalt = rand.Take(kSaltSize), certIV = rand.Take(kIVSize);
  const std::string keySalt = rand.Take(kSaltSize), keyIV = rand.Take(kIVSize);
  const std::string macSalt = rand.Take(kSaltSize);

  const std::string& certDER = creds.Certificate().DER();
  // CertBag { x509Certificate, [0] { the certificate's DER as an OCTET STRING } }, plus the
  // localKeyID attribute.
  berElement certBag = berSequence({
      berOID(oidCertBag),
      berExplicit(0, {berSequence({berOID(oidX509Certificate), berExplicit(0, {berOctets(certDER)})})}),
      localKeyID(certDER),
  });
  auto certs = pbes2Encrypt(password, certSalt, certIV, berSequence({certBag}).der());
  if (!certs) return Fail(certs.error());

  auto p8 = privateKeyInfo(creds.key());
  if (!p8) return Fail(p8.error());
  auto key = pbes2Encrypt(password, keySalt, keyIV, *p8);
  // Wiped whether or not the encryption succeeded.
  OPENSSL_cleanse(p8->data(), p8->size());
  if (!key) return Fail(key.error());
  berElement keyBag = berSequence({
      berOID(oidShroudedKeyBag),
      berExplicit(0, {berSequence({std::move(key->algorithm), berOctets(std::move(key->ciphertext))})}),
      localKeyID(certDER),
  });

  // First an EncryptedData: version 0, and content type data with the PBES2 algorithm and the
  // ciphertext as a primitive [0]. Then a data ContentInfo with the key bag's SafeContents. These
  // DER bytes are what the MAC covers.
  std::string authSafe =
      berSequence({
          berSequence({berOID(oidEncryptedData),
                       berExplicit(0, {berSequence({
                                          berInteger(0),
                                          berSequence({berOID(oidData), std::move(certs->algorithm),
                                                       berPrimitive(kContextSpecific, 0,
                                                                    std::move(certs->ciphertext))}),
                                      })})}),
          berSequence({berOID(oidData), berExplicit(0, {berOctets(berSequence({keyBag}).der())})}),
      }).der();

  // Id 3 selects the MAC key; 32 bytes matches SHA-256.
  auto macKey = pkcs12KDF(EVP_sha256(), *bmp, macSalt, kIterations, 3, 32);
  OPENSSL_cleanse(bmp->data(), bmp->size());
  if (!macKey) return Fail(macKey.error());
  auto digest = hmac(EVP_sha256(), *macKey, authSafe);
  OPENSSL_cleanse(macKey->data(), macKey->size());
  if (!digest) return Fail(digest.error());

  // PFX version 3, the AuthenticatedSafe, and MacData with the same salt and iteration count that
  // derived the MAC key.
  return berSequence({
             berInteger(3),
             berSequence({berOID(oidData), berExplicit(0, {berOctets(std::move(authSafe))})}),
             berSequence({
                 berSequence({berSequence({berOID(oidSHA256), berNull()}), berOctets(std::move(*digest))}),
                 berOctets(macSalt),
                 berInteger(kIterations),
             }),
         })
      .der();
}

}  // namespace tesk::sign
