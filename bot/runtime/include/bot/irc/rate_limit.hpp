#pragma once
// A token bucket for outgoing lines: `burst` lines may go at once, then one per `interval`.
// Time is passed in, so the arithmetic is tested without clocks. An `interval` of zero means
// no limit.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace bot::irc {

struct RateLimit {
    std::size_t burst = 5;
    std::chrono::milliseconds interval{2000};
};

class TokenBucket {
public:
    using clock = std::chrono::steady_clock;

    TokenBucket(RateLimit limit, clock::time_point now)
        : limit_(limit), tokens_(static_cast<double>(std::max<std::size_t>(limit.burst, 1))), at_(now) {}

    // Takes a token when one is there and answers zero; otherwise answers how long until one
    // is, and takes nothing.
    clock::duration take(clock::time_point now) {
        if (limit_.interval.count() <= 0) return clock::duration::zero();
        refill(now);
        if (tokens_ >= 1.0) {
            tokens_ -= 1.0;
            return clock::duration::zero();
        }
        auto missing = (1.0 - tokens_) * static_cast<double>(std::chrono::duration_cast<clock::duration>(limit_.interval).count());
        return clock::duration(static_cast<clock::rep>(missing) + 1);
    }

private:
    void refill(clock::time_point now) {
        if (now <= at_) return;
        auto interval = std::chrono::duration_cast<clock::duration>(limit_.interval).count();
        tokens_ = std::min(static_cast<double>(std::max<std::size_t>(limit_.burst, 1)),
                           tokens_ + static_cast<double>((now - at_).count()) / static_cast<double>(interval));
        at_ = now;
    }

    RateLimit limit_;
    double tokens_;
    clock::time_point at_;
};

}  // namespace bot::irc
