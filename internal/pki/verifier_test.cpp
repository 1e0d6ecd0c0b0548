/*
 * Tests a certificate verifier that completes chains to a trusted pool by downloading missing
 * issuers from the caIssuers addresses in a certificate's authority information access extension.
 * The helpers mint P-256 certificates on demand, either self-signed or signed by a chosen issuer,
 * and serialise them as DER or PEM. A fake HTTP issuer serves fixed answers by path and counts the
 * requests it gets. Each VerifierTest gets a fresh root, issuer and verifier that trusts only that
 * root and downloads over loopback without screening. The tests check the verdict, whether a
 * failure is ErrUntrusted or ErrUnavailable, which downloads are remembered, and the limits on
 * redirects, body size, chain depth and remembered addresses.
 */
#include "internal/pki/pki.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/pki/internal.hpp"
#include "internal/testing/endless_server.hpp"
#include "internal/testing/fake_server.hpp"

namespace tesk::pki {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;

// Midnight UTC of the given calendar day, taken from std::chrono::sys_days.
base::Time day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d);
}
// Lies inside the default validity of CertRequest (2025-01-01 to 2026-01-01), so certificates made
// with the default dates are valid at it.
const base::Time now = day(2025, 6, 1);

// A certificate made for a test, with its key.
struct Issued {
  Certificate cert;
  std::shared_ptr<EVP_PKEY> key;
};

struct CertRequest {
  std::string cn;
  const Issued* issuer = nullptr;  // nullptr: self-signed
  bool ca = false;
  // Each address becomes one caIssuers entry, in the order given here.
  std::vector<std::string> issuer_urls;
  base::Time not_before = day(2025, 1, 1);
  base::Time not_after = day(2026, 1, 1);
};

