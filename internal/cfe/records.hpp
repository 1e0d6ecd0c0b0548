// The plain records that carry a CFE before it is built: the sale or other
// document to issue with its lines, receiver and references, the emisor's
// profile with its CAEs, the options of a build and what a build returns.
// Records are values: an operation that amends one works on its own copy.
// Their JSON form is in json.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/decimal.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/types.hpp"

namespace tesk::cfe {

// A second language of the printed CFE ("en"); empty for Spanish only.
using Language = std::string;

// The receptor of a CFE.
struct Receiver {
  std::string doc_type;  // a word of docTypeCodes
  std::string country;   // two capitals or 99; empty is UY for a Uruguayan document
  std::string document;
  std::string name;
  std::string address;
  std::string city;
  std::string department;
  std::string country_name;

  bool operator==(const Receiver&) const = default;
};

// A retention or perception of an e-Resguardo line.
struct Retention {
  std::string code;  // DGI's code of the retention or perception
  base::Decimal rate;  // percent
  base::Decimal base_amount;  // JSON "base": the amount subject to it
  std::string info;
  base::Decimal amount;  // the amount retained or perceived

  bool operator==(const Retention&) const = default;
};

// One line of a CFE.
struct Item {
  std::string name;
  std::string description;
  std::string ncm;  // customs nomenclature code of an export line
  base::Decimal quantity;
  std::string unit;
  base::Decimal unit_price;
  std::string vat;  // a word of vatIndicators, or empty where the type admits none
  base::Decimal discount;
  std::vector<Retention> retentions;

  bool operator==(const Item&) const = default;
};

// A reference of a CFE to another one, or a global reference with a reason.
struct Reference {
  Type type;
  std::string series;
  int64_t number = 0;
  std::string date;
  std::optional<base::Decimal> amount;  // absent is distinct from zero
  std::string currency;
  base::Decimal exchange_rate;
  std::string reason;
  bool global = false;

  bool operator==(const Reference&) const = default;
};

// Terms of an export document.
struct ExportTerms {
  std::string clause;
  std::string mode;       // a word of saleModeCodes
  std::string transport;  // a word of transportCodes

  bool operator==(const ExportTerms&) const = default;
};

// The owner of goods an e-Remito moves that are not the emisor's.
struct Owner {
  std::string doc_type;
  std::string country;
  std::string document;
  std::string name;

  bool operator==(const Owner&) const = default;
};

// The shipment of an e-Remito.
struct Shipment {
  std::string kind;  // a word of shipmentCodes
  std::optional<Owner> owner;

  bool operator==(const Shipment&) const = default;
};

// The principal on whose behalf the emisor sells (or buys foreign currency).
struct Principal {
  std::string doc_type;
  std::string country;
  std::string document;
  std::string name;
  bool no_vat_certificate = false;  // not up to date with VAT

  bool operator==(const Principal&) const = default;
};

// How (part of) the amount was paid.
struct PaymentMethod {
  int64_t code = 0;  // DGI's code of the method, 1 to 999
  std::string gloss;
  base::Decimal amount;

  bool operator==(const PaymentMethod&) const = default;
};

// A CFE to issue: the sale's JSON. The series and number are set by whoever
// numbers it (the ledger), never by the seller.
struct Document {
  Type type;
  std::string series;
  int64_t number = 0;
  std::string issue_date;  // AAAA-MM-DD
  std::string internal_id;
  std::string payment;  // a word of paymentCodes
  std::string due_date;
  bool prices_include_vat = false;
  std::string currency;  // empty means UYU
  base::Decimal exchange_rate;
  std::optional<Receiver> receiver;
  std::optional<ExportTerms> export_terms;  // JSON "export"
  std::optional<Shipment> shipment;
  std::optional<Principal> principal;
  bool foreign_currency_resale = false;
  bool collection = false;
  std::vector<Item> items;
  std::vector<Reference> references;
  std::vector<PaymentMethod> payment_methods;
  std::string mail_to;
  std::string adenda;
  Language language;

  bool operator==(const Document&) const = default;
};

// A numbering range that DGI authorised.
struct CAE {
  std::string id;  // 11 digits
  Type type;
  std::string series;
  int64_t from = 0;  // inclusive
  int64_t to = 0;    // inclusive
  std::string expires;  // the last issue date it may number

  bool operator==(const CAE&) const = default;
};

// Settings of the month's mail.
struct MonthlyMail {
  std::vector<std::string> to;
  std::string detail;  // "summary", "spreadsheet" or "pdfs"
  bool include_collections = false;
  bool include_purchases = false;

  // The detail level, "spreadsheet" when none is set.
  std::string Level() const { return detail.empty() ? "spreadsheet" : detail; }
  bool operator==(const MonthlyMail&) const = default;
};

// What the printed CFE and the mails show of the emisor.
struct Appearance {
  std::string address;
  std::string phone;
  std::string email;
  std::string website;
  std::string adenda;  // added after every sale's adenda
  bool vat_up_to_date = false;

  bool operator==(const Appearance&) const = default;
};

// The emisor's profile.
struct Issuer {
  std::string ruc;
  std::string name;
  std::string trade_name;
  int64_t branch_code = 0;
  std::string address;
  std::string city;
  std::string department;
  std::vector<CAE> caes;
  std::string reports_since;
  std::vector<std::string> alert_emails;
  std::vector<std::string> testing_mail_to;
  std::string mail_from;
  std::string mail_reply_to;
  std::string exchange_mail;
  MonthlyMail monthly_mail;
  std::string regime_entry;  // a date or "Res. 123/2026"
  std::string verification_url;
  Appearance appearance;

  bool operator==(const Issuer&) const = default;
};

// The options of a build.
struct Options {
  base::Time signed_at;  // the signing instant the CFE states; required
  // One UI in pesos at the close of the year before the issue date; zero
  // means the built-in table.
  base::Decimal ui_value;
};

// The totals of a built CFE (the ledger stores them as JSON).
struct Totals {
  std::string currency;  // "UYU" for pesos
  base::Decimal exchange_rate;
  base::Decimal exempt;
  base::Decimal export_amount;  // JSON "export"
  base::Decimal net_minimum;
  base::Decimal net_basic;
  base::Decimal vat_minimum;
  base::Decimal vat_basic;
  base::Decimal total;
  base::Decimal non_billable;
  base::Decimal retained;
  base::Decimal fiscal_credit;
  base::Decimal payable;
  int64_t lines = 0;
  bool collection = false;

  bool InPesos() const { return currency.empty() || currency == "UYU"; }
  // Exempt + export + the two rates' nets (defined in totals.cpp).
  base::Decimal Net() const;
  // The same totals in pesos: each amount × rate rounded to cents on its own
  // (so the parts need not add up to the total); lines and collection kept.
  Totals Converted(const base::Decimal& rate) const;
  bool operator==(const Totals&) const = default;
};

// What a successful build returns.
struct Result {
  std::string xml;  // the unsigned CFE document
  Totals totals;
  // An e-Ticket whose net amount in pesos exceeds the UI threshold.
  bool over_ui_threshold = false;
};

// One issued CFE as the daily report sums it; filled by the ledger.
struct Summary {
  Type type;
  std::string series;
  int64_t number = 0;
  std::string issue_date;
  std::string signed_on;  // the day it was signed, AAAA-MM-DD
  int64_t branch_code = 0;
  Totals totals;
  bool over_ui_threshold = false;
};

}  // namespace tesk::cfe
