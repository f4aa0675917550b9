#pragma once
// Request bodies read into trees.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kube_local {

// The tree of a JSON text, or why it is not JSON: the values and the refusals of
// kube::parse_tree (a repeated member keeps its last value; integers that fit 64 bits stay
// integers, non-negative ones unsigned). Every value is built where it will stay: a tree built
// whole and moved into its parent costs a construction, a move and a destruction per node.
std::expected<nlohmann::json, std::string> read_tree(std::string_view text);

}  // namespace kube_local
