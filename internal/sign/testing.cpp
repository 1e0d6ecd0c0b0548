/*
 * Test helpers for the signing tests, run on top of OpenSSL, gtest and the program's process and
 * temporary folder helpers. On its first call F makes the fixtures: it generates keys and
 * self-signed certificates with the openssl command, packs PKCS#12 files from them into a fresh
 * temporary folder, and reads everything back. TempFile, CertPEM and KeyPEM write numbered files
 * into that same folder, so each call needs F first, and a global gtest environment deletes the
 * folder at teardown. BuildP12 and ToBER make PKCS#12 containers with unusual parameters or BER
 * encoding, with ToBER recomputing the MAC. MakeCert and MakeCreds make certificates with chosen
 * issuers and validity, and Inner pulls an element's text out of serialised XML.
 */
#include "internal/sign/testing.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/sys/files.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::sign::testing {

// Reduces the shell helper's result to the exit status and the captured output.
commandResult Run(const std::string& command) {
  auto r = ::tesk::testing::Shell(command);
  return {r.status, std::move(r.out)};
}

std::string ReadFile(const std::string& path) { return ::tesk::testing::ReadFile(path); }

// Lowercase, two digits per byte, high nibble first: the bytes 0x0a 0xff give "0aff".
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Spaces are dropped first, so "2a 86 48" works. Digits are then read in pairs as base 16, and a
// final odd digit is ignored.
std::string Unhex(std::string_view hex) {
  std::string out, clean;
  for (char c : hex) {
    if (c != ' ') clean.push_back(c);
  }
  for (size_t i = 0; i + 1 < clean.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(clean.substr(i, 2), nullptr, 16)));
  }
  return out;
}

namespace {

// Reads an unencrypted PEM private key; a file that cannot be opened or read gives an empty
// pointer.
pkeyPtr readKey(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  return pkeyPtr(k);
}

x509Ptr readCert(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  return x509Ptr(x);
}

// Fixtures missing any file would make every later test meaningless, so a failing command is
// recorded with its output and the process stops.
void mustRun(const std::string& command) {
  auto r = Run(command);
  if (r.status != 0) {
    ADD_FAILURE() << command << "\n" << r.output;
    std::abort();
  }
}

// The folder of the fixtures' files, removed once the tests are done; a
// TempDir, so that a death test's child, which makes its own, removes it
// too.
tesk::testing::TempDir* folder = nullptr;

// Generates two RSA-2048 certificates and one P-256 certificate, each self-signed for 30 days, in
// a new folder. From them it makes six PKCS#12 files: default, legacy, no MAC, empty password, EC,
// and certificates only. All of these are loaded back into one Fixtures.
Fixtures* make() {
  auto* f = new Fixtures;
  folder = new tesk::testing::TempDir("tesk-sign-");
  f->dir = folder->path();
  const std::string d = f->dir + "/";
  mustRun("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=own -days 30 -keyout " + d +
          "own.key -out " + d + "own.pem");
  mustRun("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=ca -days 30 -keyout " + d +
          "ca.key -out " + d + "ca.pem");
  mustRun("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ec -days 30 -keyout " +
          d + "ec.key -out " + d + "ec.pem");
  const std::string own = " -inkey " + d + "own.key -in " + d + "own.pem";
  const std::string pass = std::string(" -passout pass:") + kPassword;
  mustRun("openssl pkcs12 -export" + own + pass + " -out " + d + "own.p12");
  mustRun("openssl pkcs12 -export -legacy" + own + pass + " -out " + d + "legacy.p12");
  mustRun("openssl pkcs12 -export -nomac" + own + pass + " -out " + d + "nomac.p12");
  // "pass:" with nothing after it gives the empty-password file.
  mustRun("openssl pkcs12 -export" + own + " -passout pass: -out " + d + "empty.p12");
  mustRun("openssl pkcs12 -export -inkey " + d + "ec.key -in " + d + "ec.pem" + pass + " -out " + d + "ec.p12");
  mustRun("openssl pkcs12 -export -nokeys -in " + d + "own.pem" + pass + " -out " + d + "certs.p12");

  f->ownKey = readKey(d + "own.key");
  f->caKey = readKey(d + "ca.key");
  f->ecKey = readKey(d + "ec.key");
  f->ownCert = readCert(d + "own.pem");
  f->caCert = readCert(d + "ca.pem");
  f->ecCert = readCert(d + "ec.pem");
  unsigned char* der = nullptr;
  // i2d_X509 allocates `der`, so it is copied into the fixture and then freed with OPENSSL_free.
  int len = i2d_X509(f->ownCert.get(), &der);
  f->ownDER.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  f->p12 = ReadFile(d + "own.p12");
  f->p12Legacy = ReadFile(d + "legacy.p12");
  f->p12NoMAC = ReadFile(d + "nomac.p12");
  f->p12Empty = ReadFile(d + "empty.p12");
  f->p12EC = ReadFile(d + "ec.p12");
  f->p12CertsOnly = ReadFile(d + "certs.p12");
  return f;
}

// Made once by F and kept for the rest of the process.
Fixtures* made = nullptr;

class cleanup : public ::testing::Environment {
 public:
  // Runs once at the end of all tests. Deleting the TempDir removes the fixtures' folder and every
  // TempFile written into it.
  void TearDown() override {
    delete folder;
    folder = nullptr;
  }
};
// Registered during static initialisation; gtest takes ownership of the environment.
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new cleanup);

}  // namespace

