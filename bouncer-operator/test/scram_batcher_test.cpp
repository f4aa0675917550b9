#include "scram_batcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace {

using bouncer::scram::Made;
using boost::asio::awaitable;

struct Asked {
    std::string password;
    std::vector<unsigned char> salt;
    unsigned iterations = bouncer::scram::ITERATIONS;
    std::optional<Made> made;
    bool on_its_strand = false;
};

awaitable<void> ask(Asked& a, boost::asio::strand<boost::asio::io_context::executor_type> strand) {
    a.made = co_await bouncer::scram::make_verifier(a.password, a.salt, a.iterations);
    a.on_its_strand = strand.running_in_this_thread();
}

std::vector<Asked> passwords(std::size_t n) {
    std::vector<Asked> asked(n);
    for (std::size_t i = 0; i < n; ++i) {
        asked[i].password = std::string(i * 5, static_cast<char>('a' + i % 26));
        asked[i].salt.assign(16, static_cast<unsigned char>(i));
    }
    return asked;
}

void ask_all(boost::asio::io_context& io, std::vector<Asked>& asked) {
    for (auto& a : asked) {
        auto strand = boost::asio::make_strand(io);
        boost::asio::co_spawn(strand, ask(a, strand), boost::asio::detached);
    }
}

// A batch starts as soon as it is full, never waiting out the window; fewer start once the oldest
// has waited it. Either way each pass gets the verifier of its own password and salt, back on its
// own strand, and run() does not return before the last one is back.
TEST(ScramBatcher, BatchesStartFullOrAtTheEndOfTheWindow) {
    const struct {
        const char* name;
        bouncer::scram::Gathering gathering;
        std::size_t passes;
        std::size_t smallest, largest;
    } cases[] = {
        {"full batches, an hour's window", {.full = 7, .window = std::chrono::hours(1)}, 21, 7, 7},
        {"a part batch, a short window", {.full = 16, .window = std::chrono::milliseconds(20)}, 3, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        bouncer::scram::configure_batcher(io, c.gathering);
        auto asked = passwords(c.passes);
        ask_all(io, asked);
        io.run();
        for (std::size_t i = 0; i < asked.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(asked[i].made);
            EXPECT_EQ(asked[i].made->verifier, bouncer::scram::verifier(asked[i].password, asked[i].salt));
            EXPECT_GE(asked[i].made->batch, c.smallest);
            EXPECT_LE(asked[i].made->batch, c.largest);
            EXPECT_TRUE(asked[i].on_its_strand);
        }
    }
}

TEST(ScramBatcher, NonAsciiPasswordsAreLeftToTheCaller) {
    boost::asio::io_context io;
    Asked a;
    a.password = "p\xc3\xa4ss";
    a.salt.assign(16, 1);
    auto strand = boost::asio::make_strand(io);
    boost::asio::co_spawn(strand, ask(a, strand), boost::asio::detached);
    io.run();
    ASSERT_TRUE(a.made);
    EXPECT_FALSE(a.made->verifier);
    EXPECT_EQ(a.made->batch, 0u);
}

// The context goes away while one batch runs and more stretches wait: the worker stops, the
// waiting passes are dropped, nothing is left running or leaked. (The long stretches keep the
// first batch running well past poll().)
TEST(ScramBatcher, DestroyingTheContextDropsWaitingPasses) {
    auto asked = passwords(25);
    for (auto& a : asked) a.iterations = 100'000;
    {
        boost::asio::io_context io;
        ask_all(io, asked);
        io.poll();
    }
    for (const auto& a : asked) EXPECT_FALSE(a.made) << "no pass resumes after its context is gone";
}

}  // namespace
