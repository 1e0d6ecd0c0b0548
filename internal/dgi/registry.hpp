// What DGI says about a RUC: an entry of its list of electronic emisores
// (who receives CFE from other emisores, where) and a record of the RUT
// registry (names, premises, activities). Plain values made by
// Client::LookupIssuer and Client::LookupTaxpayer (client.hpp). Texts come
// as DGI wrote them, cleaned of stray white space; dates are never
// reformatted, and DGI's "no date" (a value beginning "0000") reads as "".
#pragma once

#include <string>
#include <vector>

namespace tesk::dgi {

// One entry of DGI's list of electronic emisores; every text trimmed.
struct Issuer {
  std::string ruc;  // the RUC asked for
  std::string name;            // DENOMINACION
  std::string since;           // FECHA_INICIO, as DGI writes it
  std::string until;           // FECHA_FIN; "" when DGI gives none
  std::string exchange_mail;   // MAIL: where it receives CFE and answers from other emisores
  std::string exchange_url;    // URL_WEBSERVICE: its exchange web service
  std::string technical_mail;  // MAIL_CONTACTO_TECNICO

  bool operator==(const Issuer&) const = default;
};

// In the records below every text is one-spaced: runs of white space become
// one space and none is left at either end.

struct Contact {
  std::string type_id;    // TipoCtt_Id
  std::string type_name;  // TipoCtt_Des
  std::string value;      // DomCtt_Val

  bool operator==(const Contact&) const = default;
};

struct Complement {
  std::string id;     // Cmpl_Id
  std::string name;   // Cmpl_Dsc
  std::string value;  // DomCmpl_Vlr

  bool operator==(const Complement&) const = default;
};

// One of the taxpayer's premises.
struct Premises {
  std::string number;             // Local_Sec_Nro
  std::string name;               // Local_Nom_Fnt
  std::string type_id;            // TipoLocal_Id
  std::string type_name;          // TipoLocal_Dsc
  std::string since;              // Local_Fec_Ini, a date
  std::string until;              // Local_Fec_Canc, a date
  std::string address_type_id;    // TipoDom_Id
  std::string address_type_name;  // TipoDom_Des
  std::string occupancy_id;       // CalOcup_id
  std::string occupancy_name;     // Calocup_Des
  std::string territory_id;       // TerCod_Id
  std::string territory_name;     // Tercod_Des
  std::string street_id;          // Calle_id
  std::string street;             // Calle_Nom
  std::string door_number;        // Dom_Pta_Nro
  std::string bis;                // Dom_Bis_Flg
  std::string apartment;          // Dom_Ap_Nro
  std::string city_id;            // Loc_Id
  std::string city;               // Loc_Nom
  std::string department_id;      // Dpto_Id
  std::string department;         // Dpto_Nom
  std::string postal_code;        // Dom_Pst_Cod
  std::string comment;            // Dom_Coment
  std::string error_code;         // Dom_Err_Cod
  std::vector<Contact> contacts;
  std::vector<Complement> complements;

  bool operator==(const Premises&) const = default;
};

struct Activity {
  std::string code;   // GiroCod
  std::string name;   // GiroNom
  std::string since;  // GiroFec_Ini, a date

  bool operator==(const Activity&) const = default;
};

// A record of DGI's RUT registry. When the registry holds nothing for the
// RUC, `code` is the registry's non-zero code and `notice` its text, and
// nothing else but `ruc` is set.
struct Taxpayer {
  std::string ruc;  // the RUC asked for
  int code = 0;
  std::string notice;
  std::string name;              // Denominacion
  std::string trade_name;        // NombreFantasia
  std::string entity_type;       // TipoEntidad
  std::string entity_type_name;  // DescripcionTipoEntidad
  std::string activity_state;    // EstadoActividad
  std::string activity_since;    // FechaInicioActivdad, a date
  std::vector<Premises> premises;
  std::vector<Activity> activities;

  bool operator==(const Taxpayer&) const = default;
};

}  // namespace tesk::dgi