// Every helper that needs the fixtures or their folder goes through here, so the first caller,
// whichever it is, makes them.
const Fixtures& F() {
  if (made == nullptr) made = make();
  return *made;
}

namespace {

// Rewrites the scrypt parameters that a PBES2-encrypted key states, past
// OpenSSL's own checks of what it would derive.
void statedScrypt(X509_SIG* sig, const std::array<uint64_t, 3>& params) {
  X509_ALGOR* alg = nullptr;
  X509_SIG_getm(sig, &alg, nullptr);
  // The scrypt parameters sit inside the PBES2 parameters, so both layers are unpacked before the
  // three integers are set.
  auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
  auto* sp = static_cast<SCRYPT_PARAMS*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter));
  ASN1_INTEGER_set_uint64(sp->costParameter, params[0]);
  ASN1_INTEGER_set_uint64(sp->blockSize, params[1]);
  ASN1_INTEGER_set_uint64(sp->parallelizationParameter, params[2]);
  // The inner scrypt sequence is packed before the outer PBES2 one; packing the outer first would
  // keep the old scrypt parameters.
  ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), sp, &pbe2->keyfunc->parameter);
  ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, &alg->parameter);
  SCRYPT_PARAMS_free(sp);
  PBE2PARAM_free(pbe2);
}

}  // namespace

