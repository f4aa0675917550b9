/*
 * Keeps the claims of verified tokens so that they can be looked up by the token's text. An entry
 * counts only while its key generation is the one asked for and its expiry plus leeway has not
 * passed. find skips dead entries without removing them; an insert into a full cache clears them
 * out. Lookups share the mutex and changes take it alone.
 */
#include "oidc/token_cache.hpp"

#include <mutex>

namespace oidc {

namespace {

double seconds_since_epoch(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

bool TokenCache::live(const Entry& entry, std::uint64_t generation, std::chrono::system_clock::time_point now) const {
    return entry.generation == generation &&
           seconds_since_epoch(now) <= entry.exp + static_cast<double>(options_.leeway.count());
}

std::optional<common::auth::UserClaims> TokenCache::find(std::string_view token, std::uint64_t generation,
                                                         std::chrono::system_clock::time_point now) const {
    std::shared_lock lock(mutex_);
    const auto it = entries_.find(token);
    if (it == entries_.end() || !live(it->second, generation, now)) return std::nullopt;
    return it->second.claims;
}

void TokenCache::insert(std::string_view token, std::uint64_t generation, common::auth::UserClaims claims,
                        double exp) {
    // With max_entries 0 the cache is off; without this return the eviction below would erase from
    // an empty container.
    if (token.size() > options_.max_token_size || options_.max_entries == 0) return;
    const auto now = std::chrono::system_clock::now();
    std::unique_lock lock(mutex_);
    if (generation < newest_generation_) return;  // verified with keys that are gone already
    newest_generation_ = generation;
    if (auto it = entries_.find(token); it != entries_.end()) {
        it->second = Entry{std::move(claims), exp, generation};
        return;
    }
    if (entries_.size() >= options_.max_entries) {
        std::erase_if(entries_, [&](const auto& entry) { return !live(entry.second, generation, now); });
        // Still full of live entries: drops whichever comes first in iteration, without regard to
        // age or use.
        if (entries_.size() >= options_.max_entries) entries_.erase(entries_.begin());
    }
    entries_.emplace(std::string(token), Entry{std::move(claims), exp, generation});
}

void TokenCache::clear() {
    std::unique_lock lock(mutex_);
    // newest_generation_ is kept, so late results from older keys stay refused after a clear.
    entries_.clear();
}

std::size_t TokenCache::size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

}  // namespace oidc
