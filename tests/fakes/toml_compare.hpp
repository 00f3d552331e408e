#pragma once

#include <toml++/toml.h>

namespace tessaly::fakes {

// Trees equal value for value (NaN equals NaN; inline-ness is not compared).
bool same_node(const toml::node& a, const toml::node& b);

}  // namespace tessaly::fakes