// Certificates always go into the encrypted safe, and keys go into it or into a plain one
// according to keysEncrypted. With scrypt set, each key is encrypted with PBES2, scrypt and
// AES-256-CBC. Otherwise keys use the 3DES PBE with 2048 iterations, which is also what encrypts
// the safe.
std::string BuildP12(const p12Spec& spec, const char* password) {
  const int pbe = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  STACK_OF(PKCS12_SAFEBAG)* encrypted = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* plain = nullptr;
  for (X509* c : spec.certs) PKCS12_add_cert(&encrypted, c);
  for (EVP_PKEY* k : spec.keys) {
    STACK_OF(PKCS12_SAFEBAG)** into = spec.keysEncrypted ? &encrypted : &plain;
    if (spec.scrypt[0] != 0) {
      X509_ALGOR* alg = PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, spec.scrypt[0],
                                              spec.scrypt[1], spec.scrypt[2]);
      PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
      X509_SIG* sig = PKCS8_set0_pbe(password, -1, p8, alg);
      PKCS8_PRIV_KEY_INFO_free(p8);
      // A non-zero first stated value rewrites the parameters the file states, after the key was
      // encrypted with the real ones.
      if (spec.scryptStated[0] != 0) statedScrypt(sig, spec.scryptStated);
      if (*into == nullptr) *into = sk_PKCS12_SAFEBAG_new_null();
      sk_PKCS12_SAFEBAG_push(*into, PKCS12_SAFEBAG_create0_pkcs8(sig));
      continue;
    }
    PKCS12_SAFEBAG* bag = PKCS12_add_key(into, k, 0, 2048, pbe, password);
    if (spec.keyIterations != 2048) {
      // Only the stated count changes; the key stays encrypted with 2048.
      X509_ALGOR* alg = nullptr;
      X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(bag)), &alg, nullptr);
      // The stated parameters are replaced whole, with this fixed salt and the chosen count, while
      // the encrypted key bytes stay as they were.
      const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      PKCS5_pbe_set0_algor(alg, pbe, spec.keyIterations, salt, sizeof salt);
    }
  }
  // The encrypted safe comes first and the plain one second; a safe with no bags is left out.
  STACK_OF(PKCS7)* safes = sk_PKCS7_new_null();
  if (encrypted != nullptr) {
    sk_PKCS7_push(safes, PKCS12_pack_p7encdata(pbe, password, -1, nullptr, 0, 2048, encrypted));
  }
  if (plain != nullptr) sk_PKCS7_push(safes, PKCS12_pack_p7data(plain));
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  // A MAC, with SHA-256, is added only for a positive count; zero or less gives a file with no
  // MAC.
  if (spec.macIterations > 0) {
    PKCS12_set_mac(p12, password, -1, nullptr, 0, spec.macIterations, EVP_sha256());
  }
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  PKCS12_free(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(encrypted, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(plain, PKCS12_SAFEBAG_free);
  return out;
}

namespace {

// A DER element, read without the code under test (tags below 31 only).
struct node {
  // The whole identifier octet: class, constructed bit and tag number.
  uint8_t id = 0;
  std::string value;
  std::vector<node> kids;
  bool constructed() const { return (id & 0x20) != 0; }
};

// Reads one element from the front of `in` and advances `in` past it. A first length octet below
// 0x80 is the length itself; otherwise its low bits count the big-endian length octets that
// follow, so 0x82 0x01 0x00 gives 256. Constructed bodies are read recursively into kids, and
// primitive bodies are kept as raw bytes.
node parseDER(std::string_view& in) {
  node n;
  n.id = static_cast<uint8_t>(in[0]);
  size_t len = static_cast<uint8_t>(in[1]), pos = 2;
  if (len & 0x80) {
    size_t k = len & 0x7f;
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | static_cast<uint8_t>(in[pos + i]);
    pos += k;
  }
  std::string_view body = in.substr(pos, len);
  in.remove_prefix(pos + len);
  if (n.constructed()) {
    while (!body.empty()) n.kids.push_back(parseDER(body));
  } else {
    n.value.assign(body);
  }
  return n;
}

// Works on a copy of the view, so only the first element is read and the caller's view is not
// moved.
node parseAll(std::string_view der) { return parseDER(der); }

// A length in one octet more than needed (0x81 0x05, 0x82 0x00 0x05, …).
std::string longLength(size_t len) {
  // Lengths below 128 get one octet after 0x81, so 5 gives 0x81 0x05.
  std::string octets;
  if (len < 128) {
    octets.push_back(static_cast<char>(len));  // 0x81 0x05 is already non-minimal
  } else {
    // Big-endian octets with a leading zero octet: 300 gives 0x01 0x2C, then 0x00 0x01 0x2C, and
    // with the prefix 0x83 0x00 0x01 0x2C.
    for (size_t l = len; l != 0; l >>= 8) octets.insert(octets.begin(), static_cast<char>(l & 0xff));
    octets.insert(octets.begin(), '\0');
  }
  return std::string(1, static_cast<char>(0x80 | octets.size())) + octets;
}

// Tag, a non-minimal length and the value, so even a primitive is never DER.
std::string primitive(uint8_t id, std::string_view value) {
  return std::string(1, static_cast<char>(id)) + longLength(value.size()) + std::string(value);
}

// Constructed elements get the indefinite length 0x80 and end with two zero octets. An OCTET
// STRING or primitive [0] of at least two bytes becomes constructed (0x24 or 0xA0) with two OCTET
// STRING pieces, so seven bytes are split into three and four. Everything else is written as a
// primitive.
std::string ber(const node& n) {
  if (n.constructed()) {
    std::string out{static_cast<char>(n.id), static_cast<char>(0x80)};
    for (const auto& k : n.kids) out += ber(k);
    return out + std::string(2, '\0');
  }
  if ((n.id == 0x04 || n.id == 0x80) && n.value.size() >= 2) {
    // OCTET STRINGs and the encrypted contents [0] in two pieces.
    size_t half = n.value.size() / 2;
    std::string out{static_cast<char>(n.id | 0x20), static_cast<char>(0x80)};
    out += primitive(0x04, std::string_view(n.value).substr(0, half));
    out += primitive(0x04, std::string_view(n.value).substr(half));
    return out + std::string(2, '\0');
  }
  return primitive(n.id, n.value);
}

// The content type compared against each ContentInfo in ToBER.
const std::string dataOID = Unhex("2a864886f70d010701");

}  // namespace

// Re-encodes a DER PFX as BER. pfx.kids holds the version, the authSafe ContentInfo and,
// optionally, MacData. The AuthenticatedSafe inside authSafe's OCTET STRING is parsed, and each
// ContentInfo of the data type has its SafeContents re-encoded; encrypted ones keep their bytes.
// The MAC covers the authSafe octets, so it is recomputed after they change.
std::string ToBER(std::string_view der, const char* password,
                  const std::function<std::string(std::string_view)>& editMAC) {
  node pfx = parseAll(der);
  node& authSafe = pfx.kids[1].kids[1].kids[0];
  node safes = parseAll(authSafe.value);
  for (node& ci : safes.kids) {
    if (ci.kids[0].value == dataOID) {
      node& content = ci.kids[1].kids[0];
      content.value = ber(parseAll(content.value));
    }
  }
  authSafe.value = ber(safes);

  if (pfx.kids.size() > 2) {
    node& mac = pfx.kids[2];
    node& alg = mac.kids[0].kids[0].kids[0];
    ASN1_OBJECT* obj = nullptr;
    // The OID's bytes are wrapped back into a tag and length so d2i_ASN1_OBJECT can read them and
    // the digest can be found.
    std::string oidDER = primitive(0x06, alg.value);
    const auto* p = reinterpret_cast<const unsigned char*>(oidDER.data());
    obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oidDER.size()));
    const EVP_MD* md = EVP_get_digestbyobj(obj);
    ASN1_OBJECT_free(obj);
    const std::string& salt = mac.kids[1].value;
    int iter = 1;
    // Without an iteration count, one iteration is used. Otherwise the INTEGER's bytes are read
    // big-endian, so 0x08 0x00 gives 2048.
    if (mac.kids.size() > 2) {
      iter = 0;
      for (unsigned char c : mac.kids[2].value) iter = (iter << 8) | c;
    }
    unsigned char key[64], sum[EVP_MAX_MD_SIZE];
    unsigned int sumLen = 0;
    // The PKCS#12 MAC key is as long as the digest, which fits in the 64 octets of `key`.
    int keyLen = EVP_MD_get_size(md);
    PKCS12_key_gen_utf8(password, -1, reinterpret_cast<unsigned char*>(const_cast<char*>(salt.data())),
                        static_cast<int>(salt.size()), PKCS12_MAC_ID, iter, keyLen, key, md);
    HMAC(md, key, keyLen, reinterpret_cast<const unsigned char*>(authSafe.value.data()),
         authSafe.value.size(), sum, &sumLen);
    // The new HMAC replaces the digest octets in MacData's DigestInfo.
    mac.kids[0].kids[1].value.assign(reinterpret_cast<char*>(sum), sumLen);
    if (editMAC) {
      // Re-encode the MacData as DER for the edit, then take the edit back.
      std::function<std::string(const node&)> toDER = [&](const node& n) {
        std::string body;
        if (n.constructed()) {
          for (const auto& k : n.kids) body += toDER(k);
        } else {
          body = n.value;
        }
        std::string len;
        for (size_t l = body.size(); l != 0; l >>= 8) len.insert(len.begin(), static_cast<char>(l & 0xff));
        if (body.size() < 128) {
          len = std::string(1, static_cast<char>(body.size()));
        } else {
          len.insert(len.begin(), static_cast<char>(0x80 | len.size()));
        }
        return std::string(1, static_cast<char>(n.id)) + len + body;
      };
      std::string edited = editMAC(toDER(mac));
      // An empty result from the edit removes MacData, the PFX's last child; any other result
      // replaces it.
      if (edited.empty()) {
        pfx.kids.pop_back();
      } else {
        mac = parseAll(edited);
      }
    }
  }
  return ber(pfx);
}

}  // namespace tesk::sign::testing

