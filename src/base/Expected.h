#pragma once

// The one way a parse or a check says why it failed: a value or the reason,
// never an exception (exceptions stay for calls that the state forbids).
// Shaped like C++23's std::expected, so that it can give way to it once the
// project moves there: has_value(), operator bool, value(), operator* and
// operator->, error(), value_or(), and Unexpected (std::unexpected) to
// return a failure. The reason is UTF-8 text unless a caller needs more
// than words (E).

#include <cassert>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pump {

// A failure on its way into an Expected: `return fail("why");`.
template <typename E>
class Unexpected
{
public:
    template <typename G = E>
    requires std::is_constructible_v<E, G&&>
    constexpr explicit Unexpected(G&& error) : m_error(std::forward<G>(error)) {}

    constexpr E& error() & { return m_error; }
    constexpr const E& error() const& { return m_error; }
    constexpr E&& error() && { return std::move(m_error); }

private:
    E m_error;
};

template <typename E>
Unexpected(E) -> Unexpected<E>;

// `return fail("text " + detail);`; a string literal becomes a std::string
// here rather than a pointer that could outlive its buffer.
template <typename E>
constexpr auto fail(E&& error)
{
    using Error = std::decay_t<E>;
    if constexpr (std::is_same_v<Error, const char*> || std::is_same_v<Error, char*>)
        return Unexpected<std::string>(std::string(error));
    else
        return Unexpected<Error>(std::forward<E>(error));
}

// value() on a failure: a bug in the caller, who should have looked.
class BadExpectedAccess : public std::exception
{
public:
    const char* what() const noexcept override { return "value() of an Expected that holds an error"; }
};

template <typename T, typename E = std::string>
class Expected
{
public:
    using value_type = T;
    using error_type = E;

    constexpr Expected() requires std::is_default_constructible_v<T> : m_state(std::in_place_index<0>) {}

    template <typename U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_index_t<0>> &&
             std::is_constructible_v<T, U&&>) constexpr Expected(U&& value)
        : m_state(std::in_place_index<0>, std::forward<U>(value))
    {}

    template <typename G>
    requires std::is_constructible_v<E, const G&>
    constexpr Expected(const Unexpected<G>& failure) : m_state(std::in_place_index<1>, failure.error()) {}

    template <typename G>
    requires std::is_constructible_v<E, G&&>
    constexpr Expected(Unexpected<G>&& failure) : m_state(std::in_place_index<1>, std::move(failure).error()) {}

    template <typename... Args>
    constexpr explicit Expected(std::in_place_t, Args&&... args)
        : m_state(std::in_place_index<0>, std::forward<Args>(args)...)
    {}

    constexpr bool has_value() const noexcept { return m_state.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr T& value() &
    {
        check();
        return std::get<0>(m_state);
    }
    constexpr const T& value() const&
    {
        check();
        return std::get<0>(m_state);
    }
    constexpr T&& value() &&
    {
        check();
        return std::get<0>(std::move(m_state));
    }

    constexpr T& operator*() & { return *std::get_if<0>(&m_state); }
    constexpr const T& operator*() const& { return *std::get_if<0>(&m_state); }
    constexpr T&& operator*() && { return std::move(*std::get_if<0>(&m_state)); }
    constexpr T* operator->() { return std::get_if<0>(&m_state); }
    constexpr const T* operator->() const { return std::get_if<0>(&m_state); }

    // Only on a failure.
    constexpr E& error() &
    {
        assert(!has_value());
        return *std::get_if<1>(&m_state);
    }
    constexpr const E& error() const&
    {
        assert(!has_value());
        return *std::get_if<1>(&m_state);
    }
    constexpr E&& error() &&
    {
        assert(!has_value());
        return std::move(*std::get_if<1>(&m_state));
    }

    template <typename U>
    constexpr T value_or(U&& fallback) const&
    {
        return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
    }
    template <typename U>
    constexpr T value_or(U&& fallback) &&
    {
        return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    constexpr void check() const
    {
        if (!has_value())
            throw BadExpectedAccess();
    }

    // By index: T and E may be the same type (a text or the reason why not).
    std::variant<T, E> m_state;
};

// A check with nothing to give but its verdict.
template <typename E>
class Expected<void, E>
{
public:
    using value_type = void;
    using error_type = E;

    constexpr Expected() = default;

    template <typename G>
    requires std::is_constructible_v<E, const G&>
    constexpr Expected(const Unexpected<G>& failure) : m_error(std::in_place_index<1>, failure.error()) {}

    template <typename G>
    requires std::is_constructible_v<E, G&&>
    constexpr Expected(Unexpected<G>&& failure) : m_error(std::in_place_index<1>, std::move(failure).error()) {}

    constexpr bool has_value() const noexcept { return m_error.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr void value() const
    {
        if (!has_value())
            throw BadExpectedAccess();
    }
    constexpr void operator*() const noexcept {}

    constexpr E& error() &
    {
        assert(!has_value());
        return *std::get_if<1>(&m_error);
    }
    constexpr const E& error() const&
    {
        assert(!has_value());
        return *std::get_if<1>(&m_error);
    }
    constexpr E&& error() &&
    {
        assert(!has_value());
        return std::move(*std::get_if<1>(&m_error));
    }

private:
    // std::monostate for success; E need not be default-constructible.
    std::variant<std::monostate, E> m_error;
};

// Sets `field` from what a reader made of a value, or passes its reason
// on: `return assign(number(node), settings.rate);`.
template <typename T, typename E, typename Field>
constexpr Expected<void, E> assign(Expected<T, E> read, Field& field)
{
    if (!read)
        return Unexpected<E>(std::move(read).error());
    field = std::move(*read);
    return {};
}

} // namespace pump
