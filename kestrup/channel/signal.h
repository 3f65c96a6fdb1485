// Done signals are std::stop_source / std::stop_token pairs: the owner requests stop once, and
// every holder of a token can test it, wait for it or hang a callback on it.
#pragma once

#include <chrono>
#include <initializer_list>
#include <stop_token>

namespace kestrup::channel {

// Waits until one of `tokens` is stopped or `deadline` passes. Returns the index of a stopped
// token, or -1 at the deadline. Tokens without a stop state never fire.
int WaitAny(
    std::initializer_list<std::stop_token> tokens,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace kestrup::channel
