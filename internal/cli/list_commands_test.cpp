// list, show, export, apply, unapply and items through the built
// tesk-server, on a testing ledger filled by its own issue command.
#include "internal/cli/list_commands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/testing.hpp"
#include "internal/ledger/schema.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/small_disk.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/traced.hpp"

namespace tesk::cli {
namespace {

namespace json = base::json;
using tesk::testing::TempDir;

// A sale of `type` on 2026-10-10: `extra` keys, then its items.
std::string Sale(int type, std::string_view extra, std::string_view items) {
  // Every sale is dated 2026-10-10 and paid in cash; `extra` must begin with a comma since it is
  // spliced in after the payment key.
  return base::Format(R"({"type":%d,"issue_date":"2026-10-10","payment":"cash"%s,"items":[%s]})", type, extra, items);
}
// One unit at `price`, basic VAT unless given; name and price go in unescaped, so they must hold
// no quotes.
std::string Line(std::string_view name, std::string_view price, std::string_view vat = "basic") {
  return base::Format(R"({"name":"%s","quantity":"1","unit_price":"%s","vat":"%s"})", name, price, vat);
}
// A RUT receiver object that begins with a comma, so it can be passed as Sale's `extra`.
std::string Buyer(std::string_view rut, std::string_view name) {
  return base::Format(R"(,"receiver":{"doc_type":"rut","document":"%s","name":"%s","address":"Calle 1",)"
                      R"("city":"Salto","department":"Salto"})",
                      rut, name);
}

// One buyer's name composed (José Ñúñez) and decomposed, each accent a
// combining mark after its letter.
constexpr std::string_view kComposed = "Jos\u00e9 \u00d1\u00fa\u00f1ez";
// The two spellings differ in bytes, so only a search that normalizes them finds both.
constexpr std::string_view kDecomposed = "Jose\u0301 N\u0303u\u0301n\u0303ez";

class RecordsToolTest : public ::testing::Test {
 protected:
  using Ran = testing::ToolRan;

