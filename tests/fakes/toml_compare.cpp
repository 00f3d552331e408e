/*
 * Walks two toml++ trees in step: containers recurse into their children and leaves compare the
 * values they hold. The node types must match first, so the integer 1 and the float 1.0 differ,
 * and the casts of both nodes in a case then give the same type.
 */
#include "fakes/toml_compare.hpp"

#include <cmath>
#include <cstddef>

namespace tessaly::fakes {

bool same_node(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      const auto& ta = *a.as_table();
      const auto& tb = *b.as_table();
      if (ta.size() != tb.size()) return false;
      // With equal sizes, finding each key of `ta` in `tb` leaves no room for an extra one there,
      // so one direction is enough.
      for (auto&& [k, v] : ta) {
        const toml::node* other = tb.get(k.str());
        if (other == nullptr || !same_node(v, *other)) return false;
      }
      return true;
    }
    case toml::node_type::array: {
      const auto& xa = *a.as_array();
      const auto& xb = *b.as_array();
      if (xa.size() != xb.size()) return false;
      for (std::size_t i = 0; i < xa.size(); ++i) {
        if (!same_node(xa[i], xb[i])) return false;
      }
      return true;
    }
    case toml::node_type::floating_point: {
      double x = a.as_floating_point()->get(), y = b.as_floating_point()->get();
      // NaN never equals itself, hence the explicit case; the sign check tells 0.0 from -0.0,
      // which == does not.
      return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
    }
    case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer: return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
    default: return false;
  }
}

}  // namespace tessaly::fakes
