/*
 * Fixtures for the monthly summary tests. They build received CFE XML from plain text fields,
 * accepted issued CFE in pesos, and whole synthetic months whose mixes follow index arithmetic.
 * They also run external programs, python3's zipfile and `unzip -t`, to check archives
 * independently of the code that wrote them.
 */
#include "internal/monthly/testing.hpp"

#include <unistd.h>

#include "internal/base/format.hpp"
#include "internal/sys/xml_writer.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::monthly::testing {

// Writes IdDoc, Emisor, an optional Receptor and Totales inside Encabezado. Each field is written
// only when its text is non-empty, and totals go out in vector order, so tests can add unexpected
// or malformed elements.
std::string CFEXML(const CFEFields& f) {
  sys::XMLWriter w(sys::XMLWriter::Layout::kCompact);
  w.Declaration();
  w.Open("CFE", {{"xmlns", "http://cfe.dgi.gub.uy"}, {"version", "1.0"}});
  w.Open("eFact");
  w.Open("Encabezado");
  w.Open("IdDoc");
  w.LeafIfSet("TipoCFE", f.type);
  w.LeafIfSet("Serie", f.series);
  w.LeafIfSet("Nro", f.number);
  w.LeafIfSet("FchEmis", f.issue_date);
  w.LeafIfSet("IndCobPropia", f.collection);
  w.Close();
  w.Open("Emisor");
  w.LeafIfSet("RUCEmisor", f.emisor_ruc);
  w.LeafIfSet("RznSoc", f.emisor_name);
  w.Close();
  if (f.receptor) {
    w.Open("Receptor");
    w.LeafIfSet("DocRecep", f.receptor_document);
    w.LeafIfSet("DocRecepExt", f.receptor_ext);
    w.LeafIfSet("RznSocRecep", f.receptor_name);
    w.Close();
  }
  w.Open("Totales");
  for (const auto& [element, text] : f.totals) w.LeafIfSet(element, text);
  w.Close();
  // Closes Encabezado, eFact and CFE, in reverse of their opening order.
  w.Close();
  w.Close();
  w.Close();
  return w.Take();
}

// VAT is 22 % of the net rounded to cents: net "10.005" gives 2.2011 → 2.20 and a total of 12.205;
// the default 1000 gives 220 and 1220.
Issued IssuedCFE(cfe::Type type, std::string series, int64_t number, std::string issue_date, const char* net) {
  Issued out;
  out.type = type;
  out.series = std::move(series);
  out.number = number;
  out.issue_date = std::move(issue_date);
  out.totals.currency = "UYU";
  out.totals.net_basic = base::Decimal::MustParse(net);
  out.totals.vat_basic = (out.totals.net_basic * base::Decimal::MustParse("0.22")).Round(2);
  out.totals.total = out.totals.net_basic + out.totals.vat_basic;
  out.totals.payable = out.totals.total;
  out.verdict = "AE";
  out.must_send = true;
  out.receptor = {.name = "Cliente S.A.", .document = "210000000010"};
  return out;
}

