// A fake DGI for the client's tests: an emisor's credentials made once per
// run, a FakeServer on 127.0.0.1 standing for DGI's three services, an
// environment pointing at it, and the SOAP answers DGI writes (the padrón's
// compressed list and the RUT registry's data among them).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dgi/client.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/testing/fake_server.hpp"

namespace tesk::dgi::testing {

using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;

// A self-signed RSA certificate and its key, made once.
const sign::Credentials& Creds();
// The certificate in PEM, in a file made once.
const std::string& CertPEMFile();

// An environment whose three services are paths of `fake`.
Environment FakeEnvironment(const FakeServer& fake);

// A client of FakeEnvironment(fake) with a time limit of `timeout`. The
// default is far beyond any call's on a loaded machine: a test of anything
// but a time limit never meets it, and one of a time limit gives its own
// and holds the answer.
Client FakeClient(const FakeServer& fake, std::chrono::milliseconds timeout = std::chrono::minutes(10));

// A SOAP 1.1 answer whose Body holds <ns:`element`> with `inner`, the
// prefix "ns" bound to `ns`.
std::string SOAPAnswer(std::string_view element, std::string_view inner,
                       std::string_view ns = "http://dgi.gub.uy");
// The reception service's answer to `operation` carrying `document` as the
// escaped text of Dataout/xmlData.
std::string ReceptionAnswer(std::string_view operation, std::string_view document);
// A SOAP fault with `code`, `message` and Respuesta entries given as
// (Codigo, Descripcion, Detalle) triples.
std::string SOAPFault(std::string_view code, std::string_view message,
                      std::initializer_list<std::array<std::string_view, 3>> replies = {});

// An XML answer with status 200.
FakeResponse XMLAnswer(std::string body, int status = 200);

// One entry of DGI's list of electronic emisores, as the list writes it.
struct PadronEntry {
  std::string ruc, name, since, until, mail = "cfe@example.com.uy", url = "https://example.com.uy/ws";
};
// The XML list of `entries`.
std::string PadronList(const std::vector<PadronEntry>& entries);
// `data` gzipped.
std::string Gzip(std::string_view data);
// `data` in base64, in lines of 76 characters, as DGI sends it.
std::string Base64Lines(std::string_view data);
// The query service's answer carrying `text` as its compressed list.
std::string PadronAnswer(std::string_view text);
// The query service's answer listing `entries`.
std::string PadronAnswerOf(const std::vector<PadronEntry>& entries);
// The RUT registry's answer carrying the data document `data`.
std::string RegistryAnswer(std::string_view data);

// The text of the first element written <`name`> in `doc` (up to the next
// "<"); "" when there is none. Enough to read a caratula's RUCEmisor.
std::string FirstText(std::string_view doc, std::string_view name);

// DGI's reception service with a memory, on 127.0.0.1: it takes each sobre
// once (by its emisor's RUC and Idemisor), gives it a reception number and a
// token and answers ACKSobre "AS"; a sobre posted again is answered "BS"
// with S08, as DGI does; a state query with a sobre's number and token lists
// every CFE of the sobre as accepted (AE), one with the token of another
// number is answered code 3 as DGI does, and any other fails; every daily
// report is accepted (AR); the padrón's look-ups get Mode's entries. Each answer names the
// emisor and sobre it is about. Every sobre and report received is kept,
// as sent, for the test to check; Mode makes it fail as DGI may. Safe to use
// from several threads.
class Reception {
 public:
  Reception();
  Reception(const Reception&) = delete;
  Reception& operator=(const Reception&) = delete;

  // What the next sobre posts meet (each applies until changed).
  struct Mode {
    int delay_ms = 0;         // wait this long before answering a sobre
    int report_delay_ms = 0;  // and this long before answering a daily report
    // Hold the answer to each daily report, once it is kept, until
    // ReleaseReports(): DGI slow with it for as long as the test needs.
    bool hold_reports = false;
    bool drop = false;     // take the sobre, then drop the connection unanswered
    // Take a sobre that came on a connection that carried a request before,
    // then close that connection before any byte of an answer.
    bool hang_up_kept = false;
    // Answer as if the sobre were this RUC's, with this Idemisor, and keep
    // nothing of it.
    std::string other_ruc;
    int64_t other_id = 0;
    // State queries are answered "105": DGI is still judging the sobre.
    bool judging = false;
    // Answer every sobre with HTTP 500 and a SOAP fault, keeping nothing of
    // it (queries and reports are answered as ever).
    bool fault_sobres = false;
    // Answer every call, sobre, query or report, with HTTP 500 and a SOAP
    // client fault refusing the request's signature, keeping nothing: a
    // certificate DGI does not take.
    bool refuse = false;
    // Refuse so only the daily reports, or only the padrón's look-ups.
    bool refuse_reports = false;
    bool refuse_padron = false;
    // The padrón's entries, which its look-ups are answered with.
    std::vector<PadronEntry> padron;
    // Answer each state query naming every CFE with the number after its own.
    bool wrong_verdicts = false;
    // Answer each state query rejecting every CFE (BE), with one reason.
    bool reject_cfe = false;
    // Answer every sobre "BS" with S03, keeping nothing of it.
    bool reject_sobres = false;
    // Drop every connection unanswered, sobre, query or report, keeping
    // nothing: a DGI that cannot be reached.
    bool down = false;
    // Answer each state query as if about the sobre of this RUC with this
    // Idemisor, holding the same CFE.
    std::string query_about_ruc;
    int64_t query_about_id = 0;
    // Run as a sobre DGI keeps, or a daily report, is answered, just before
    // its answer goes: what happens once DGI has answered.
    std::function<void()> on_answer;
  };
  void SetMode(Mode mode);
  // Lets every held answer to a daily report go (Mode::hold_reports).
  void ReleaseReports() { server_.Release(); }

  Environment environment() const { return FakeEnvironment(server_); }
  // Takes `sobre` as the sobre `id` of `ruc`, as if that emisor had sent
  // it, and gives the reception number and token it got.
  std::pair<int64_t, std::string> Hold(std::string_view ruc, int64_t id, std::string sobre);
  // How many times the sobre `id` of `ruc` was posted.
  int Posts(std::string_view ruc, int64_t id) const;
  // The reception number and token given to that sobre; 0 and "" when
  // it was never taken.
  std::pair<int64_t, std::string> Receipt(std::string_view ruc, int64_t id) const;
  // How many state queries came.
  int Queries() const;
  // The sobres and daily reports received, in order, each as sent.
  std::vector<std::string> Documents() const;
  // The reports received, in order.
  std::vector<std::string> Reports() const;

 private:
  FakeResponse answer(const FakeRequest& req);

  struct taken {
    int64_t reception_id = 0;
    std::string token;
    std::string sobre;
    int posts = 0;
  };
  mutable std::mutex mu_;
  Mode mode_;
  std::map<std::pair<std::string, int64_t>, taken> sobres_;
  std::vector<std::string> documents_, reports_;
  int queries_ = 0;
  int64_t next_reception_ = 5000;
  FakeServer server_;
};

struct verifyResult {
  bool ok;
  std::string output;
};
// Checks the WS-Security signature of a captured request with xmlsec1.
verifyResult VerifyWithXmlsec(const std::string& request);

}  // namespace tesk::dgi::testing