namespace tesk::sign::testing {

// Version value 2 means v3. The serial comes from a decimal string, and the validity is offset in
// days from now, so negative values lie in the past. The subject is always CN=test, and the
// certificate is self-signed with `key` using SHA-256.
X509Certificate MakeCert(EVP_PKEY* key, const std::vector<nameEntry>& issuer, const std::string& serial, int fromDays,
                         int toDays) {
  x509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  BIGNUM* bn = nullptr;
  BN_dec2bn(&bn, serial.c_str());
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), static_cast<long>(fromDays) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(toDays) * 86400);
  X509_NAME* in = X509_get_issuer_name(x.get());
  for (const auto& e : issuer) {
    // An entry with sameRDN joins the previous RDN, making a multi-valued one; any other entry
    // starts a new RDN.
    EXPECT_EQ(
        X509_NAME_add_entry_by_txt(in, e.field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(e.value.c_str()), -1, -1, e.sameRDN ? -1 : 0),
        1)
        << e.field;
  }
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_pubkey(x.get(), key);
  X509_sign(x.get(), key, EVP_sha256());
  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return *X509Certificate::FromDER(bytes);
}

// Assumes `key` and `cert` are accepted and dereferences the result directly.
Credentials MakeCreds(EVP_PKEY* key, const X509Certificate& cert) { return *NewCredentials(key, cert); }

