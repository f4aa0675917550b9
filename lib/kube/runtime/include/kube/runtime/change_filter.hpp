#pragma once
// Which watch events start a reconcile pass.
//
// Every status write carries a fresh lastTransitionTime, so a pass that reacted to its own status
// write would start the next one at once: a hot loop. A change starts a pass only when it touches
// something other than `status`, `metadata.resourceVersion` and `metadata.managedFields`: the
// spec (and with it the generation), finalizers, the deletion mark, labels or annotations.

#include <cstdint>

#include "kube/core/json_doc.hpp"

namespace kube::runtime {

// A digest of everything in the object that should start a pass when it changes. Equal digests
// mean "nothing that matters changed"; the order of an object's members does not matter. Two
// versions of one object are compared (one key, one uid): the members of metadata that name it
// or date its creation are left out, as they cannot differ.
std::uint64_t change_digest(const JsonValue& object);

}  // namespace kube::runtime
