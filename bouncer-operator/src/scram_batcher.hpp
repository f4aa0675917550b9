#pragma once
// Verifiers for passes that run at about the same time, stretched together in the vector lanes
// of pbkdf2_sha256_many, on a worker thread so the io thread never stalls for the milliseconds a
// stretch takes.
//
// Flow: make_verifier queues the stretch and suspends the pass. The worker, once free, gathers
// what is queued: it starts as soon as a full batch is there, else when the oldest stretch has
// waited the gathering window. It runs the batch and resumes each pass on its own executor with
// its verifier. While one batch runs, the next fills.
//
// Why a window and not only "whatever is queued when the worker is free": a batch of 16 costs
// about what a batch of one does (~4 ms), and passes do not reach this point together on their
// own. PostgreSQL makes tenant databases one after another (about 25 a second on a development
// machine), which spaces the passes that ask out by tens of milliseconds, so a worker that never
// waits runs batches of one to three and saves little. Waiting up to 100 ms, once in the life of
// a tenant role (or after a restart), lets the passes in flight meet. A full batch is as many as
// can ask at once: a pass asks while it holds an admin connection, so no more than the pool's
// size (configure_batcher); waiting past that would only idle the pool.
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
#include <boost/asio/execution_context.hpp>

#include "scram.hpp"

namespace bouncer::scram {

inline constexpr std::size_t MAX_BATCH = 16;

struct Gathering {
    // A batch starts once this many are queued, and takes no more (1 to MAX_BATCH)...
    std::size_t full = MAX_BATCH;
    // ...or once the oldest queued stretch has waited this long.
    std::chrono::milliseconds window{100};
};

// Sets how the worker of `context` gathers batches (before or while it runs).
void configure_batcher(boost::asio::execution_context& context, Gathering gathering);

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
