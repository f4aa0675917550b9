#pragma once
// The finalizer road: keeps an object under a finalizer while it lives, and runs its cleanup
// before the finalizer is released on deletion.
//
//   1. not being deleted, finalizer absent: add it (one JSON patch) and end the pass without
//      running the step; the change brings the next pass;
//   2. not being deleted, finalizer present: run the step with an apply event;
//   3. being deleted, finalizer present: run the step with a cleanup event; when it succeeds,
//      remove the finalizer by a patch that addresses its entry by position, and return the
//      step's action; when it fails, the finalizer stays;
//   4. being deleted, finalizer absent: nothing to do.
//
// The patches never replace a list that another writer changed meanwhile: adding tests the list
// as this object shows it (`null` when absent), removing tests the entry at its position. A
// failed test is an error of this pass (the next pass sees the newer object).
//
// The operation is written against a patch function, so any handle can serve:
//   [&](std::string name, nlohmann::json patch) -> awaitable<std::expected<void, ClientError>>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kube/core/meta.hpp"
#include "kube/core/patch.hpp"
#include "kube/runtime/action.hpp"

namespace kube::runtime {

template <typename K>
struct FinalizerEvent {
    enum class Kind { apply, cleanup };
    Kind kind;
    std::shared_ptr<const K> object;
};

enum class FinalizerErrorKind {
    apply_failed,       // the step failed on an apply event (carries its error)
    cleanup_failed,     // the step failed on a cleanup event (carries its error)
    add_failed,         // adding the finalizer failed (carries the client's error)
    remove_failed,      // removing it failed (carries the client's error)
    unnamed_object,     // the object has no name
    invalid_finalizer,  // the finalizer name cannot be addressed (empty)
};

template <typename E, typename ClientError>
struct FinalizerError {
    FinalizerErrorKind kind;
    std::optional<E> step_error{};
    std::optional<ClientError> client_error{};

    // `step_text` and `client_text` render the carried errors.
    template <typename StepText, typename ClientText>
    std::string text(StepText step_text, ClientText client_text) const {
        switch (kind) {
            case FinalizerErrorKind::apply_failed: return "apply failed: " + step_text(*step_error);
            case FinalizerErrorKind::cleanup_failed: return "cleanup failed: " + step_text(*step_error);
            case FinalizerErrorKind::add_failed: return "failed to add finalizer: " + client_text(*client_error);
            case FinalizerErrorKind::remove_failed: return "failed to remove finalizer: " + client_text(*client_error);
            case FinalizerErrorKind::unnamed_object: return "object has no name";
            case FinalizerErrorKind::invalid_finalizer: return "finalizer cannot be addressed";
        }
        return "finalizer error";
    }
};

// The index of `name` in the object's finalizer list, if present.
inline std::optional<std::size_t> finalizer_index(const ObjectMeta& meta, std::string_view name) {
    if (!meta.finalizers) return std::nullopt;
    for (std::size_t i = 0; i < meta.finalizers->size(); ++i)
        if ((*meta.finalizers)[i] == name) return i;
    return std::nullopt;
}

template <typename E, typename ClientError, typename K, typename PatchFn, typename Step>
boost::asio::awaitable<std::expected<Action, FinalizerError<E, ClientError>>> finalizer(
    PatchFn patch, std::string finalizer_name, std::shared_ptr<const K> object, Step step) {
    using Error = FinalizerError<E, ClientError>;
    const ObjectMeta& meta = object->metadata;
    if (!meta.name) co_return std::unexpected(Error{FinalizerErrorKind::unnamed_object});
    if (finalizer_name.empty()) co_return std::unexpected(Error{FinalizerErrorKind::invalid_finalizer});
    const auto index = finalizer_index(meta, finalizer_name);

    if (!is_being_deleted(meta)) {
        if (!index) {
            nlohmann::json add = finalizer_add_patch(meta.finalizers, finalizer_name);
            auto added = co_await patch(*meta.name, std::move(add));
            if (!added)
                co_return std::unexpected(Error{FinalizerErrorKind::add_failed, std::nullopt, std::move(added.error())});
            co_return Action::await_change();
        }
        // Named, not a braced temporary in the co_await: g++ 12 destroys such temporaries twice.
        FinalizerEvent<K> event{FinalizerEvent<K>::Kind::apply, object};
        auto r = co_await step(std::move(event));
        if (!r) co_return std::unexpected(Error{FinalizerErrorKind::apply_failed, std::move(r.error())});
        co_return *r;
    }

    if (!index) co_return Action::await_change();
    FinalizerEvent<K> event{FinalizerEvent<K>::Kind::cleanup, object};
    auto r = co_await step(std::move(event));
    if (!r) co_return std::unexpected(Error{FinalizerErrorKind::cleanup_failed, std::move(r.error())});
    nlohmann::json remove = finalizer_remove_patch(*index, finalizer_name);
    auto removed = co_await patch(*meta.name, std::move(remove));
    if (!removed)
        co_return std::unexpected(Error{FinalizerErrorKind::remove_failed, std::nullopt, std::move(removed.error())});
    co_return *r;
}

}  // namespace kube::runtime