// Types cycle through the ten codes, series B goes to every third index, and numbers run 1..n.
// Days run 1 to 31, all valid in March. Net amounts vary with i, for example i = 7 gives "107.07".
std::vector<Issued> ManyIssued(int n) {
  static constexpr int kTypes[] = {111, 111, 101, 101, 101, 112, 102, 113, 121, 181};
  std::vector<Issued> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const cfe::Type type(kTypes[i % 10]);
    Issued c = IssuedCFE(type, i % 3 == 0 ? "B" : "A", i + 1, base::Format("2025-03-%02d", 1 + i % 31),
                         base::Format("%d.%02d", 100 + i % 9000, i % 100).c_str());
    // Every seventh CFE is in USD at 39.512, and every fiftieth is rejected. Those with i % 40 ==
    // 1 are awaiting, and some e-Factura and e-Ticket are collections.
    if (i % 7 == 0) {
      c.totals.currency = "USD";
      c.totals.exchange_rate = base::Decimal::MustParse("39.512");
    }
    if (i % 50 == 0) c.verdict = "BE";
    if (i % 40 == 1) c.verdict = "";
    if (i % 25 == 2 && (type == cfe::EFactura || type == cfe::ETicket)) c.totals.collection = true;
    c.receptor = {};
    // Only types not issued to a final consumer get a receptor, with 997 distinct names and
    // documents.
    if (!type.ToFinalConsumer()) {
      c.receptor = {.name = base::Format("Cliente %d & Cía.", i % 997), .document = base::Format("21%010d", i % 997)};
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Every tenth received CFE is type 112, spread over 50 emisores. Indexes divisible by 13 declare
// MntTotal 1340 instead of 1330 while MntPagar stays 1330. Answers are "BE" when i % 11 == 0,
// otherwise empty when i % 3 == 0, otherwise "AE".
std::vector<Received> ManyReceived(int m) {
  std::vector<Received> out;
  out.reserve(static_cast<size_t>(m));
  for (int i = 0; i < m; ++i) {
    CFEFields f;
    f.type = i % 10 == 9 ? "112" : "111";
    f.number = std::to_string(i + 1);
    f.issue_date = base::Format("2025-03-%02d", 1 + i % 31);
    f.emisor_ruc = base::Format("21%09d6", i % 50);
    f.emisor_name = base::Format("Proveedor %d", i % 50);
    f.totals = {{"TpoMoneda", "UYU"},          {"MntNetoIvaTasaMin", "100"}, {"MntNetoIVATasaBasica", "1000"},
                {"MntIVATasaMin", "10"},       {"MntIVATasaBasica", "220"},  {"MntTotal", i % 13 == 0 ? "1340" : "1330"},
                {"MntPagar", "1330"}};
    out.push_back({i % 11 == 0 ? "BE" : (i % 3 == 0 ? "" : "AE"), CFEXML(f)});
  }
  return out;
}

namespace {

// Reads the archive from stdin. `testzip` gives the first entry failing its CRC, or None. Contents
// are decoded with replacement so binary entries do not abort the run. Cell values come from `<v>`
// or an inline string's `<t>`.
constexpr const char* kReader = R"(
import io, json, sys, zipfile
import xml.etree.ElementTree as ET
MAIN = '{http://schemas.openxmlformats.org/spreadsheetml/2006/main}'
z = zipfile.ZipFile(io.BytesIO(sys.stdin.buffer.read()))
out = {'bad': z.testzip(), 'entries': []}
for info in z.infolist():
    data = z.read(info)
    entry = {'name': info.filename, 'flags': info.flag_bits, 'method': info.compress_type,
             'size': info.file_size, 'content': data.decode('utf-8', 'replace')}
    try:
        root = ET.fromstring(data)
        entry['xml'] = True
    except ET.ParseError:
        root = None
        entry['xml'] = False
    if root is not None and root.tag == MAIN + 'worksheet':
        cells = []
        for c in root.iter(MAIN + 'c'):
            v = c.find(MAIN + 'v')
            t = c.find(MAIN + 'is/' + MAIN + 't')
            value = v.text if v is not None else (t.text if t is not None else None)
            cells.append([c.get('r'), c.get('s'), c.get('t'), value])
        entry['cells'] = cells
    out['entries'].append(entry)
print(json.dumps(out))
)";

}  // namespace

base::Result<base::json::Value> ReadZip(std::string_view zip) {
  // Debian's python3, which scripts/install-deps installs, starts faster
  // than a version manager's shim found first on PATH.
  const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  // The archive is passed on stdin. A non-zero exit becomes an error carrying stderr; otherwise
  // the printed JSON is parsed.
  const tesk::testing::Ran run = tesk::testing::RunCommand({python, "-c", kReader}, zip);
  if (run.status != 0) return base::Fail(base::Errorf("python3 (%d): %s", run.status, run.err));
  return base::json::Parse(run.out);
}

// `unzip` needs a file path, so the archive is written into a temporary directory first; stdout
// and stderr are returned joined.
UnzipResult UnzipTest(std::string_view zip) {
  tesk::testing::TempDir dir("tesk-zip-");
  const std::string path = dir.Join("archive.zip");
  tesk::testing::WriteFile(path, zip);
  const tesk::testing::Ran run = tesk::testing::RunCommand({"unzip", "-t", path});
  return {run.status, run.out + run.err};
}

}  // namespace tesk::monthly::testing
