// Package monthly's test support (library tesk_monthly_testing), for its
// tests and benchmarks: CFE documents with just the elements a summary
// reads, issued CFE as the ledger lists them, whole months of many CFE, and
// the independent readers of an archive (python3's zipfile, unzip -t).
// Never linked into a program.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/monthly/summary.hpp"

namespace tesk::monthly::testing {

// The elements of a received CFE document that a summary reads, as text. An
// empty text leaves its element out.
struct CFEFields {
  std::string type = "111";
  std::string series = "A";
  std::string number = "1";
  std::string issue_date = "2025-03-10";
  std::string collection;  // IndCobPropia
  std::string emisor_ruc = "219999990016";
  std::string emisor_name = "Proveedor S.A.";
  bool receptor = true;
  std::string receptor_document = "210000000010";
  std::string receptor_ext;
  std::string receptor_name = "Cliente S.A.";
  // Totales, in order: TpoMoneda, TpoCambio, MntNetoIVATasaBasica, … as
  // (element, text).
  std::vector<std::pair<std::string, std::string>> totals = {
      {"TpoMoneda", "UYU"}, {"MntNetoIVATasaBasica", "1000"}, {"MntIVATasaBasica", "220"},
      {"MntTotal", "1220"}, {"MntPagar", "1220"}};
};

// The CFE document of `f` (unsigned: nothing the summary reads needs the
// signature).
std::string CFEXML(const CFEFields& f);

// An issued CFE in pesos: net at the basic rate `net`, VAT 22 % of it, to a
// receptor named "Cliente S.A." with RUC 210000000010, accepted ("AE").
Issued IssuedCFE(cfe::Type type, std::string series, int64_t number, std::string issue_date,
                 const char* net = "1000");

// A month (2025-03) of `n` issued CFE of mixed types, currencies, verdicts
// and receptors, and of `m` received ones from 50 emisores.
std::vector<Issued> ManyIssued(int n);
std::vector<Received> ManyReceived(int m);

// Reads a ZIP archive with python3's zipfile, an independent reader: a JSON
// object with "bad" (the first entry whose CRC fails, or null) and
// "entries", each with "name", "flags", "method", "size", "content" (as
// UTF-8 text), "xml" (whether it parses as XML) and, for a worksheet,
// "cells": [reference, style, type, value] with the value of <v> or of an
// inline string's <t>.
base::Result<base::json::Value> ReadZip(std::string_view zip);

// The exit status (-1 when it could not run) and output of `unzip -t` on
// the archive.
struct UnzipResult {
  int exit_status = 0;
  std::string output;
};
UnzipResult UnzipTest(std::string_view zip);

}  // namespace tesk::monthly::testing
