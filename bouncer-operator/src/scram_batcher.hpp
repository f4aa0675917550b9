#pragma once
// Verifiers for passes that run at about the same time, stretched together in the vector lanes
// of pbkdf2_sha256_many, on a worker thread so the io thread never stalls for the milliseconds a
// stretch takes.
//
// Flow: make_verifier queues the stretch and suspends the pass. The worker, once free, gathers
// what is queued: it starts as soon as a full batch (16) is there, else when the oldest stretch
// has waited GATHER_WINDOW. It runs the batch and resumes each pass on its own executor with its
// verifier. While one batch runs, the next fills.
//
// Why a window and not just "whatever is queued when the worker is free": a batch of 16 costs
// about what a batch of one does (~4 ms), and passes reach this point at most every few
// milliseconds (the io thread's own work per pass sets the pace), so a worker that never waits
// stays busy with batches of one or two and saves nothing. Waiting a few tens of milliseconds,
// once per pass that makes a verifier, fills the lanes.
//
// Lifetime: one worker per execution context (an Asio service), started with the first stretch.
// Each queued stretch keeps its executor's work count up, so a run() does not return under it.
// When the context is destroyed the worker finishes its batch and stops; stretches still queued
// are dropped with the passes that wait for them. Copies of the passwords are cleansed.

#include <cstddef>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scram.hpp"

namespace bouncer::scram {

inline constexpr std::chrono::milliseconds GATHER_WINDOW{30};
inline constexpr std::size_t MAX_BATCH = 16;

struct Made {
    // Absent when the password is not plain ASCII (see verifier()); nothing was queued then.
    std::optional<std::string> verifier;
    // How many stretches ran in the batch that made it (0 when none ran).
    std::size_t batch = 0;
};

// verifier(password, salt, iterations), stretched on the worker of the current executor's
// execution context. Resumes on the caller's executor.
boost::asio::awaitable<Made> make_verifier(std::string_view password, std::span<const unsigned char> salt,
                                           unsigned iterations = ITERATIONS);

}  // namespace bouncer::scram