// One set of credentials per process: the fixture's own key with a certificate from MakeCert, not
// the openssl-generated own.pem.
const Credentials& Own() {
  static const Credentials creds =
      MakeCreds(F().ownKey.get(), MakeCert(F().ownKey.get(), {{"C", "UY"}, {"O", "Org"}, {"CN", "Firma, Test"}}));
  return creds;
}

std::string Testdata(std::string_view name) { return ReadFile(std::string(TESK_TESTDATA) + "/" + std::string(name)); }

// The counter prefix keeps names distinct across calls, even from several threads, so a third call
// for "token.pem" writes "2-token.pem". Empty content makes an empty file for a later command to
// write into.
std::string TempFile(std::string_view name, std::string_view content) {
  static std::atomic<int> counter{0};
  std::string path = F().dir + "/" + std::to_string(counter++) + "-" + std::string(name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// The certificate in PEM, written to a temporary file; the file's path is returned.
std::string CertPEM(const X509Certificate& cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return TempFile("cert.pem", pem);
}

// The key as unencrypted PEM, written to a temporary file; the file's path is returned.
std::string KeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return TempFile("key.pem", pem);
}

// Matches "<name>" or "<name " so that a longer tag name is not taken. Returns the text between
// the end of that start tag and the next "</name>", or "" when either is missing; a self-closing
// "<name/>" also gives "".
std::string Inner(std::string_view doc, std::string_view name) {
  const std::string open = "<" + std::string(name);
  size_t at = doc.find(open + ">");
  if (at == std::string_view::npos) at = doc.find(open + " ");
  if (at == std::string_view::npos) return "";
  size_t start = doc.find('>', at) + 1;
  size_t end = doc.find("</" + std::string(name) + ">", start);
  return end == std::string_view::npos ? "" : std::string(doc.substr(start, end - start));
}

}  // namespace tesk::sign::testing
