// DGI's two environments, "testing" and "production", spelled as DGI's
// environment records spell them. Every place that stores or compares a
// ledger's environment accepts these two names and nothing else. Constant
// data; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tesk::dgienv {

inline constexpr std::string_view Testing = "testing";
inline constexpr std::string_view Production = "production";

// The two names in the order "testing", "production".
const std::vector<std::string>& All();

// The order in which the ledger that receives an emisor's exchange is
// sought: "production", then "testing".
const std::vector<std::string>& Receiving();

// Whether `name` is one of the two names (exact, case-sensitive).
bool Valid(std::string_view name);

}  // namespace tesk::dgienv