// ASSERT_NE returns only from this helper, so a bad config string fails the test but makeCert
// still goes on. X509_add_ext stores its own copy of the extension, so the local one is freed.
void addExt(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

Issued makeCert(const CertRequest& req) {
  // Shared by every call, from any thread, so each certificate gets a distinct serial starting at
  // 1000.
  static std::atomic<long> serial{1000};
  Issued out;
  out.key = std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
  X509* x = X509_new();
  out.cert = Adopt(x);
  // Value 2 means X.509 v3, which is needed for the extensions added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(req.cn.c_str()), -1,
                             -1, 0);
  // A self-signed certificate names its own subject as its issuer.
  X509_set_issuer_name(x, req.issuer ? X509_get_subject_name(req.issuer->cert.get()) : name);
  auto secs = [](base::Time t) {
    // Truncates to whole seconds for ASN1_TIME_set; for example, day(2025, 1, 1) gives 1735689600.
    return static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  };
  ASN1_TIME_set(X509_getm_notBefore(x), secs(req.not_before));
  ASN1_TIME_set(X509_getm_notAfter(x), secs(req.not_after));
  X509_set_pubkey(x, out.key.get());
  X509V3_CTX ctx;
  // The context must have the public key already set, since the subject key identifier's "hash" is
  // computed from it. "keyid:always" reads the issuer's subject key identifier, so issuers must
  // come from makeCert.
  X509V3_set_ctx(&ctx, req.issuer ? req.issuer->cert.get() : x, x, nullptr, nullptr, 0);
  addExt(x, &ctx, NID_basic_constraints, req.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExt(x, &ctx, NID_key_usage, req.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  addExt(x, &ctx, NID_subject_key_identifier, "hash");
  if (req.issuer) addExt(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!req.issuer_urls.empty()) {
    std::vector<std::string> parts;
    for (const auto& u : req.issuer_urls) parts.push_back("caIssuers;URI:" + u);
    addExt(x, &ctx, NID_info_access, base::Join(parts, ","));
  }
  // Signs with the issuer's key if there is one, otherwise with the certificate's own key.
  X509_sign(x, req.issuer ? req.issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

// i2d_X509 allocates buf because it is passed in null; the bytes are copied out before it is
// freed.
std::string der(const Certificate& c) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(c.get(), &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

std::string pem(const Certificate& c) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c.get());
  char* data = nullptr;
  // The pointer refers to the BIO's own memory, so the string copies it before BIO_free.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Downloads from the fake issuer on loopback: PublicClient() without the
// screening, with a time limit no download from it reaches, however busy
// the machine.
Client loopback() {
  Client c = PublicClient();
  c.allow_address = nullptr;
  c.timeout = 10min;
  return c;
}

// A fake issuer serving fixed bodies by path (404 elsewhere).
class Issuer {
 public:
  // The handler runs on the server's threads while a test may still be adding routes, so both
  // sides take mu_.
  Issuer()
      : server_([this](const FakeRequest& r) {
          std::lock_guard lock(mu_);
          auto it = routes_.find(r.path);
          return it == routes_.end() ? FakeResponse{.status = 404} : it->second;
        }) {}
  void route(const std::string& path, FakeResponse resp) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(resp);
  }
  std::string url(const std::string& path) const { return server_.base_url() + path; }
  // Every request is counted, including 404s and each hop of a redirect.
  size_t requests() const { return server_.requests().size(); }

 private:
  // Members are declared before server_, so they are built before it starts serving and destroyed
  // after it stops.
  std::mutex mu_;
  std::map<std::string, FakeResponse> routes_;
  FakeServer server_;
};

class VerifierTest : public ::testing::Test {
 protected:
  // Valid from 2024, so chains checked at 2024-06-01 still reach a valid root. It is declared
  // before verifier_, whose initializer reads it.
  Issued root_ = makeCert({.cn = "Test Root", .ca = true, .not_before = day(2024, 1, 1)});
  Issuer issuer_;
  std::unique_ptr<Verifier> verifier_ = NewVerifier(CertPool{root_.cert}, loopback());

  base::Status verify(const Issued& c, base::Time at = now) {
    return verifier_->Verify(base::Context::Background(), c.cert.get(), at);
  }
};

// The embedded certificate is identified by its size and its SHA-256. A verifier given no pool
// trusts it at `now` but not in 2032, and rejects a self-signed test CA as ErrUntrusted.
TEST(BuiltinRoot, IsTheNationalRoot) {
  ASSERT_EQ(acrnDER.size(), 1697u);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(acrnDER.data()), acrnDER.size(), md);
  std::string hex;
  // Two uppercase hex digits per byte, 64 characters in all.
  for (unsigned char b : md) hex += base::Format("%02X", static_cast<int>(b));
  EXPECT_EQ(hex, "5533A0401F612C688EBCE5BF53F2EC14A734EB178BFAE00E50E85DAE6723078A");

  // A verifier given no pool trusts the national root, and nothing of ours.
  const auto* p = reinterpret_cast<const unsigned char*>(acrnDER.data());
  // d2i_X509 advances p, so a copy of the data pointer is passed.
  Certificate acrn = Adopt(d2i_X509(nullptr, &p, static_cast<long>(acrnDER.size())));
  ASSERT_TRUE(acrn);
  auto v = NewVerifier(std::nullopt, loopback());
  EXPECT_TRUE(v->Verify(base::Context::Background(), acrn.get(), now));
  EXPECT_FALSE(v->Verify(base::Context::Background(), acrn.get(), day(2032, 1, 1)));
  Issued ours = makeCert({.cn = "Ours", .ca = true});
  auto st = v->Verify(base::Context::Background(), ours.cert.get(), now);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrUntrusted)) << st.error().message();
}

// The leaf is signed directly by the trusted root, so the chain is complete and its caIssuers
// address is never fetched.
TEST_F(VerifierTest, LeafOfTheRootNeedsNoDownload) {
  Issued leaf = makeCert({.cn = "Leaf", .issuer = &root_, .issuer_urls = {issuer_.url("/root.cer")}});
  EXPECT_TRUE(verify(leaf));
  EXPECT_EQ(issuer_.requests(), 0u);
}

TEST_F(VerifierTest, IntermediateDownloadedOnceAsDerOrPem) {
  Issued inter = makeCert({.cn = "Intermediate", .issuer = &root_, .ca = true});
  const std::string block = pem(inter.cert);
  struct Form {
    const char* name;
    std::string body;
  } forms[] = {
      {"der", der(inter.cert)},
      {"pem", block},
      // The first PEM block counts, whatever its label.
      {"pem after text, other label",
       "issuer of the test leaves\n" + base::ReplaceAll(block, "CERTIFICATE", "X509 THING") + pem(root_.cert)},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    // The index of f gives "/0.cer", "/1.cer" and "/2.cer". With a new address per form, each form
    // needs one new request even though the intermediate is the same.
    const std::string path = "/" + std::to_string(&f - forms) + ".cer";
    issuer_.route(path, {.body = f.body});
    const size_t before = issuer_.requests();
    Issued a = makeCert({.cn = "Leaf A", .issuer = &inter, .issuer_urls = {issuer_.url(path)}});
    Issued b = makeCert({.cn = "Leaf B", .issuer = &inter, .issuer_urls = {issuer_.url(path)}});
    auto st = verify(a);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(issuer_.requests(), before + 1);
    st = verify(b);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(issuer_.requests(), before + 1) << "the second leaf must use the remembered intermediate";
  }
}

