// schema, version and validate, run through the built tools. The documents
// are signed here by tesk's own signer, with a throwaway key and
// certificate made by openssl, so that the CFE and the sobre are what DGI
// would receive.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/sys/process.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/xsd/xsd.hpp"

// The parent's environment; Exec passes each of its entries to the child except those whose names
// RunOptions::env sets anew.
extern char** environ;

namespace tesk::cli {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// The whole file as bytes; a file that cannot be opened reads as empty text, as nothing is
// inserted from its buffer.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file's content with `data` byte for byte; binary mode keeps line ends as given.
void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// The lines of a text that ends with a line end.
std::vector<std::string_view> Lines(std::string_view text) {
  // Only the one final line end is dropped, so "a\nb\n" is split as "a\nb"; the tests count output
  // lines this way.
  if (text.ends_with('\n')) text.remove_suffix(1);
  return base::Split(text, "\n");
}

// What a child left: status is its exit code, or 128 plus the signal number when a signal ended it
// (SIGKILL, 9, gives 137), and out and err hold everything it wrote.
struct Ran {
  int status = -1;
  std::string out, err;
};

// How Exec starts the child: an empty dir keeps the parent's working directory, and each env entry
// adds a variable or replaces the parent's one of that name.
struct RunOptions {
  fs::path dir;            // working directory
  std::string stdin_data;  // standard input
  std::map<std::string, std::string> env;  // variables set (or replaced) in the child
};

// Runs `path` with `args`; standard input, output and error go through
// files, so that no pipe can fill up.
Ran Exec(const std::string& path, const std::vector<std::string>& args, const RunOptions& opts) {
  // Each run gets a fresh directory for its in, out and err files, so one run's output never mixes
  // with another's.
  tesk::testing::TempDir io_dir("tesk-frame-io-");
  const fs::path io = io_dir.path();
  WriteFile(io / "in", opts.stdin_data);

  // Keeps each NAME=VALUE of the parent whose name opts.env does not set; with env {PATH:
  // /nonexistent}, the parent's PATH is dropped and only PATH=/nonexistent reaches the child.
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (!opts.env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [name, value] : opts.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Everything the child needs is built before fork, so between fork and execve the child makes
  // only system calls and allocates nothing.
  std::string in = io / "in", out = io / "out", err = io / "err";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child's own failures end it with 120 (chdir), 121 (a stream not redirected) or 127
    // (execve failed), none of the statuses 0, 2, 3, 4 and 5 the tests expect from the tools.
    if (!opts.dir.empty() && ::chdir(opts.dir.c_str()) != 0) ::_exit(120);
    // The three files are opened in the order of descriptors 0, 1 and 2, so dup2(fds[i], i) makes
    // them standard input, output and error; out and err are created or emptied, readable by the
    // owner alone.
    int fds[3] = {::open(in.c_str(), O_RDONLY), ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                  ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
    for (int i = 0; i < 3; i++) {
      if (fds[i] < 0 || ::dup2(fds[i], i) < 0) ::_exit(121);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  Ran r;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // waitpid has blocked until the child ended, so the status is final and out and err below are
  // complete.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// Runs a built tool, found at TESK_BINARY_DIR/cmd/<tool>/<tool>; "tesk-server" runs
// TESK_BINARY_DIR/cmd/tesk-server/tesk-server.
Ran RunTool(const std::string& tool, const std::vector<std::string>& args, const RunOptions& opts = {}) {
  return Exec(std::string(TESK_BINARY_DIR) + "/cmd/" + tool + "/" + tool, args, opts);
}

// Checks that the output is one JSON line and parses it; a failed check is a test failure, and an
// unparsable output gives an empty json::Value.
json::Value Envelope(const Ran& r) {
  EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  auto v = json::Parse(r.out);
  EXPECT_TRUE(v.has_value()) << r.out;
  return v ? *v : json::Value();
}

// v[object][key] as text, or "" when either is missing; Field(v, "error", "code") reads the
// error's code.
std::string Field(const json::Value& v, std::string_view object, std::string_view key) {
  const json::Value* o = v.Find(object);
  return o && o->Find(key) ? o->Find(key)->text() : "";
}

// A directory of documents shared by the validate tests: a signed e-Ticket,
// a sobre of it, and broken copies.
class ValidateTest : public ::testing::Test {
 protected:
  // Runs once before the suite's tests: makes a key and self-signed certificate with openssl,
  // signs the test data's unsigned e-Ticket with them, and writes every document the tests
  // validate into one directory; a failed ASSERT here ends this set-up early.
  static void SetUpTestSuite() {
    temp_ = new tesk::testing::TempDir("tesk-validate-test-");
    dir_ = new fs::path(temp_->path());
    const fs::path& d = *dir_;
    RunOptions here{.dir = d};
    // An RSA 2048 key left unencrypted (-nodes) and a DER certificate valid two days, written into
    // d because the child runs there; the serialNumber in the subject is the same number as the
    // sobre's RUCEmisor below.
    Ran cert = Exec(sys::LookPath("openssl"),
                    {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-outform", "DER", "-out",
                     "cert.der", "-subj", "/CN=tesk test/serialNumber=210000000017", "-days", "2"},
                    here);
    ASSERT_EQ(cert.status, 0) << cert.err;
    std::string der = ReadFile(d / "cert.der");
    auto certificate = sign::X509Certificate::FromDER(der);
    ASSERT_TRUE(certificate.has_value()) << certificate.error().message();
    FILE* key_file = std::fopen((d / "key.pem").c_str(), "r");
    ASSERT_NE(key_file, nullptr);
    // No password callback is given, as the key is unencrypted; the key is freed once
    // NewCredentials has returned.
    EVP_PKEY* key = PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr);
    std::fclose(key_file);
    ASSERT_NE(key, nullptr);
    auto creds = sign::NewCredentials(key, *certificate);
    EVP_PKEY_free(key);
    ASSERT_TRUE(creds.has_value()) << creds.error().message();
    auto signed_doc = sign::SignCFE(ReadFile(fs::path(TESK_TESTDATA) / "eticket_unsigned.xml"), *creds);
    ASSERT_TRUE(signed_doc.has_value()) << signed_doc.error().message();
    const std::string& signed_cfe = *signed_doc;
    ASSERT_NE(signed_cfe.find("<SignatureValue>"), std::string::npos);
    WriteFile(d / "eticket.xml", signed_cfe);

    // The sobre carries the signed CFE as it stands, and the certificate.
    std::string cfe = signed_cfe.substr(signed_cfe.find("<CFE "));
    // Caratula counts one CFE and holds the certificate's DER in base64; the CFE is taken from its
    // start tag on, dropping the XML declaration before it, so it can sit inside EnvioCFE.
    WriteFile(d / "sobre.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EnvioCFE xmlns=\"http://cfe.dgi.gub.uy\" "
              "version=\"1.0\"><Caratula version=\"1.0\"><RutReceptor>214844360018</RutReceptor><RUCEmisor>"
              "210000000017</RUCEmisor><Idemisor>1</Idemisor><CantCFE>1</CantCFE><Fecha>2024-03-01T10:00:00-03:00"
              "</Fecha><X509Certificate>" +
                  base::EncodeBase64(der) + "</X509Certificate></Caratula>\n" + cfe + "</EnvioCFE>\n");

    // Without its number, FchEmis comes where Nro is expected (line 9).
    WriteFile(d / "nonumber.xml", base::ReplaceAll(signed_cfe, "<Nro>1</Nro>\n        ", ""));

    // 25 lines whose line number is not a number: 25 violations.
    size_t from = signed_cfe.find("<Item>");
    // `to` is just past the first </Item>, so the substring from `from` is the first Item element
    // whole.
    size_t to = signed_cfe.find("</Item>") + std::string_view("</Item>").size();
    // Its NroLinDet of 1 becomes x, a value that is not a number.
    std::string item = base::ReplaceAll(signed_cfe.substr(from, to - from), "<NroLinDet>1</NroLinDet>",
                                        "<NroLinDet>x</NroLinDet>");
    std::vector<std::string> items(25, item);
    // Twenty-five copies, joined by line ends, take the first Item's place in the document.
    WriteFile(d / "many.xml", signed_cfe.substr(0, from) + base::Join(items, "\n") + signed_cfe.substr(to));

    // Neither is a kind validate knows: one is not XML, the other has a Factura root;
    // DocumentsOfNoKnownKind expects them reported as unknown.
    WriteFile(d / "notes.txt", "not a document\n");
    WriteFile(d / "factura.xml", "<?xml version=\"1.0\"?>\n<Factura xmlns=\"http://cfe.dgi.gub.uy\"/>\n");
  }

  static void TearDownTestSuite() {
    delete dir_;
    delete temp_;
  }

  // Before each test, tmp_ is made again if needed under the shared directory, to serve as the
  // run's TMPDIR.
  void SetUp() override {
    tmp_ = *dir_ / "tmp";
    fs::create_directories(tmp_);
  }

  // Runs tesk-server validate in the documents' directory, with TMPDIR in a
  // directory of its own, which must be empty again afterwards.
  Ran Validate(std::vector<std::string> args, std::string stdin_data = "") {
    args.insert(args.begin(), "validate");
    // TMPDIR points at tmp_, so whatever the tool leaves in its temporary directory shows up in
    // the is_empty check below.
    RunOptions opts{.dir = *dir_, .stdin_data = std::move(stdin_data), .env = {{"TMPDIR", tmp_.string()}}};
    Ran r = RunTool("tesk-server", args, opts);
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the copy of the schemas was left behind";
    return r;
  }

  // Shared by every test of the suite: made in SetUpTestSuite and deleted in TearDownTestSuite.
  static inline tesk::testing::TempDir* temp_ = nullptr;
  static inline fs::path* dir_ = nullptr;
  fs::path tmp_;
};

// A file and standard input in one run: the data lists the documents in argument order, "-" naming
// standard input, and a CFE's kind comes with its variant.
TEST_F(ValidateTest, SignedCFEAndSobre) {
  // The file first, then the sobre from standard input.
  Ran r = Validate({"-o", "json", "eticket.xml", "-"}, ReadFile(*dir_ / "sobre.xml"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(json::Dump(*Envelope(r).Find("data")),
            R"({"valid":true,"dgi_schema_version":"1.44.2","documents":[)"
            R"({"source":"eticket.xml","kind":"cfe","variant":"eTck","valid":true,"violation_count":0,)"
            R"("violations":[]},)"
            R"({"source":"-","kind":"envelope","valid":true,"violation_count":0,"violations":[]}]})");

  // Text output gives one line per document, with its state, source and kind, and nothing on
  // standard error.
  Ran text = Validate({"-o", "text", "sobre.xml"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "valid    sobre.xml  (envelope)\n");
  EXPECT_EQ(text.err, "");
}

TEST_F(ValidateTest, OneOfTwoInvalid) {
  Ran r = Validate({"-o", "json", "eticket.xml", "nonumber.xml"});
  // Status 4 when any document is invalid; the error comes together with the data of both
  // documents.
  EXPECT_EQ(r.status, 4);
  json::Value v = Envelope(r);
  EXPECT_FALSE(v.Find("ok")->bool_value());
  EXPECT_EQ(Field(v, "error", "code"), "invalid_document");
  EXPECT_EQ(Field(v, "error", "message"), "1 of 2 documents does not conform to DGI schema 1.44.2");
  EXPECT_EQ(Field(v, "error", "hint"),
            "each violation gives the line and element; fix them and run the same command again");
  const json::Value* data = v.Find("data");
  ASSERT_NE(data, nullptr);
  EXPECT_FALSE(data->Find("valid")->bool_value());
  ASSERT_EQ(data->Find("documents")->items().size(), 2u);
  EXPECT_EQ(json::Dump(data->Find("documents")->items()[1]),
            R"({"source":"nonumber.xml","kind":"cfe","variant":"eTck","valid":false,"violation_count":1,)"
            R"("violations":[{"line":9,"element":"FchEmis",)"
            R"("message":"This element is not expected. Expected is ( Nro )."}]})");

  // In text, each violation is indented under its document, and the error and hint go to standard
  // error.
  Ran text = Validate({"-o", "text", "eticket.xml", "nonumber.xml"});
  EXPECT_EQ(text.status, 4);
  EXPECT_EQ(text.out,
            "valid    eticket.xml  (cfe eTck)\n"
            "invalid  nonumber.xml  (cfe eTck)\n"
            "  line 9, FchEmis: This element is not expected. Expected is ( Nro ).\n");
  EXPECT_EQ(text.err,
            "error: 1 of 2 documents does not conform to DGI schema 1.44.2\n"
            "hint: each violation gives the line and element; fix them and run the same command again\n");
}

// Not XML, or XML whose root is of no known kind: each counts as one violation of kind unknown,
// with no variant.
TEST_F(ValidateTest, DocumentsOfNoKnownKind) {
  for (const char* file : {"notes.txt", "factura.xml"}) {
    Ran r = Validate({"-o", "json", file});
    EXPECT_EQ(r.status, 4) << file;
    json::Value v = Envelope(r);
    EXPECT_EQ(Field(v, "error", "message"), "1 of 1 document does not conform to DGI schema 1.44.2");
    const json::Value& doc = v.Find("data")->Find("documents")->items().at(0);
    EXPECT_EQ(doc.Find("kind")->text(), "unknown") << file;
    EXPECT_EQ(doc.Find("variant"), nullptr);
    EXPECT_EQ(doc.Find("violation_count")->text(), "1") << file;
    EXPECT_EQ(doc.Find("violations")->items().size(), 1u) << file;
  }
}

// violation_count is always the full 25 while the list is capped: 20 by default, all with 0, and
// never more than there are, so 30 shows 25; the flag takes its value after a space or after =.
TEST_F(ValidateTest, ViolationLimit) {
  struct Case {
    std::vector<std::string> flags;
    size_t shown;
  } cases[] = {
      {{}, 20},
      {{"--max-violations", "0"}, 25},
      {{"--max-violations=3"}, 3},
      {{"--max-violations", "30"}, 25},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-o", "json", "many.xml"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = Validate(args);
    EXPECT_EQ(r.status, 4);
    json::Value v = Envelope(r);
    const json::Value& doc = v.Find("data")->Find("documents")->items().at(0);
    EXPECT_EQ(doc.Find("violation_count")->text(), "25");
    EXPECT_EQ(doc.Find("violations")->items().size(), c.shown) << base::Join(c.flags, " ");
  }

  Ran text = Validate({"-o", "text", "many.xml"});
  std::vector<std::string_view> lines = Lines(text.out);
  // 22 lines: the document's line, 20 violations and one line for the 25 - 20 = 5 not shown.
  ASSERT_EQ(lines.size(), 22u) << text.out;
  EXPECT_EQ(lines[0], "invalid  many.xml  (cfe eTck)");
  EXPECT_TRUE(lines[1].starts_with("  line 34, NroLinDet: ")) << lines[1];
  EXPECT_EQ(lines[21], "  ... and 5 more (--max-violations 0 lists all)");
  // With 0 there is no trailer: 1 + 25 = 26 lines.
  EXPECT_EQ(Lines(Validate({"-o", "text", "--max-violations", "0", "many.xml"}).out).size(), 26u);
}

// Usage errors end with status 2 and unreadable input with 3, and no data is given; standard input
// holds "<CFE/>" for the cases that name it.
TEST_F(ValidateTest, RefusedBeforeAnyDocument) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code, message, hint;
  } cases[] = {
      {{"-", "-"}, 2, "usage", "stdin (-) given 2 times", "pass - once; stdin holds one document"},
      {{"eticket.xml", "-", "sobre.xml", "-"}, 2, "usage", "stdin (-) given 2 times",
       "pass - once; stdin holds one document"},
      {{"--max-violations", "-1", "eticket.xml"}, 2, "usage", "--max-violations must be 0 or more, got -1",
       "use 0 to list every violation"},
      // The first unreadable argument ends the run, and nothing is reported
      // of the documents before it.
      {{"eticket.xml", "missing.xml", "nonumber.xml"}, 3, "input_unreadable",
       "read missing.xml: open missing.xml: no such file or directory",
       "check the path; use - to read the document from stdin"},
      {{"."}, 3, "input_unreadable", "read .: read .: is a directory",
       "check the path; use - to read the document from stdin"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-o", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Validate(args, "<CFE/>");
    EXPECT_EQ(r.status, c.status) << c.message;
    json::Value v = Envelope(r);
    EXPECT_EQ(v.Find("data"), nullptr) << c.message;
    EXPECT_EQ(Field(v, "error", "code"), c.code);
    EXPECT_EQ(Field(v, "error", "message"), c.message);
    EXPECT_EQ(Field(v, "error", "hint"), c.hint);
  }
}

// Each document declares a DOCTYPE with entities pointing at files, one of them a FIFO; each must
// be reported only as one DOCTYPE violation of its own document, whose kind still comes from its
// ACKSobre root, while eticket.xml after it stays valid.
TEST_F(ValidateTest, ADOCTYPEIsAViolationOfItsDocumentAlone) {
  const fs::path fifo = *dir_ / "fifo";
  // A FIFO left by an earlier run would make mkfifo fail.
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string body = "<ACKSobre xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\"><Caratula version=\"&x;\">"
                           "<RUCReceptor>&x;</RUCReceptor></Caratula></ACKSobre>\n";
  // An external entity, an external parameter entity read through another entity, an external DTD
  // pulled in by a parameter entity, and an external entity naming the FIFO; opening a FIFO for
  // reading blocks until something writes to it, so a run that opened it would not end.
  const std::string documents[] = {
      "<!DOCTYPE ACKSobre [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>\n" + body,
      "<!DOCTYPE ACKSobre [<!ENTITY % p SYSTEM \"file:///etc/hostname\"> <!ENTITY x \"%p;\">]>\n" + body,
      "<!DOCTYPE ACKSobre [<!ENTITY % d SYSTEM \"file:///usr/share/xml/schema/xml-core/catalog.dtd\"> %d;]>\n" + body,
      "<!DOCTYPE ACKSobre [<!ENTITY x SYSTEM \"" + fifo.string() + "\">]>\n" + body,
  };
  for (const std::string& doc : documents) {
    WriteFile(*dir_ / "xxe.xml", "<?xml version=\"1.0\"?>\n" + doc);
    Ran r = Validate({"-o", "json", "xxe.xml", "eticket.xml"});
    EXPECT_EQ(r.status, 4) << doc << r.err;
    json::Value v = Envelope(r);
    EXPECT_EQ(Field(v, "error", "code"), "invalid_document");
    const auto& docs = v.Find("data")->Find("documents")->items();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(json::Dump(docs[0]),
              R"({"source":"xxe.xml","kind":"envelope_ack","valid":false,"violation_count":1,"violations":[)"
              R"({"line":2,"message":"the document declares a DOCTYPE; DGI documents have none"}]})");
    EXPECT_TRUE(docs[1].Find("valid")->bool_value());
  }
  fs::remove(fifo);
}

// Every source is cut off past 20,000,000 bytes: a file larger on record, /dev/zero, which never
// ends, and standard input one byte over; each is refused with status 3.
TEST_F(ValidateTest, EveryDocumentIsReadThroughACap) {
  // A sparse file: 21 MB on record, nothing on disk.
  const fs::path big = *dir_ / "big.xml";
  {
    std::ofstream out(big, std::ios::binary);
  }
  fs::resize_file(big, 21'000'000);
  const std::string hint = "DGI's documents are far smaller (a sobre is at most 2 MB); check what the argument names";
  struct Case {
    std::string arg, in, message;
  } cases[] = {
      {"big.xml", "", "read big.xml: read big.xml: input too large: more than 20000000 bytes"},
      {"/dev/zero", "", "read /dev/zero: read /dev/zero: input too large: more than 20000000 bytes"},
      {"-", std::string(20'000'001, ' '), "read -: input too large: more than 20000000 bytes"},
  };
  for (const auto& c : cases) {
    Ran r = Validate({"-o", "json", c.arg}, c.in);
    EXPECT_EQ(r.status, 3) << c.arg;
    json::Value v = Envelope(r);
    EXPECT_EQ(Field(v, "error", "code"), "input_unreadable");
    EXPECT_EQ(Field(v, "error", "message"), c.message);
    EXPECT_EQ(Field(v, "error", "hint"), hint);
  }
  fs::remove(big);
  // Standard input by its device name is read like "-".
  Ran r = Validate({"-o", "json", "/dev/stdin"}, ReadFile(*dir_ / "sobre.xml"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The file's name holds ESC and BEL, which text output shows as \x1b and \a, both in the error and
// in the report.
TEST_F(ValidateTest, TextOutputEscapesControlCharacters) {
  const std::string name = "a\x1b[2Jb\a.xml";
  WriteFile(*dir_ / name, "<!DOCTYPE x>\n<Factura\x1b[31m xmlns=\"http://cfe.dgi.gub.uy\"/>");
  // The missing second argument ends the run with status 3, so the first file is not reported and
  // only the error is checked.
  Ran r = Validate({"-o", "text", name, "missing\x1b.xml"});
  fs::remove(*dir_ / name);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "error: read missing\\x1b.xml: open missing\\x1b.xml: no such file or directory\n"
            "hint: check the path; use - to read the document from stdin\n");
  WriteFile(*dir_ / name, "<!DOCTYPE x>\n<Factura xmlns=\"http://cfe.dgi.gub.uy\"/>");
  r = Validate({"-o", "text", name});
  fs::remove(*dir_ / name);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out,
            "invalid  a\\x1b[2Jb\\a.xml  (unknown)\n"
            "  line 1: the document declares a DOCTYPE; DGI documents have none\n");
}

// PATH names no directory that exists, so xmllint cannot be found: status 5 and no data; -o comes
// before the subcommand here, and RunTool runs the tool without Validate's TMPDIR check.
TEST_F(ValidateTest, WithoutXmllint) {
  Ran r = RunTool("tesk-server", {"-o", "json", "validate", "eticket.xml"},
                  {.dir = *dir_, .env = {{"PATH", "/nonexistent"}}});
  EXPECT_EQ(r.status, 5);
  json::Value v = Envelope(r);
  EXPECT_EQ(v.Find("data"), nullptr);
  EXPECT_EQ(Field(v, "error", "code"), "xmllint_not_found");
  EXPECT_TRUE(Field(v, "error", "message").starts_with("xmllint not found on PATH")) << Field(v, "error", "message");
  EXPECT_EQ(Field(v, "error", "hint"),
            "install libxml2's xmllint: it ships with macOS; on Debian or Ubuntu run `apt-get install libxml2-utils`, "
            "on Alpine `apk add libxml2-utils`");
}

// The help lists the nine kinds of xsd::Kinds; each search starts where the previous kind was
// found, so a kind listed out of order is not found.
TEST(ValidateHelp, ListsTheNineKinds) {
  Ran r = RunTool("tesk-server", {"-o", "text", "help", "validate"});
  EXPECT_EQ(r.status, 0);
  size_t at = r.out.find("\nDocument kinds (DGI schemas 1.44.2):\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  auto kinds = xsd::Kinds();
  ASSERT_EQ(kinds.size(), 9u);
  for (const auto& k : kinds) {
    size_t next = r.out.find("\n  " + k.kind + " ", at);
    EXPECT_NE(next, std::string::npos) << k.kind;
    at = next;  // in the table's order
  }
}

// schema of one command gives its name, args and flags; a two-word command is passed as one
// argument.
TEST(SchemaCommand, OneCommandOrTheTool) {
  Ran one = RunTool("tesk", {"-o", "json", "schema", "schema"});
  EXPECT_EQ(one.status, 0);
  json::Value v = Envelope(one);
  const json::Value* data = v.Find("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Find("name")->text(), "schema");
  EXPECT_EQ(data->Find("args")->items().size(), 1u);
  EXPECT_EQ(json::Dump(*data->Find("flags")), "[]");

  Ran two_words = RunTool("tesk-server", {"-o", "json", "schema", "ledger create"});
  EXPECT_EQ(two_words.status, 0);
  EXPECT_EQ(Field(Envelope(two_words), "data", "name"), "ledger create");

  // Text mode prints the same schema, indented.
  for (std::vector<std::string> args : {std::vector<std::string>{"schema"}, {"schema", "version"}}) {
    Ran json_mode = RunTool("tesk", [&] {
      auto a = args;
      a.insert(a.begin(), {"-o", "json"});
      return a;
    }());
    Ran text_mode = RunTool("tesk", [&] {
      auto a = args;
      a.insert(a.begin(), {"-o", "text"});
      return a;
    }());
    EXPECT_EQ(text_mode.status, 0);
    // The text is the JSON data indented by two spaces, with a final line end.
    EXPECT_EQ(text_mode.out, json::DumpIndent(*Envelope(json_mode).Find("data"), "  ") + "\n");
    EXPECT_TRUE(text_mode.out.starts_with("{\n  \"name\": \"")) << text_mode.out.substr(0, 40);
  }
}

// Any name the tool lacks ends with status 2 and a usage error whose message lists the commands;
// the hint names the other tool when the name is one of its commands.
TEST(SchemaCommand, NotACommandOfTheTool) {
  struct Case {
    const char* tool;
    const char* name;
    std::string hint;
  } cases[] = {
      {"tesk", "nosuch", "run `tesk help` for the commands, or `tesk schema` for all of them as JSON"},
      {"tesk", "validate", "validate is a command of tesk-server, not of tesk"},
      {"tesk-server", "login", "login is a command of tesk, not of tesk-server"},
  };
  for (const auto& c : cases) {
    Ran r = RunTool(c.tool, {"-o", "json", "schema", c.name});
    EXPECT_EQ(r.status, 2) << c.name;
    json::Value v = Envelope(r);
    EXPECT_EQ(v.Find("data"), nullptr);
    EXPECT_EQ(Field(v, "error", "code"), "usage");
    EXPECT_TRUE(Field(v, "error", "message").starts_with(base::Format("unknown command %q; commands: ledger ", c.name)))
        << Field(v, "error", "message");
    EXPECT_EQ(Field(v, "error", "hint"), c.hint);
  }
}

// The server tool names the xmllint its validate runs; the client, which
// validates nothing, names none.
TEST(VersionCommand, WithAndWithoutXmllint) {
  // The server prints the xmllint found on PATH, so the test needs one installed.
  std::string xmllint = sys::LookPath("xmllint");
  ASSERT_FALSE(xmllint.empty());
  Ran text = RunTool("tesk-server", {"-o", "text", "version"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "tesk dev\nDGI schemas 1.44.2\nxmllint " + xmllint + "\n");
  Ran js = RunTool("tesk-server", {"-o", "json", "version"});
  EXPECT_EQ(js.out, R"({"ok":true,"command":"version","data":{"version":"dev","dgi_schema_version":"1.44.2",)"
                    R"("xmllint":")" + xmllint + "\"}}\n");

  // With no xmllint on PATH, version still succeeds, and its text says how to install it.
  RunOptions bare{.env = {{"PATH", "/nonexistent"}}};
  Ran missing = RunTool("tesk-server", {"-o", "text", "version"}, bare);
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out,
            "tesk dev\nDGI schemas 1.44.2\nxmllint not found (install libxml2's xmllint: it ships with macOS; on "
            "Debian or Ubuntu run `apt-get install libxml2-utils`, on Alpine `apk add libxml2-utils`)\n");
  Ran missing_json = RunTool("tesk-server", {"-o", "json", "version"}, bare);
  EXPECT_EQ(missing_json.status, 0);
  // Field gives "" both when xmllint is absent and when it is empty, so either passes.
  EXPECT_EQ(Field(Envelope(missing_json), "data", "xmllint"), "");

  // The client names no xmllint: not in version's text or JSON, nor in version's schema.
  Ran client = RunTool("tesk", {"-o", "text", "version"});
  EXPECT_EQ(client.status, 0);
  EXPECT_EQ(client.out, "tesk dev\nDGI schemas 1.44.2\n");
  Ran client_json = RunTool("tesk", {"-o", "json", "version"});
  EXPECT_EQ(client_json.out,
            R"({"ok":true,"command":"version","data":{"version":"dev","dgi_schema_version":"1.44.2"}})" "\n");
  Ran help = RunTool("tesk", {"-o", "json", "schema", "version"});
  EXPECT_EQ(help.out.find("xmllint"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace tesk::cli