  // Runs once for the whole suite; every test reads this one ledger.
  static void SetUpTestSuite() {
    dir_ = new TempDir("tesk-records-cli-");
    ledger_ = dir_->Join("210000000019.testing.sqlite");
    const std::string p12 = dir_->Join("empresa.p12"), key = dir_->Join("empresa.key"), pem = dir_->Join("e.pem");
    // A self-signed certificate whose subject serialNumber carries the profile's RUC; -nodes
    // leaves the key unencrypted so the pkcs12 step can read it.
    ASSERT_EQ(tesk::testing::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                         "/serialNumber=RUC210000000019/CN=Empresa", "-days", "30", "-set_serial",
                                         "7", "-keyout", key, "-out", pem})
                  .status,
              0);
    // Bundles key and certificate under the password "pw", the one issue gets through
    // TESK_CERT_PASSWORD.
    ASSERT_EQ(tesk::testing::RunCommand(
                  {"openssl", "pkcs12", "-export", "-inkey", key, "-in", pem, "-passout", "pass:pw", "-out", p12})
                  .status,
              0);
    const std::string profile = write("perfil.json",
                                      R"({"ruc":"210000000019","name":"Empresa de Prueba S.A.","branch_code":1,)"
                                      R"("address":"Av. 18 de Julio 1234","city":"Montevideo","department":"Montevideo"})");
    ASSERT_EQ(Server({"ledger", "create", "--ledger", ledger_, "--profile", profile}).status, 0);
    int id = 0;
    // One CAE per type, e-Ticket 101, credit note 102 and e-Factura 111, each for series A numbers
    // 1 to 1000, with ids 90260000001 to 90260000003 from ++id.
    for (std::string type : {"101", "102", "111"}) {
      Ran added = Server({"cae", "add", "--ledger", ledger_, "--id", base::Format("9026000000%d", ++id), "--type", type,
                          "--series", "A", "--from", "1", "--to", "1000", "--expires", "2028-10-08"});
      ASSERT_EQ(added.status, 0) << added.out;
    }
    // e-Ticket A-1 and A-2, its credit note A-1; e-Factura A-1 (an invoice
    // of 48800 to one buyer), A-2 (a deposit of 20000 from that buyer) and
    // A-3 (to another buyer), the last in dollars; A-4 and A-5 to one name
    // written composed and decomposed (as pasted from a PDF), with one item
    // written both ways.
    const std::vector<std::pair<std::string, std::string>> sales = {
        {"t1", Sale(101, "", Line("Consultoría mensual", "1000"))},
        {"t2", Sale(101, "", Line("CONSULTORIA mensual", "1200"))},
        {"n1", Sale(102, R"(,"references":[{"type":101,"series":"A","number":1,"date":"2026-10-10","amount":"100"}])",
                    Line("Devolución", "100", "exempt"))},
        {"f1", Sale(111, Buyer("219999990016", "Cliente de Prueba S.A."), Line("Obra", "40000"))},
        {"f2", Sale(111,
                    Buyer("219999990016", "Cliente de Prueba S.A.") +
                        R"(,"collection":true,"references":[{"global":true,"reason":"Seña"}])",
                    R"({"name":"Seña","quantity":"1","unit_price":"20000"})")},
        {"f3", Sale(111, Buyer("211111110015", "Otro Cliente SRL") + R"(,"currency":"USD","exchange_rate":"40")",
                    Line("Consultoría mensual", "100"))},
        {"f4", Sale(111, Buyer("217777770013", kComposed), Line("Jam\u00f3n crudo", "500"))},
        {"f5", Sale(111, Buyer("219999830019", kDecomposed), Line("Jamo\u0301n crudo", "600"))},
    };
    // Each sale's key is its name, which later tests pass to --key; issued in this order, each
    // type's numbers run A-1, A-2 and on.
    for (const auto& [name, sale] : sales) {
      Ran issued = Server({"issue", write(name + ".json", sale), "--ledger", ledger_, "--cert", p12, "--key", name},
                          {{"TESK_CERT_PASSWORD", "pw"}});
      ASSERT_EQ(issued.status, 0) << name << issued.out;
      // The signed time is read back from each issue's answer because the expected text rows
      // include it.
      signed_at_[name] = json::Parse(issued.data("signed_at"))->text();
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_->Join(name);
    tesk::testing::WriteFile(path, content);
    return path;
  }
  static Ran Server(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // Run through env so USER and any extra variables are set for the child alone.
    std::vector<std::string> argv = {"env", "USER=tester"};
    for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
    argv.push_back(std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server");
    argv.insert(argv.end(), args.begin(), args.end());
    return {tesk::testing::RunCommand(argv)};
  }
  static Ran On(std::vector<std::string> args) {
    // Puts --ledger right after the command word, so every command acts on the suite's ledger.
    args.insert(args.begin() + 1, {"--ledger", ledger_});
    return Server(std::move(args));
  }
  static Ran Text(std::vector<std::string> args) {
    // Appends -o text; runs without it read fields out of the JSON envelope through data().
    args.insert(args.end(), {"-o", "text"});
    return On(std::move(args));
  }

  static TempDir* dir_;
  static std::string ledger_;
  static std::map<std::string, std::string> signed_at_;
};

TempDir* RecordsToolTest::dir_ = nullptr;
std::string RecordsToolTest::ledger_;
std::map<std::string, std::string> RecordsToolTest::signed_at_;

TEST_F(RecordsToolTest, ListChecksItsFlagsInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string hint;
  };
  const Case cases[] = {
      {{"list", "--key", "k", "--from", "2026-10-01"},
       "--from and --to bound --receptor or --receptor-name, which is missing",
       "e.g. --receptor 219999990016 --from 2026-10-01"},
      {{"list", "--date", "2026-10-10", "--key", "k"},
       "--date, --key, --receptor and --receptor-name do not go together", "pass one of them"},
      {{"list", "--receptor", "1", "--from", "2026-10-31", "--to", "2026-10-01"},
       "--to 2026-10-01 is before --from 2026-10-31", ""},
      {{"list", "--date", "2026-02-30"}, R"(--date "2026-02-30" is not a date AAAA-MM-DD)", "e.g. --date 2026-10-10"},
      {{"list", "--receptor", "1", "--to", "2026-1-1"}, R"(--to "2026-1-1" is not a date AAAA-MM-DD)",
       "e.g. --to 2026-10-10"},
      {{"list", "--receptor-name", "!!"}, R"(--receptor-name "!!" has no letters or digits)",
       R"(e.g. --receptor-name "cliente de prueba")"},
  };
  for (const auto& c : cases) {
    Ran r = On(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.errorText("hint"), c.hint);
  }
  Ran missing = On({"list", "--key", "never"});
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.code(), "not_on_record");
}