TEST_F(VerifierTest, IssuerAnswers) {
  Issued inter = makeCert({.cn = "Intermediate", .issuer = &root_, .ca = true});
  issuer_.route("/int.cer", {.body = der(inter.cert)});
  // Trailing bytes push the body past 64 KiB, and this counts as untrusted, not unavailable.
  issuer_.route("/big.cer", {.body = der(inter.cert) + std::string(70000, 'x')});
  // /r1 goes through three redirects before /r4, while /two goes through two (/two to /r3 to /r4).
  // So two redirects are followed and a third makes the issuer unavailable.
  for (int i = 1; i <= 3; ++i) {
    issuer_.route("/r" + std::to_string(i),
                  {.status = 302, .headers = {{"Location", "/r" + std::to_string(i + 1)}}});
  }
  issuer_.route("/r4", {.body = der(inter.cert)});
  issuer_.route("/two", {.status = 301, .headers = {{"Location", "/r3"}}});
  issuer_.route("/503", {.status = 503});
  issuer_.route("/500", {.status = 500});
  issuer_.route("/408", {.status = 408});
  issuer_.route("/429", {.status = 429});
  issuer_.route("/403", {.status = 403});
  issuer_.route("/slow", {.body = der(inter.cert), .held = true});  // till the test's end
  issuer_.route("/junk", {.body = "not a certificate"});

  struct Case {
    std::string path;
    const base::Sentinel* want;  // nullptr: trusted
  } cases[] = {
      {"/int.cer", nullptr},     {"/two", nullptr},          {"/404", &ErrUntrusted},
      {"/403", &ErrUntrusted},   {"/junk", &ErrUntrusted},   {"/big.cer", &ErrUntrusted},
      {"/503", &ErrUnavailable}, {"/500", &ErrUnavailable},  {"/408", &ErrUnavailable},
      {"/429", &ErrUnavailable}, {"/slow", &ErrUnavailable}, {"/r1", &ErrUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Client client = loopback();
    // Only the held answer meets the time limit.
    if (c.path == "/slow") client.timeout = 400ms;
    // A new verifier for each case, because every route serves the same intermediate and a
    // remembered one would hide the next case's answer.
    auto v = NewVerifier(CertPool{root_.cert}, client);
    Issued leaf = makeCert({.cn = "Leaf", .issuer = &inter, .issuer_urls = {issuer_.url(c.path)}});
    auto st = v->Verify(base::Context::Background(), leaf.cert.get(), now);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), *c.want)) << st.error().message();
  }

  // Uses the fixture verifier to check the wording of an unavailable error.
  Issued leaf = makeCert({.cn = "Leaf", .issuer = &inter, .issuer_urls = {issuer_.url("/503")}});
  auto st = verify(leaf);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot reach Uruguay's PKI to check the certificate: GET " +
                                      issuer_.url("/503") + ": 503 Service Unavailable");
  // A failure is not remembered: the next call asks again.
  const size_t before = issuer_.requests();
  EXPECT_FALSE(verify(leaf));
  EXPECT_EQ(issuer_.requests(), before + 1);
}

TEST_F(VerifierTest, FailedDownloadWinsOverAnUnbuiltChain) {
  // One address answers 503 and another gives a certificate that does not
  // complete the chain: the PKI could not be asked fully, so no verdict.
  Issued stranger = makeCert({.cn = "Stranger", .ca = true});
  Issued inter = makeCert({.cn = "Intermediate", .issuer = &root_, .ca = true});
  issuer_.route("/503", {.status = 503});
  issuer_.route("/stranger.cer", {.body = der(stranger.cert)});
  // The stranger is listed first, so its useless certificate is already in hand when the 503
  // arrives.
  Issued leaf = makeCert(
      {.cn = "Leaf", .issuer = &inter, .issuer_urls = {issuer_.url("/stranger.cer"), issuer_.url("/503")}});
  auto st = verify(leaf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrUnavailable)) << st.error().message();
}

