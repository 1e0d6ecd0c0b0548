// The look-up in DGI's list of electronic emisores. DGI sends the whole
// list, gzip-compressed and in base64, whatever RUC is asked for; it is
// inflated in memory up to a cap and scanned once with a streaming reader,
// so a list of 20 MiB never becomes a tree.
#include <libxml/xmlreader.h>
#include <zlib.h>

#include <array>
#include <memory>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/dgi/client.hpp"
#include "internal/dgi/soap.hpp"
#include "internal/sys/xml.hpp"

namespace tesk::dgi {
namespace {

// The most of the inflated list that is read: 20 MiB. A larger one, or a
// gzip bomb, is refused after that much, not inflated whole.
constexpr size_t maxListBytes = 20 * 1024 * 1024;

constexpr std::string_view kItem = "RucEmisoresTransicionMailProv.RucEmisoresTransicionMailProvItem";
constexpr std::array<std::string_view, 7> kFields = {
    "RUC", "DENOMINACION", "FECHA_INICIO", "FECHA_FIN", "MAIL", "URL_WEBSERVICE", "MAIL_CONTACTO_TECNICO"};

struct inflated {
  std::string data;
  bool bad_header = false;  // the first member's header did not read as gzip
  std::string failure;      // empty on success
};

// Inflates the gzip stream `in` (members one after another, as gzip
// readers take them), stopping with a failure once more than `limit`
// bytes come out.
inflated gunzip(std::string_view in, size_t limit) {
  inflated out;
  if (in.empty()) {
    out.bad_header = true;
    out.failure = "EOF";
    return out;
  }
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    out.failure = "cannot start zlib";
    return out;
  }
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, inflateEnd);
  gz_header header{};
  inflateGetHeader(&zs, &header);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  bool first = true;
  std::array<char, 64 * 1024> chunk;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = chunk.size() - zs.avail_out;
    if (out.data.size() + produced > limit) {
      out.failure = base::Format("the inflated list passes %d bytes", limit);
      return out;
    }
    out.data.append(chunk.data(), produced);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return out;
      first = false;
      inflateReset(&zs);
      header = gz_header{};
      inflateGetHeader(&zs, &header);
      continue;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      const bool in_header = header.done != 1;  // -1: not gzip at all
      out.bad_header = first && in_header;
      out.failure = in_header ? "gzip: invalid header" : std::string("gzip: ") + (zs.msg ? zs.msg : "corrupt data");
      return out;
    }
    if (rc == Z_MEM_ERROR) {
      out.failure = "gzip: out of memory";
      return out;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && produced == 0)) {
      // No progress possible: the input ended inside a member.
      out.bad_header = first && header.done != 1;
      out.failure = "unexpected EOF";
      return out;
    }
  }
}

Issuer toIssuer(std::string_view ruc, const std::array<std::string, 7>& f) {
  Issuer i;
  i.ruc = std::string(ruc);
  i.name = base::TrimSpace(f[1]);
  i.since = base::TrimSpace(f[2]);
  i.until = base::TrimSpace(f[3]);
  if (i.until.starts_with("0000")) i.until.clear();
  i.exchange_mail = base::TrimSpace(f[4]);
  i.exchange_url = base::TrimSpace(f[5]);
  i.technical_mail = base::TrimSpace(f[6]);
  return i;
}

}  // namespace

// Scans the list's entries (the children kItem of its root) for `ruc`: the
// first entry without an end date, else the first entry.
base::Result<std::optional<Issuer>> scanIssuers(std::string_view list, std::string_view ruc) {
  // Read as a stream: the list is too large for a tree.
  std::string error;
  auto opened = sys::NewXMLReader(list, &error);
  if (!opened) return base::Fail(opened.error());
  sys::XMLReader reader = std::move(*opened);

  std::optional<Issuer> found;
  std::array<std::string, 7> fields;
  bool in_item = false;
  int field = -1;
  auto finish = [&] {
    in_item = false;
    if (base::TrimSpace(fields[0]) != ruc) return;
    if (!found) {
      found = toIssuer(ruc, fields);
    } else if (!found->until.empty()) {
      Issuer later = toIssuer(ruc, fields);
      if (later.until.empty()) found = std::move(later);
    }
  };
  int rc;
  while ((rc = xmlTextReaderRead(reader.get())) == 1) {
    const int type = xmlTextReaderNodeType(reader.get());
    const int depth = xmlTextReaderDepth(reader.get());
    if (type == XML_READER_TYPE_ELEMENT) {
      const auto* name = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(reader.get()));
      const bool empty = xmlTextReaderIsEmptyElement(reader.get()) == 1;
      if (depth == 1) {
        in_item = name && name == kItem;
        field = -1;
        if (in_item) {
          for (auto& f : fields) f.clear();
          if (empty) finish();
        }
      } else if (depth == 2 && in_item) {
        field = -1;
        for (size_t i = 0; i < kFields.size(); ++i) {
          if (name && name == kFields[i]) field = static_cast<int>(i);
        }
        if (field >= 0) fields[static_cast<size_t>(field)].clear();  // a repeated field reads as its last
        if (empty) field = -1;
      }
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      if (depth == 2) field = -1;
      if (depth == 1 && in_item) finish();
    } else if (in_item && field >= 0 &&
               (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE)) {
      if (const xmlChar* v = xmlTextReaderConstValue(reader.get())) {
        fields[static_cast<size_t>(field)] += reinterpret_cast<const char*>(v);
      }
    }
  }
  if (rc != 0) return base::Fail(base::Error(error.empty() ? "not well-formed" : error));
  return found;
}

base::Result<std::optional<Issuer>> Client::LookupIssuer(const base::Context& ctx, std::string_view ruc) const {
  auto answer = post(ctx, queriesService(env_), "EFACCONSULTARRUCEMISORESTRANSICIONCOMPRIMIDOPROV", Repeat::allowed,
                     [ruc](sign::SOAPRequest& w) {
                       w.Open("dgi:Consultarucemisores");
                       w.Leaf("dgi:Filtro_eFacDocNro", ruc);
                       w.Leaf("dgi:Filtro_eFacDenominacion", "");
                       w.Leaf("dgi:Filtro_eFacRUCEmisorAudFchHora", "2011-10-01T00:00:00-03:00");
                       w.Close();
                     });
  if (!answer) return base::Fail(answer.error());

  auto compressed =
      base::DecodeBase64(base::RemoveSpace(sys::Text(sys::LastChild(answer->element, "Rucemisorestransicionmailcomprimidoprov"))));
  answer->doc.reset();  // the text is decoded; the tree is no longer needed
  if (!compressed) return base::Fail(base::Errorf("read the padrón: not base64: %w", compressed.error()));
  inflated list = gunzip(*compressed, maxListBytes);
  compressed->clear();
  compressed->shrink_to_fit();
  if (!list.failure.empty()) {
    base::Error err(list.failure);
    if (list.bad_header) return base::Fail(base::Errorf("read the padrón: not gzip: %w", err));
    return base::Fail(base::Errorf("read the padrón: %w", err));
  }
  auto found = scanIssuers(list.data, ruc);
  if (!found) return base::Fail(base::Errorf("read the padrón: %w", found.error()));
  return std::move(*found);
}

}  // namespace tesk::dgi