TEST_F(RecordsToolTest, ListByDayKeyAndBuyer) {
  // With no --date the list is today's and reports that day in `date`; an empty --date does the
  // same.
  const std::string today = json::Parse(On({"list"}).data("date"))->text();
  EXPECT_EQ(json::Parse(On({"list", "--date", ""}).data("date"))->text(), today);
  // Every sale was signed during SetUpTestSuite, so all appear on today's list whatever their
  // issue_date.
  Ran day = Text({"list", "--date", today});
  ASSERT_EQ(day.status, 0) << day.err;
  const std::vector<std::string_view> lines = base::Split(day.out, "\n");
  ASSERT_EQ(lines.size(), 9u) << day.out;
  // Names padded to 28 characters (not bytes), numbers to 7, the payable
  // right-aligned in 12 and followed by its currency when not pesos: on a
  // day with another currency, the peso rows keep the column blank.
  EXPECT_EQ(lines[2],
            "Nota de Crédito de e-Ticket  A-1             100.00      " + signed_at_["n1"] + "  no verdict  key n1");
  EXPECT_EQ(lines[4],
            "e-Factura Cobranza           A-2           20000.00      " + signed_at_["f2"] + "  no verdict  key f2");
  // 100 net at basic VAT gives 122.00, printed in dollars; the exchange rate does not change the
  // amount shown.
  EXPECT_EQ(lines[5],
            "e-Factura                    A-3             122.00 USD  " + signed_at_["f3"] + "  no verdict  key f3");
  // A listing in pesos alone reads as it always did.
  Ran pesos = Text({"list", "--receptor", "219999990016"});
  // Both CFEs to this buyer are in pesos, so no blank currency column follows the amount, unlike
  // lines[4] above.
  EXPECT_EQ(base::Split(pesos.out, "\n")[0],
            "e-Factura                    A-1           48800.00  " + signed_at_["f1"] + "  no verdict  key f1");
  Ran none = Text({"list", "--date", "2026-01-01"});
  // An empty day prints one line naming it rather than nothing.
  EXPECT_EQ(none.out, "no CFE signed on 2026-01-01\n");

  Ran key = On({"list", "--key", "t2"});
  // t2 is 1200 net plus 264 VAT, 1464; `collection` and `receptor_exchange` are absent, as
  // ListedResult leaves them out when false or none.
  EXPECT_EQ(key.data("cfes"),
            R"([{"type":101,"type_name":"e-Ticket","series":"A","number":2,"key":"t2","issue_date":"2026-10-10",)"
            R"("signed_at":")" + signed_at_["t2"] +
                R"(","totals":{"currency":"UYU","exempt":"0.00","net_minimum":"0.00","net_basic":"1200.00",)"
                R"("vat_minimum":"0.00","vat_basic":"264.00","total":"1464.00","payable":"1464.00","lines":1},)"
                R"("must_send":false,"verdict":""}])");

  // Both the padded and the dotted RUC find f1 and f2; the receptor echoed back is the argument
  // trimmed, dots kept.
  for (std::string receptor : {" 219999990016 ", "21.999.999-0016"}) {
    Ran r = On({"list", "--receptor", receptor});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.data("receptor"), json::Dump(json::Value::String(std::string(base::TrimSpace(receptor)))));
    EXPECT_EQ(json::Parse(r.data("cfes"))->items().size(), 2u) << r.out;
  }
  Ran nobody = Text({"list", "--receptor", "219999990016", "--from", "2027-01-01"});
  // The empty message names the bound that was given, here only --from.
  EXPECT_EQ(nobody.out, "no CFE made out to 219999990016 from 2027-01-01\n");

  Ran two = Text({"list", "--receptor-name", "cliente"});
  // Both buyers whose names hold "cliente", in any case, are listed after the count line.
  EXPECT_TRUE(two.out.starts_with("2 buyers match \"cliente\":\nbuyer 219999990016: Cliente de Prueba S.A.\n"
                                  "buyer 211111110015: Otro Cliente SRL\n"))
      << two.out;
  Ran one = Text({"list", "--receptor-name", "otro"});
  // With one buyer matched there is no count line; that buyer's line comes straight before the
  // rows.
  EXPECT_TRUE(one.out.starts_with("buyer 211111110015: Otro Cliente SRL\ne-Factura ")) << one.out;
}

