#include "scram_batcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
    std::optional<Made> made;
    bool on_its_strand = false;
};

awaitable<void> ask(Asked& a, boost::asio::strand<boost::asio::io_context::executor_type> strand) {
    a.made = co_await bouncer::scram::make_verifier(a.password, a.salt);
    a.on_its_strand = strand.running_in_this_thread();
}

// Passes that ask at about the same time share batches, each gets the verifier of its own
// password and salt, back on its own strand, and run() does not return before the last one.
TEST(ScramBatcher, PassesAskingTogetherShareBatchesAndResumeWhereTheyWere) {
    boost::asio::io_context io;
    std::vector<Asked> asked(21);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        asked[i].password = std::string(i * 5, static_cast<char>('a' + i));
        asked[i].salt.assign(16, static_cast<unsigned char>(i));
    }
    for (auto& a : asked) {
        auto strand = boost::asio::make_strand(io);
        boost::asio::co_spawn(strand, ask(a, strand), boost::asio::detached);
    }
    io.run();
    std::size_t largest = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(asked[i].made);
        EXPECT_EQ(asked[i].made->verifier, bouncer::scram::verifier(asked[i].password, asked[i].salt));
        EXPECT_GE(asked[i].made->batch, 1u);
        EXPECT_LE(asked[i].made->batch, bouncer::scram::MAX_BATCH);
        EXPECT_TRUE(asked[i].on_its_strand);
        largest = std::max(largest, asked[i].made->batch);
    }
    EXPECT_GT(largest, 1u) << "21 passes that ask within microseconds of each other never shared a batch";
}

TEST(ScramBatcher, NonAsciiPasswordsAreLeftToTheCaller) {
    boost::asio::io_context io;
    Asked a{"p\xc3\xa4ss", std::vector<unsigned char>(16, 1), std::nullopt, false};
    auto strand = boost::asio::make_strand(io);
    boost::asio::co_spawn(strand, ask(a, strand), boost::asio::detached);
    io.run();
    ASSERT_TRUE(a.made);
    EXPECT_FALSE(a.made->verifier);
    EXPECT_EQ(a.made->batch, 0u);
}

// The context goes away while one batch runs and more stretches wait: the worker stops, the
// waiting passes are dropped, nothing is left running or leaked.
TEST(ScramBatcher, DestroyingTheContextDropsWaitingPasses) {
    std::vector<Asked> asked(40);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        asked[i].password = "password" + std::to_string(i);
        asked[i].salt.assign(16, 7);
    }
    {
        boost::asio::io_context io;
        for (auto& a : asked) {
            auto strand = boost::asio::make_strand(io);
            boost::asio::co_spawn(strand, ask(a, strand), boost::asio::detached);
        }
        io.poll();
    }
    for (const auto& a : asked) EXPECT_FALSE(a.made) << "no pass resumes after its context is gone";
}

}  // namespace
