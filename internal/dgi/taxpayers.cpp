// The look-up in DGI's RUT registry (WS_PersonaGetActEmpresarial).
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/dgi/client.hpp"
#include "internal/dgi/soap.hpp"

namespace tesk::dgi {
namespace {

// The registry's fault codes that mean it holds no data for the RUC.
const std::set<int64_t>& withoutData() {
  static const std::set<int64_t> codes{7, 8, 9, 10, 11, 12, 14};
  return codes;
}

// Runs of white space become one space; none is left at either end.
std::string oneSpaced(std::string_view s) {
  std::string out;
  for (std::string_view w : base::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// A date as DGI writes it; its "no date" (a value beginning "0000") is "".
std::string day(std::string_view s) {
  std::string d = oneSpaced(s);
  if (d.starts_with("0000")) d.clear();
  return d;
}

// Element names of the registry's data are matched exactly, case included.
std::string field(const xmlNode* parent, std::string_view name) { return oneSpaced(sys::Text(sys::LastChild(parent, name))); }

// Every `item` inside every `list` child of `parent`, in document order.
std::vector<xmlNode*> items(const xmlNode* parent, std::string_view list, std::string_view item) {
  std::vector<xmlNode*> out;
  for (const xmlNode* l : sys::Children(parent, list)) {
    for (xmlNode* i : sys::Children(l, item)) out.push_back(i);
  }
  return out;
}

Premises readPremises(const xmlNode* n) {
  Premises p;
  p.number = field(n, "Local_Sec_Nro");
  p.name = field(n, "Local_Nom_Fnt");
  p.type_id = field(n, "TipoLocal_Id");
  p.type_name = field(n, "TipoLocal_Dsc");
  p.since = day(sys::Text(sys::LastChild(n, "Local_Fec_Ini")));
  p.until = day(sys::Text(sys::LastChild(n, "Local_Fec_Canc")));
  p.address_type_id = field(n, "TipoDom_Id");
  p.address_type_name = field(n, "TipoDom_Des");
  p.occupancy_id = field(n, "CalOcup_id");
  p.occupancy_name = field(n, "Calocup_Des");
  p.territory_id = field(n, "TerCod_Id");
  p.territory_name = field(n, "Tercod_Des");
  p.street_id = field(n, "Calle_id");
  p.street = field(n, "Calle_Nom");
  p.door_number = field(n, "Dom_Pta_Nro");
  p.bis = field(n, "Dom_Bis_Flg");
  p.apartment = field(n, "Dom_Ap_Nro");
  p.city_id = field(n, "Loc_Id");
  p.city = field(n, "Loc_Nom");
  p.department_id = field(n, "Dpto_Id");
  p.department = field(n, "Dpto_Nom");
  p.postal_code = field(n, "Dom_Pst_Cod");
  p.comment = field(n, "Dom_Coment");
  p.error_code = field(n, "Dom_Err_Cod");
  for (const xmlNode* c : items(n, "Contactos", "WS_Domicilio.WS_DomicilioItem.Contacto")) {
    p.contacts.push_back({field(c, "TipoCtt_Id"), field(c, "TipoCtt_Des"), field(c, "DomCtt_Val")});
  }
  for (const xmlNode* c : items(n, "Complementos", "WS_Domicilio.WS_DomicilioItem.Complemento")) {
    p.complements.push_back({field(c, "Cmpl_Id"), field(c, "Cmpl_Dsc"), field(c, "DomCmpl_Vlr")});
  }
  return p;
}

}  // namespace

base::Result<Taxpayer> Client::LookupTaxpayer(const base::Context& ctx, std::string_view ruc) const {
  auto answer = post(ctx, registryService(env_), "Execute", Repeat::allowed,
                     [ruc](sign::SOAPRequest& w) { w.Leaf("dgi:Rut", ruc); });
  if (!answer) {
    // The registry says it has nothing for the RUC with a fault.
    if (const FaultError* fault = base::As<FaultError>(answer.error())) {
      for (const FaultReply& reply : fault->replies) {
        const std::optional<int64_t> code = decimal(reply.code);
        if (!code || !withoutData().contains(*code)) continue;
        Taxpayer none;
        none.ruc = std::string(ruc);
        none.code = static_cast<int>(*code);
        none.notice = oneSpaced(reply.detail.empty() ? reply.description : reply.detail);
        return none;
      }
    }
    return base::Fail(answer.error());
  }
  return readTaxpayer(answer->element, ruc);
}

base::Result<Taxpayer> readTaxpayer(const xmlNode* element, std::string_view ruc) {
  const std::string data(base::TrimSpace(sys::Text(sys::LastChild(element, "Data"))));
  // The data travelled as text inside the SOAP answer: its characters are
  // already decoded, whatever encoding its declaration names.
  auto doc = sys::ParseXML(data, {.force_utf8 = true});
  if (!doc) return base::Fail(base::Errorf("read the RUT registry's data: %w: %s", doc.error(), excerpt(data)));
  const xmlNode* root = sys::Root(*doc);
  const std::string found(base::TrimSpace(sys::Text(sys::LastChild(root, "RUT"))));
  if (found != ruc) return base::Fail(base::Errorf("the RUT registry answered about RUC %q, not %s", found, ruc));

  Taxpayer t;
  t.ruc = std::string(ruc);
  t.name = field(root, "Denominacion");
  t.trade_name = field(root, "NombreFantasia");
  t.entity_type = field(root, "TipoEntidad");
  t.entity_type_name = field(root, "DescripcionTipoEntidad");
  t.activity_state = field(root, "EstadoActividad");
  t.activity_since = day(sys::Text(sys::LastChild(root, "FechaInicioActivdad")));
  for (const xmlNode* p :
       items(root, "WS_DomFiscalLocPrincipal", "WS_PersonaActEmpresarial.WS_DomFiscalLocPrincipalItem")) {
    t.premises.push_back(readPremises(p));
  }
  for (const xmlNode* a : items(root, "WS_PersonaActividades", "WS_PersonaActEmpresarial.WS_PersonaActividadesItem")) {
    t.activities.push_back({field(a, "GiroCod"), field(a, "GiroNom"), day(sys::Text(sys::LastChild(a, "GiroFec_Ini")))});
  }
  return t;
}

}  // namespace tesk::dgi
