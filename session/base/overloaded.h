// Dispatch on a variant by one handler per alternative, so that the compiler checks the cases:
//   std::visit(Overloaded{[](const wire::Reply& r) {...},
//                         [](const OneOf<wire::Hello, wire::Request> auto&) {...}}, frame);
// A visit fails to compile when some alternative has no handler, so a new frame type must be
// handled, or refused by name, everywhere it can arrive. Never add an unconstrained `auto`
// handler: it would take the new types silently.
#pragma once

#include <concepts>

namespace parlix::session {

template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// A handler parameter for a set of alternatives spelled out: `const OneOf<A, B> auto&`.
template <typename T, typename... Alternatives>
concept OneOf = (std::same_as<T, Alternatives> || ...);

}  // namespace parlix::session
