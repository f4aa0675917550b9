#pragma once
// The network operator's failures: a closed set with a text form, which becomes the status
// message of a failed pass and the error policy's warning.
//
//   Kube          a request to the cluster failed; carries the client's error unchanged
//   MissingField  a value is absent or cannot be used: "metadata.namespace", "metadata.name", or a
//                 credential that cannot reach Ergo intact (the text names Secret and key only)
//   Serialization converting a value to JSON failed
//
// Texts never hold a secret value.

#include <string>
#include <variant>

#include "kube/client/error.hpp"

namespace network_operator {

// The cluster client's error: the API's Status (code, reason, message) or a transport failure.
using KubeError = kube::Error;

class Error {
public:
    enum class Kind { Kube, MissingField, Serialization };

    static Error kube(KubeError error) { return Error(Kind::Kube, std::move(error)); }
    static Error missing_field(std::string what) { return Error(Kind::MissingField, std::move(what)); }
    static Error serialization(std::string what) { return Error(Kind::Serialization, std::move(what)); }

    Kind kind() const { return kind_; }
    // The client's error of a Kube failure; null for the other kinds.
    const KubeError* kube_error() const { return std::get_if<KubeError>(&value_); }

    // "kubernetes request failed: <client error>", "missing or unusable value: <what>",
    // "serialization failed: <what>".
    std::string text() const;

private:
    Error(Kind kind, std::variant<KubeError, std::string> value) : kind_(kind), value_(std::move(value)) {}
    Kind kind_;
    std::variant<KubeError, std::string> value_;
};

}  // namespace network_operator