// The name a buyer was written with, composed or decomposed, finds both;
// so do the words of an item, which is one item either way.
TEST_F(RecordsToolTest, NamesFoundHoweverTheirAccentsWereTyped) {
  // Either spelling matches both f4 and f5 and both their buyers, whose RUTs differ.
  for (std::string_view name : {kComposed, kDecomposed}) {
    Ran r = On({"list", "--receptor-name", std::string(name)});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(json::Parse(r.data("cfes"))->items().size(), 2u) << r.out;
    EXPECT_EQ(json::Parse(r.data("receptors"))->items().size(), 2u) << r.out;
  }
  // Composed and decomposed, in different case, both find one item seen twice, priced 600 as in
  // f5.
  for (std::string word : {"jam\u00f3n", "JAMO\u0301N"}) {
    Ran r = On({"items", word});
    ASSERT_EQ(r.status, 0) << r.out;
    const json::Value items = *json::Parse(r.data("items"));
    ASSERT_EQ(items.items().size(), 1u) << r.out;
    EXPECT_EQ(json::Dump(*items.items()[0].Find("times")), "2");
    EXPECT_EQ(items.items()[0].Find("unit_price")->text(), "600");
  }
}

TEST_F(RecordsToolTest, ShowNamesOneCFE) {
  // The lower-case series "a" is accepted and shown as A-1.
  Ran shown = Text({"show", "--type", "111", "--series", "a", "--number", "1"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(shown.out.starts_with("e-Factura A-1 of 2026-10-10, signed " + signed_at_["f1"] +
                                    ": 48800.00 UYU to pay, no verdict\nkey f1\nto rut 219999990016 Cliente de "
                                    "Prueba S.A.\n"))
      << shown.out;
  EXPECT_NE(shown.out.find("\nsecurity code "), std::string::npos);
  // The balance, what is owed and what is left to apply say their currency
  // when it is not pesos, which stay bare.
  const std::vector<std::pair<std::string, std::string>> currencies = {{"UYU", ""}, {"USD", " USD"}};
  for (const auto& [currency, tail] : currencies) {
    // A hand-made record written straight through WriteShow, with no ledger, so only the currency
    // varies between the two runs.
    ShowResult record;
    record.cfe.Totals.Currency = currency;
    record.cfe.Balance = base::record::Money(base::Decimal(1220));
    record.cfe.Owed = base::record::Money(base::Decimal(220));
    record.cfe.Unapplied = base::record::Money(base::Decimal(5));
    StringWriter w;
    WriteShow(w, record);
    const std::string want = "\nbalance 1220.00" + tail + "\nowed 220.00" + tail + "\nleft to apply 5.00" + tail + "\n";
    EXPECT_NE(w.str().find(want), std::string::npos) << w.str();
  }
  // Each type says what it carries: a credit note what it credits, a
  // collection what it collected; a number with leading zeros is decimal.
  const std::pair<std::vector<std::string>, std::string> carried[] = {
      {{"--key", "n1"}, ": 100.00 UYU to credit, no verdict\n"},
      {{"--key", "f2"}, ": 20000.00 UYU collected, no verdict\n"},
      {{"--type", "111", "--series", "A", "--number", "01"}, ": 48800.00 UYU to pay, no verdict\n"},
  };
  for (const auto& [naming, says] : carried) {
    std::vector<std::string> args = {"show"};
    args.insert(args.end(), naming.begin(), naming.end());
    Ran r = Text(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(says), std::string::npos) << r.out;
  }
  // A number with a leading zero is decimal, so "010" names A-10, which was never issued.
  Ran ten = On({"show", "--type", "111", "--series", "A", "--number", "010"});
  EXPECT_EQ(ten.code(), "not_on_record");
  EXPECT_TRUE(ten.message().ends_with(" A-10")) << ten.message();

  Ran by_key = On({"show", "--key", "n1"});
  EXPECT_EQ(by_key.data("number"), "1");
  EXPECT_EQ(by_key.data("type"), "102");

  // Both ways at once, part of the name, or neither all give the same usage message.
  for (std::vector<std::string> args : {std::vector<std::string>{"show", "--key", "k", "--number", "3"},
                                        {"show", "--type", "111", "--series", "A"},
                                        {"show"}}) {
    Ran r = On(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.message(), "name the CFE either by --key or by --type, --series and --number");
  }
  Ran unused = On({"show", "--key", "never"});
  EXPECT_EQ(unused.status, 3);
  EXPECT_EQ(unused.code(), "not_on_record");
}

TEST_F(RecordsToolTest, ExportMakesAnOwnerOnlyCopy) {
  // An empty file already at the path is refused with status 3, for a real export and for a dry
  // run alike.
  const std::string taken = write("taken.sqlite", "");
  for (std::vector<std::string> more : {std::vector<std::string>{}, {"--dry-run"}}) {
    std::vector<std::string> args = {"export", "--out", taken};
    args.insert(args.end(), more.begin(), more.end());
    Ran r = On(args);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.message(), taken + " already exists");
  }
  const std::string copy = dir_->Join("copia.sqlite");
  Ran dry = Text({"export", "--out", copy, "--dry-run"});
  EXPECT_EQ(dry.out, "would export to " + copy + "\n");
  // A dry run reports the path but makes nothing there.
  EXPECT_FALSE(*sys::Exists(copy));
  Ran made = On({"export", "--out", copy});
  ASSERT_EQ(made.status, 0) << made.out;
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // `bytes` is the size of the file written.
  EXPECT_EQ(made.data("bytes"), std::to_string(st.st_size));
  // The copy must open as a sound SQLite database, not merely hold bytes.
  auto check = tesk::testing::RunCommand({"sqlite3", copy, "PRAGMA integrity_check"});
  EXPECT_EQ(check.out, "ok\n") << check.err;
}

// An export onto a disk with room on it and no inode free names `df -i`,
// which shows why; with one file there removed, the same export works.
// Needs root, which mounts the small disk.
TEST_F(RecordsToolTest, AnExportOntoADiskOutOfInodesNamesDfI) {
  // A 16 MiB disk with room for 16 inodes; when it cannot be mounted the test is skipped.
  auto disk = tesk::testing::SmallDisk::Mount(uint64_t{16} << 20, 16);
  if (!disk) GTEST_SKIP() << disk.error().message();
  // Uses up every inode while leaving space free, the state the hint explains.
  disk->FillInodes();
  const std::string out = disk->Join("copia.sqlite");
  const Ran refused = Server({"export", "--ledger", ledger_, "--out", out});
  EXPECT_EQ(refused.status, 1) << refused.out;
  // The disk path is quoted as a shell word, so the suggested `df -i` can be pasted as it stands.
  EXPECT_EQ(refused.errorText("hint"),
            "the copy " + out + " could not be written: `df` shows room on its disk, but `df -i " +
                base::ShellWord(disk->path()) + "` shows no inode free, and each file takes one: remove files on it "
                "that nothing needs, then run the same command again; the ledger is unchanged");
  EXPECT_FALSE(*sys::Exists(out));
  // Frees one inode, and the same command then succeeds.
  disk->Free();
  const Ran made = Server({"export", "--ledger", ledger_, "--out", out});
  EXPECT_EQ(made.status, 0) << made.out;
}

// An export held at a known point of its copy, whatever the machine's
// speed. Killed there (as `kill -9`, the out-of-memory killer or a power
// cut stops it) it leaves nothing at --out until the whole copy is there;
// stopped by SIGTERM or Ctrl-C, or refused because a file took the name
// meanwhile, it leaves nothing beside it either.
TEST_F(RecordsToolTest, AnExportStoppedOnTheWayLeavesNoPartialCopy) {
  const std::string server = std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server";
  // Traced runs the server under ptrace; where ptrace is refused the test is skipped.
  if (tesk::testing::Traced probe({server, "--help"}); probe.refused()) {
    GTEST_SKIP() << "needs ptrace, to hold the export at a known point: " << probe.whyNot();
  }
  // The ledger with rows enough that SQLite looks at the run's context
  // as it copies them.
  const std::string book = dir_->Join("grande.sqlite");
  // VACUUM INTO makes a separate copy, so the filler never touches the suite's ledger.
  ASSERT_EQ(tesk::testing::RunCommand({"sqlite3", ledger_, "VACUUM INTO '" + book + "'"}).status, 0);
  // The recursive CTE counts 1 to 20000 and inserts one 64-byte random blob per count, over a
  // megabyte of filler.
  const auto filled = tesk::testing::RunCommand(
      {"sqlite3", book,
       "CREATE TABLE filler (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
       "INSERT INTO filler SELECT randomblob(64) FROM n"});
  ASSERT_EQ(filled.status, 0) << filled.err;
  const std::string folder = dir_->Join("exports");
  ASSERT_TRUE(sys::MakeDirs(folder, 0755));
  const std::string out = folder + "/copia.sqlite";
  const std::vector<std::string> exportIt = {server, "export", "--ledger", book, "--out", out};
  const auto names = [&] {
    std::set<std::string> in;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) in.insert(entry.path().filename());
    return in;
  };
  // The copy as it is made: at its name, or under a temporary one beside.
  const auto isCopy = [](const std::string& path) {
    const std::string name = std::filesystem::path(path).filename();
    return name == "copia.sqlite" || (name.starts_with(".copia.sqlite.") && name.ends_with(".tmp"));
  };
  const auto rows = [](const std::string& path) {
    const auto read = tesk::testing::RunCommand(
        {"sqlite3", path, "PRAGMA integrity_check; SELECT count(*) FROM cfes; SELECT count(*) FROM filler"});
    return read.out + read.err;
  };
  const std::string ledgerRows = rows(book);
  const auto whole = [&](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::string("missing");
    // A link count above 1 would mean the copy still has a second name, such as its temporary one.
    if (st.st_nlink != 1 || (st.st_mode & 0777) != 0600) return std::string("not one owner-only name");
    const std::string copied = rows(path);
    return copied == ledgerRows ? std::string("whole") : copied;
  };

  using Stop = std::function<bool(tesk::testing::Traced&, const tesk::testing::Syscall&)>;
  // The exclusive create comes first, so stopping at an openat without O_EXCL catches the later
  // open made by SQLite.
  const auto opens = [&](tesk::testing::Traced& t, const tesk::testing::Syscall& s) {
    // SQLite's open of the copy, not the exclusive one that makes it.
    return s.nr == SYS_openat && isCopy(t.Text(s.args[1])) && (s.args[2] & O_EXCL) == 0;
  };
  const auto writes = [&](tesk::testing::Traced& t, const tesk::testing::Syscall& s) {
    // A pwrite64 on a descriptor whose path is the copy, the first page SQLite writes into it.
    return s.nr == SYS_pwrite64 && isCopy(t.FilePath(static_cast<int>(s.args[0])));
  };
  const auto renames = [](tesk::testing::Traced&, const tesk::testing::Syscall& s) { return s.nr == SYS_renameat2; };
  bool renamed = false;
  // `renamed` stays true once set, so the stop is the first fsync after renameat2; the loop resets
  // it before each run.
  const auto flushesAfterRename = [&](tesk::testing::Traced&, const tesk::testing::Syscall& s) {
    renamed = renamed || s.nr == SYS_renameat2;
    return renamed && s.nr == SYS_fsync;
  };
  struct Kill {
    std::string at;
    Stop stop;
    bool placed;  // the copy is at its name, whole
  };
  // Only the kill after the folder is flushed expects the copy at its name; at or before the
  // rename nothing may be there.
  const Kill kills[] = {
      {"SQLite opens the copy", opens, false},
      {"its first page", writes, false},
      {"the move to its name", renames, false},
      {"the folder flushed after the move", flushesAfterRename, true},
  };
  for (const Kill& k : kills) {
    SCOPED_TRACE(k.at);
    renamed = false;
    tesk::testing::Traced run(exportIt);
    ASSERT_EQ(run.whyNot(), "");
    ASSERT_TRUE(run.RunUntil([&](const tesk::testing::Syscall& s) { return k.stop(run, s); }));
    run.Kill();
    // SIGKILL cannot be caught, so 128 + SIGKILL shows the kill was what ended the run.
    EXPECT_EQ(run.Wait().status, 128 + SIGKILL);
    if (k.placed) {
      EXPECT_EQ(whole(out), "whole");
      // Removed so the next run starts with the name free.
      ASSERT_EQ(::unlink(out.c_str()), 0);
    } else {
      EXPECT_FALSE(*sys::Exists(out));
    }
  }

  // Stopped by a signal, or a file at the name meanwhile: nothing more
  // than before in the folder, and the file there left as it was.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(base::SignalName(sig));
    const std::set<std::string> before = names();
    tesk::testing::Traced run(exportIt);
    ASSERT_TRUE(run.RunUntil([&](const tesk::testing::Syscall& s) { return opens(run, s); }));
    run.Release(sig);
    const Ran stopped{run.Wait()};
    EXPECT_NE(stopped.status, 0) << stopped.out;
    EXPECT_EQ(names(), before);
  }
  {
    const std::set<std::string> before = names();
    tesk::testing::Traced run(exportIt);
    // Held at the rename while the test takes the name, then let go: the move must refuse rather
    // than replace, so "theirs" survives.
    ASSERT_TRUE(run.RunUntil([&](const tesk::testing::Syscall& s) { return renames(run, s); }));
    tesk::testing::WriteFile(out, "theirs");
    run.Release();
    const Ran refused{run.Wait()};
    EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
    EXPECT_EQ(refused.code(), "output_exists");
    EXPECT_EQ(refused.message(), out + " already exists");
    EXPECT_EQ(tesk::testing::ReadFile(out), "theirs");
    std::set<std::string> after = names();
    // Apart from the file the test wrote, nothing new remains, so the temporary copy was removed.
    after.erase("copia.sqlite");
    EXPECT_EQ(after, before);
    ASSERT_EQ(::unlink(out.c_str()), 0);
  }

  // What the killed runs left beside the name does not stop the next.
  const Ran made = Server({"export", "--ledger", book, "--out", out});
  ASSERT_EQ(made.status, 0) << made.out;
  EXPECT_EQ(whole(out), "whole");
  EXPECT_EQ(made.data("bytes"), std::to_string(std::filesystem::file_size(out)));
  // Whatever is left beside the copy starts with its dotted name; nothing else appears in the
  // folder.
  for (const std::string& name : names()) {
    EXPECT_TRUE(name == "copia.sqlite" || name.starts_with(".copia.sqlite.")) << name;
  }
}