TEST_F(VerifierTest, ScreeningRefusesPrivateAddressesWithoutConnecting) {
  Issued inter = makeCert({.cn = "Intermediate", .issuer = &root_, .ca = true});
  issuer_.route("/int.cer", {.body = der(inter.cert)});
  // Given no client, the verifier screens addresses. Loopback, 10/8, link-local fe80:: and an
  // IPv4-mapped private address are all refused.
  auto screened = NewVerifier(CertPool{root_.cert}, std::nullopt);
  for (const std::string& url : {issuer_.url("/int.cer"), std::string("http://10.1.2.3/int.cer"),
                                 std::string("http://[fe80::1]/int.cer"), std::string("http://[::ffff:10.0.0.1]/int.cer")}) {
    SCOPED_TRACE(url);
    Issued leaf = makeCert({.cn = "Leaf", .issuer = &inter, .issuer_urls = {url}});
    auto st = screened->Verify(base::Context::Background(), leaf.cert.get(), now);
    ASSERT_FALSE(st);
    // Refused, not unreachable: nothing was dialled.
    EXPECT_TRUE(base::Is(st.error(), ErrUntrusted)) << st.error().message();
  }
  EXPECT_EQ(issuer_.requests(), 0u);
}

TEST_F(VerifierTest, AnEndlessBodyIsCutAndJudged) {
  // The issuer's PEM certificate first, then text without end: the first
  // 64 KiB hold the certificate, which completes the chain.
  Issued inter = makeCert({.cn = "Intermediate", .issuer = &root_, .ca = true});
  testing::EndlessServer endless(pem(inter.cert) + "\n", "application/pkix-cert");
  Client client = loopback();
  auto v = NewVerifier(CertPool{root_.cert}, client);
  Issued leaf = makeCert({.cn = "Leaf", .issuer = &inter, .issuer_urls = {endless.url("/endless.cer")}});
  auto st = v->Verify(base::Context::Background(), leaf.cert.get(), now);
  EXPECT_TRUE(st) << st.error().message();
  // 64 MiB is a loose bound well above the 64 KiB cut, so buffering is allowed for but an
  // unbounded read is not.
  EXPECT_LT(endless.written(), 64u << 20) << "the download read on";
}

TEST_F(VerifierTest, OnlyHttpAddressesAreFetched) {
  Issued inter = makeCert({.cn = "Intermediate", .issuer = &root_, .ca = true});
  issuer_.route("/int.cer", {.body = der(inter.cert)});
  std::string upper = issuer_.url("/int.cer");
  // Only the scheme's case changes. The test expects even this address to be skipped, along with
  // ldap and ftp, so nothing is requested.
  upper.replace(0, 4, "HTTP");
  Issued leaf = makeCert({.cn = "Leaf",
                          .issuer = &inter,
                          .issuer_urls = {"ldap://ldap.example/cn=CA?cACertificate", upper, "ftp://x/int.cer"}});
  auto st = verify(leaf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrUntrusted)) << st.error().message();
  EXPECT_EQ(issuer_.requests(), 0u);
}

TEST_F(VerifierTest, ExpiredLeafIsUntrustedAfterTheDownloads) {
  // Starts in 2024 so that the chain is also valid at 2024-06-01, checked below.
  Issued inter = makeCert({.cn = "Intermediate", .issuer = &root_, .ca = true, .not_before = day(2024, 1, 1)});
  issuer_.route("/int.cer", {.body = der(inter.cert)});
  Issued leaf = makeCert({.cn = "Leaf",
                          .issuer = &inter,
                          .issuer_urls = {issuer_.url("/int.cer")},
                          .not_before = day(2024, 1, 1),
                          .not_after = day(2025, 1, 1)});
  // The leaf expired on 2025-01-01, before `now`, yet the intermediate is still downloaded once
  // before the verdict.
  auto st = verify(leaf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrUntrusted)) << st.error().message();
  EXPECT_EQ(issuer_.requests(), 1u);
  EXPECT_TRUE(verify(leaf, day(2024, 6, 1))) << "valid at an instant inside its validity";
}

