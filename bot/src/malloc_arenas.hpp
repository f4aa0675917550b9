#pragma once
// glibc gives a thread that meets another in the allocator an arena of its own, up to eight per
// CPU. The long-lived small objects of the live streams (a few hundred bytes each, made while the
// handshake's larger temporaries come and go) then spread over as many heaps, each keeping free
// space of its own: with 1000 streams on 5 io threads that measured 1.8 to 2.9 KiB of RSS per
// stream, against 1.6 to 1.8 KiB with two arenas, at the same fan-out rate.

namespace bot {

// At most `arenas` malloc arenas, unless MALLOC_ARENA_MAX or GLIBC_TUNABLES says otherwise. Call
// before the io threads start.
void limit_malloc_arenas(int arenas = 2);

}  // namespace bot
