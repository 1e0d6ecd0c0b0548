// The readers of the gateway's answers, shared by the client and its fuzz
// target: an answer's status and body become the operation's record, an
// APIError or an error that wraps ErrUnanswered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/record.hpp"
#include "internal/dlocal/dlocal.hpp"

namespace tesk::dlocal {

// The most of an answer that is read.
inline constexpr size_t kMaxAnswer = 1 << 20;

// One page of a search.
struct searchPage {
  std::vector<Payment> Data;
  int64_t TotalPages = 0;
};

template <class V, class R>
  requires base::record::RecordOf<R, searchPage>
void Fields(V& v, R& p) {
  using base::record::kOmit;
  v("data", p.Data, kOmit);
  v("totalPages", p.TotalPages, kOmit);
}

// The error of an answer with `status`: none below 400; an APIError from 400
// to 499 (code, message and param from a JSON object body, else left empty);
// "%w: status %d" with ErrUnanswered from 500.
std::optional<base::Error> answerError(int status, std::string_view body);

// Reads a body into the operation's record: a blank body leaves it empty;
// one that is not its JSON is "%w: the answer is not its JSON: %v" with
// ErrUnanswered.
base::Status decodeAnswer(std::string_view body, Payment& out);
base::Status decodeAnswer(std::string_view body, searchPage& out);

}  // namespace tesk::dlocal
