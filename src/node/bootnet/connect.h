#pragma once
// Dialling peers by multiaddress (Node::connect and friends live in connect.cpp).

#include <chrono>

namespace quorvane::node {

/// Deadline of the circuit-relay fallback of `Node::connect`.
inline constexpr std::chrono::seconds kRelayDialTimeout{15};

}  // namespace quorvane::node
