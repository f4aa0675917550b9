#pragma once
// Which watch events start a reconcile pass.
//
// Every status write carries a fresh lastTransitionTime, so a pass that reacted to its own status
// write would start the next one at once: a hot loop. A change starts a pass only when it touches
// something other than `status`, `metadata.resourceVersion` and `metadata.managedFields`: the
// spec (and with it the generation), finalizers, the deletion mark, labels or annotations.
//
// The decoded records are compared, not the JSON they came from: a reconcile sees only the
// record, so a change in a member the record does not hold could not make its pass do anything
// else. And nothing has to be kept or worked out ahead for an object seen for the first time,
// which is every object of the first list.

#include <concepts>

#include "kube/core/meta.hpp"

namespace kube::runtime {

// Whether `next`, a newer version of the object `prev`, differs from it in anything that should
// start a pass. Records compare with == (a defaulted one will do); a record's `status`, if it has
// one, is not compared.
template <typename K>
    requires std::equality_comparable<K> && requires(K k) { k.metadata; }
bool starts_pass(const K& prev, const K& next) {
    // `prev` as it would be had nothing but those members changed. A copy, but only of a changed
    // object's record: not on the way of a list.
    K same = prev;
    same.metadata.resource_version = next.metadata.resource_version;
    same.metadata.managed_fields = next.metadata.managed_fields;
    if constexpr (requires { same.status = next.status; }) same.status = next.status;
    return !(same == next);
}

}  // namespace kube::runtime
