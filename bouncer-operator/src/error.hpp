#pragma once
// The bouncer operator's one failure value: a closed set of variants with a text form, which
// becomes the Ready condition's message when a pass fails.
//
//   Kube           the cluster client's error     "kubernetes error: secrets \"x\" not found (NotFound, 404)"
//   Finalizer      the finalizer operation's error, which may carry a step's Error
//                                                 "finalizer error: apply failed: missing field: metadata.name"
//   Db             a database or pool failure     "database error: <its text>"
//   MissingField   an absent or unusable value    "missing field: metadata.namespace"
//   Serialization  a value that is not JSON        "serialization error: <why>"
//
// Errors are moved, never copied (Finalizer owns its inner error).

#include <memory>
#include <string>
#include <variant>

#include "kube/client/error.hpp"
#include "kube/runtime/finalizer.hpp"

namespace bouncer {

struct Error;
using FinalizerError = kube::runtime::FinalizerError<Error, kube::Error>;

struct Error {
    struct Kube {
        kube::Error error;
    };
    struct Finalizer {
        std::unique_ptr<FinalizerError> error;
    };
    struct Db {
        std::string text;
    };
    struct MissingField {
        std::string text;
    };
    struct Serialization {
        std::string text;
    };
    std::variant<Kube, Finalizer, Db, MissingField, Serialization> value;

    static Error kube(kube::Error e) { return Error{Kube{std::move(e)}}; }
    static Error finalizer(FinalizerError e);
    static Error db(std::string text) { return Error{Db{std::move(text)}}; }
    static Error missing_field(std::string text) { return Error{MissingField{std::move(text)}}; }
    static Error serialization(std::string text) { return Error{Serialization{std::move(text)}}; }

    template <typename V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    template <typename V>
    const V& as() const {
        return std::get<V>(value);
    }

    std::string text() const;
};

}  // namespace bouncer