TEST_F(VerifierTest, AtMostThreeMissingIntermediatesInARow) {
  // root <- i1 <- i2 <- i3 <- i4, each naming where its issuer lies.
  std::vector<Issued> chain = {root_};
  for (int i = 1; i <= 4; ++i) {
    std::vector<std::string> urls;
    if (i > 1) urls.push_back(issuer_.url("/i" + std::to_string(i - 1) + ".cer"));
    // The issuer pointer is used only inside makeCert, before push_back can move the vector's
    // elements.
    chain.push_back(makeCert({.cn = "I" + std::to_string(i), .issuer = &chain.back(), .ca = true, .issuer_urls = urls}));
    issuer_.route("/i" + std::to_string(i) + ".cer", {.body = der(chain.back().cert)});
  }
  Issued under_i3 = makeCert({.cn = "Leaf 3", .issuer = &chain[3], .issuer_urls = {issuer_.url("/i3.cer")}});
  Issued under_i4 = makeCert({.cn = "Leaf 4", .issuer = &chain[4], .issuer_urls = {issuer_.url("/i4.cer")}});
  // Leaf 3 needs i3, i2 and i1 downloaded in a row before reaching the root: three downloads,
  // which is allowed.
  auto st = verify(under_i3);
  EXPECT_TRUE(st) << st.error().message();

  // A fresh verifier, because the fixture verifier remembers i1 to i3 and would need only i4. Four
  // downloads in a row are refused.
  auto fresh = NewVerifier(CertPool{root_.cert}, loopback());
  st = fresh->Verify(base::Context::Background(), under_i4.cert.get(), now);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrUntrusted)) << st.error().message();
}

TEST_F(VerifierTest, RemembersUpTo64Addresses) {
  std::vector<std::string> urls;
  // None of these paths is routed, so each answers 404.
  for (int i = 1; i <= 65; ++i) urls.push_back(issuer_.url("/gone/" + std::to_string(i)));
  Issued inter = makeCert({.cn = "Intermediate", .issuer = &root_, .ca = true});
  Issued leaf = makeCert({.cn = "Leaf", .issuer = &inter, .issuer_urls = urls});
  EXPECT_FALSE(verify(leaf));
  // The first call asks each address once. After that, the first 64 answers are remembered and
  // only the 65th is asked again on each call: 65 + 1 + 1 = 67.
  EXPECT_EQ(issuer_.requests(), 65u);
  EXPECT_FALSE(verify(leaf));
  EXPECT_FALSE(verify(leaf));
  EXPECT_EQ(issuer_.requests(), 67u) << "only the 65th address is asked again";
}

TEST_F(VerifierTest, ConcurrentCallsShareTheCache) {
  Issued inter = makeCert({.cn = "Intermediate", .issuer = &root_, .ca = true});
  issuer_.route("/int.cer", {.body = der(inter.cert)});
  std::vector<Issued> leaves;
  for (int i = 0; i < 8; ++i) {
    leaves.push_back(makeCert({.cn = "Leaf", .issuer = &inter, .issuer_urls = {issuer_.url("/int.cer")}}));
  }
  std::atomic<int> trusted{0};
  std::vector<std::thread> threads;
  for (const auto& l : leaves) {
    // Each thread captures its certificate by value and shares the fixture verifier.
    threads.emplace_back([&, cert = l.cert] {
      if (verifier_->Verify(base::Context::Background(), cert.get(), now)) ++trusted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(trusted.load(), 8);
  // Only a lower bound, since concurrent calls may each download before any download is
  // remembered.
  EXPECT_GE(issuer_.requests(), 1u);
  const size_t after = issuer_.requests();
  EXPECT_TRUE(verify(leaves[0]));
  // After the threads finish, the intermediate is remembered, so a further call makes no request.
  EXPECT_EQ(issuer_.requests(), after);
}

TEST_F(VerifierTest, CanceledContextIsUnavailable) {
  Issued inter = makeCert({.cn = "Intermediate", .issuer = &root_, .ca = true});
  issuer_.route("/int.cer", {.body = der(inter.cert)});
  Issued leaf = makeCert({.cn = "Leaf", .issuer = &inter, .issuer_urls = {issuer_.url("/int.cer")}});
  auto ctx = base::Context::Background().WithCancel();
  // Cancelled before the call, so any download ends as ErrUnavailable.
  ctx.Cancel();
  auto st = verifier_->Verify(ctx, leaf.cert.get(), now);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrUnavailable)) << st.error().message();
  // With a live context the same leaf is trusted, so the cancelled attempt left no remembered
  // failure.
  EXPECT_TRUE(verify(leaf)) << "the failure was not remembered";
}

}  // namespace
}  // namespace tesk::pki
