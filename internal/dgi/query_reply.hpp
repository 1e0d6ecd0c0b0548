// DGI's coded reply (Respuestas) to a state query, other than "still
// processing", as the error of Client::QueryEnvelope carries it.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace tesk::dgi {

// The code and description DGI wrote, trimmed. Find it with
// base::As<QueryReply>(err).
struct QueryReply : base::ErrorDetail {
  std::string code;
  std::string description;

  // Whether asking again cannot change the reply: DGI refuses the token or
  // the reception number it was asked with (a malformed token, a number that
  // is not positive, a token of another reception number or another RUC).
  bool Refusal() const;
};

}  // namespace tesk::dgi
