#pragma once
// An optional value kept on the heap: one pointer in the record that holds it, with the
// interface of std::optional. For members that are usually absent in records held by the
// thousand (most of ObjectMeta's: an operator's cache holds one per object): an absent member
// costs 8 bytes instead of the value's 32 to 56, a present one an allocation.
//
// Copies copy the value; a moved-from Boxed is empty.

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kube {

template <typename T>
class Boxed {
    template <typename U>
    static constexpr bool is_value_source =
        !std::same_as<std::remove_cvref_t<U>, Boxed> &&
        !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
        !std::same_as<std::remove_cvref_t<U>, std::optional<T>> && std::constructible_from<T, U>;

public:
    using value_type = T;

    Boxed() noexcept = default;
    Boxed(std::nullopt_t) noexcept {}
    Boxed(const T& v) : p_(std::make_unique<T>(v)) {}
    Boxed(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
    template <typename U = T>
        requires is_value_source<U> && (!std::same_as<std::remove_cvref_t<U>, T>)
    Boxed(U&& v) : p_(std::make_unique<T>(std::forward<U>(v))) {}
    Boxed(const std::optional<T>& v) : p_(v ? std::make_unique<T>(*v) : nullptr) {}
    Boxed(std::optional<T>&& v) : p_(v ? std::make_unique<T>(std::move(*v)) : nullptr) {}
    Boxed(const Boxed& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;

    Boxed& operator=(const Boxed& other) {
        if (this == &other) return *this;
        if (!other.p_) {
            p_.reset();
        } else if (p_) {
            *p_ = *other.p_;
        } else {
            p_ = std::make_unique<T>(*other.p_);
        }
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    Boxed& operator=(std::nullopt_t) noexcept {
        p_.reset();
        return *this;
    }
    template <typename U = T>
        requires is_value_source<U> && std::assignable_from<T&, U>
    Boxed& operator=(U&& v) {
        if (p_) {
            *p_ = std::forward<U>(v);
        } else {
            p_ = std::make_unique<T>(std::forward<U>(v));
        }
        return *this;
    }
    Boxed& operator=(const std::optional<T>& v) { return *this = Boxed(v); }
    Boxed& operator=(std::optional<T>&& v) { return *this = Boxed(std::move(v)); }

    bool has_value() const noexcept { return p_ != nullptr; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    T& operator*() & noexcept { return *p_; }
    const T& operator*() const& noexcept { return *p_; }
    T&& operator*() && noexcept { return std::move(*p_); }
    T* operator->() noexcept { return p_.get(); }
    const T* operator->() const noexcept { return p_.get(); }

    T& value() & {
        if (!p_) throw std::bad_optional_access();
        return *p_;
    }
    const T& value() const& {
        if (!p_) throw std::bad_optional_access();
        return *p_;
    }
    template <typename U>
    T value_or(U&& fallback) const& {
        return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
    }

    template <typename... Args>
    T& emplace(Args&&... args) {
        p_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *p_;
    }
    void reset() noexcept { p_.reset(); }

    // The value as a std::optional (a copy), for code that takes one.
    std::optional<T> as_optional() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }

    friend bool operator==(const Boxed& a, const Boxed& b) {
        if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
        return *a.p_ == *b.p_;
    }
    friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a.p_; }
    friend bool operator==(const Boxed& a, const std::optional<T>& b) {
        if (!a.p_ || !b) return !a.p_ && !b;
        return *a.p_ == *b;
    }
    friend bool operator==(const Boxed& a, const T& b) { return a.p_ && *a.p_ == b; }

private:
    std::unique_ptr<T> p_;
};

}  // namespace kube