TEST_F(RecordsToolTest, ApplyAndUndo) {
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  // Each case swaps one of the three valid flags: number 0, two parts, an empty series, a
  // non-numeric type, a comma and a huge exponent are all refused as usage.
  const Case refused[] = {
      {{"--invoice", "111/A/0"}, R"(--invoice "111/A/0" is not TYPE/SERIES/NUMBER)"},
      {{"--invoice", "111/A"}, R"(--invoice "111/A" is not TYPE/SERIES/NUMBER)"},
      {{"--invoice", "111//12"}, R"(--invoice "111//12" is not TYPE/SERIES/NUMBER)"},
      {{"--invoice", "x/A/12"}, R"(--invoice "x/A/12" is not TYPE/SERIES/NUMBER)"},
      {{"--amount", "1,000"}, R"(--amount "1,000" is not a decimal number)"},
      {{"--amount", "1e999999999"}, R"(--amount "1e999999999" is not a decimal number)"},
  };
  for (const auto& c : refused) {
    std::map<std::string, std::string> flags = {{"--collection", "111/A/2"}, {"--invoice", "111/A/1"},
                                                {"--amount", "20000"}};
    // The map keeps one value per flag, so the case's value overwrites the valid one; the flags
    // then go out in sorted order.
    flags[c.flags[0]] = c.flags[1];
    std::vector<std::string> args = {"apply"};
    for (const auto& [k, v] : flags) args.insert(args.end(), {k, v});
    Ran r = On(args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_EQ(On({"apply", "--collection", "111/A/2", "--invoice", "111/A/1", "--amount", "1,000"}).errorText("hint"),
            "e.g. --amount 1000.00");

  const std::vector<std::string> apply = {"apply", "--collection", " 111 / a / 2 ", "--invoice", "111/A/1", "--amount",
                                          "20000"};
  std::vector<std::string> dry = apply;
  dry.push_back("--dry-run");
  // 20000 of the 20000 collected, applied to the 48800 invoice, leaves 28800 owed and nothing left
  // to apply.
  Ran would = Text(dry);
  ASSERT_EQ(would.status, 0) << would.err;
  EXPECT_EQ(would.out,
            "would have applied application 1: 20000.00 UYU of e-Factura A-2 to e-Factura A-1, covering 20000.00 "
            "UYU\nthe invoice owes 28800.00 UYU\nthe collection has 0.00 UYU left to apply\n");
  // The dry run records nothing, so f1 shows no applications.
  EXPECT_EQ(On({"show", "--key", "f1"}).data("applications"), "");

  Ran applied = On(apply);
  ASSERT_EQ(applied.status, 0) << applied.out;
  const json::Value application = *json::Parse(applied.data("application"));
  // recorded_by is "operator:" and the login `id -un` reports, not the USER=tester Server sets.
  EXPECT_EQ(application.Find("recorded_by")->text(), "operator:" + [] {
    auto who = tesk::testing::RunCommand({"id", "-un"});
    return std::string(base::TrimSpace(who.out));
  }());

  EXPECT_EQ(On({"unapply", "--id", "0"}).message(), "--id must be an application's id, got 0");
  Ran first = Text({"unapply", "--id", "1"});
  // Undoing twice succeeds; the second answer still carries the reversal time, and f1 still lists
  // its one application.
  Ran second = On({"unapply", "--id", "1"});
  EXPECT_TRUE(first.out.starts_with("undid application 1: 20000.00 UYU of e-Factura A-2 to e-Factura A-1")) << first.out;
  const json::Value undone = *json::Parse(second.data("application"));
  EXPECT_NE(undone.Find("reversed_at")->text(), "");
  EXPECT_EQ(json::Parse(On({"show", "--key", "f1"}).data("applications"))->items().size(), 1u);
  Ran third = Text({"unapply", "--id", "1"});
  // A third undo prints what the first did.
  EXPECT_EQ(third.out, first.out);
}

TEST_F(RecordsToolTest, ItemsFindWhatWasInvoiced) {
  Ran bad = On({"items", "!!"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.message(), R"(the words "!!" have no letters or digits)");
  // No words at all is no error.
  EXPECT_EQ(On({"items"}).status, 0);

  Ran plain = On({"items", "consultoria"});
  Ran accented = On({"items", "CONSULTORÍA"});
  // The search ignores case and accents, so both spellings give the same items.
  EXPECT_EQ(plain.data("items"), accented.data("items"));
  const json::Value items = *json::Parse(plain.data("items"));
  // Two items: the dollar line of f3, and the peso line of t1 and t2, one item though spelled
  // differently.
  ASSERT_EQ(items.items().size(), 2u) << plain.out;
  // Newest first: the line in dollars, then the one in pesos at its later price.
  EXPECT_EQ(items.items()[0].Find("currency")->text(), "USD");
  EXPECT_EQ(items.items()[1].Find("unit_price")->text(), "1200");
  // times 2 counts t1 and t2; the last CFE is A-2, t2, whose price of 1200 is the one kept.
  EXPECT_EQ(json::Dump(*items.items()[1].Find("times")), "2");
  EXPECT_EQ(json::Dump(*items.items()[1].Find("last_cfe")->Find("number")), "2");
  // A word's beginning finds it; "sultoria" below, from its middle, does not.
  EXPECT_EQ(On({"items", "consul"}).data("items"), plain.data("items"));

  Ran text = Text({"items", "sultoria"});
  EXPECT_TRUE(text.out.starts_with("no item found among the ")) << text.out;
  // --receptor narrows to the buyer of f3; being in dollars, the text puts USD before the price.
  Ran one = Text({"items", "consultoria", "--receptor", " 211111110015 "});
  EXPECT_EQ(one.out, "Consultoría mensual: USD 100, plus VAT, vat basic; 1 time, last in e-Factura A-3 of "
                     "2026-10-10 to Otro Cliente SRL\n");
}

}  // namespace
}  // namespace tesk::cli
