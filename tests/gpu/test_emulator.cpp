// The block emulator: warp collectives against their definitions, a kernel
// with barriers and votes against a serial oracle, and the faults it must
// expose (a missing barrier, a deadlock, a collective over exited lanes).
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "gpu/support/device.hpp"
#include "gpu/support/emulator.hpp"

namespace emu = zelk::detail::emu;
using zelk::detail::full_warp;

namespace {

// An empty type used only as the second template argument of th.shared.
struct Partial {};

// Per block: the sum of its values (shared-memory tree, then a warp
// reduction by shuffles) and the number of negative values (ballots).
template <bool WithBarrier>
void block_sums(emu::Thread& th, const int* in, long long* sums, int* negatives) {
    int t = th.thread_index();
    int v = in[th.block_index() * th.block_size() + t];
    // 256 slots cover the largest block the tests use.
    auto& s = th.shared<long long[256], Partial>();
    s[t] = v;
    th.sync_block();
    // Halving stops at 32: a block of 256 folds at 128, 64 and 32, and a block of 64 only at 32.
    // Without the barrier, a thread can read s[t + half] before another thread has written it.
    for (int half = th.block_size() / 2; half >= 32; half /= 2) {
        if (t < half) s[t] += s[t + half];
        if constexpr (WithBarrier) th.sync_block();
    }
    // Lanes 0 to 31 fold the last 32 partials with shuffles at 16, 8, 4, 2 and 1, leaving the
    // block total in lane 0.
    if (t < 32) {
        long long x = s[t];
        for (int d = 16; d > 0; d /= 2) x += th.shfl_down(full_warp, x, d);
        if (t == 0) sums[th.block_index()] = x;
    }
    // Lane 0 of each warp adds its warp's negative count, so there is one atomic per warp.
    unsigned neg = th.ballot(full_warp, v < 0);
    if (th.lane() == 0) zelk::detail::atomic_add(negatives, zelk::detail::popc(neg));
}

std::vector<int> values(int n) {
    std::vector<int> v(static_cast<std::size_t>(n));
    // Values lie in [-100, 100]. For i = 1: 7919 % 201 = 80, and 80 - 100 = -20.
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = (i * 7919) % 201 - 100;
    return v;
}

template <bool WithBarrier>
bool sums_right(int grid, int block) {
    std::vector<int> in = values(grid * block);
    // Sums start at -1 so that a block that never writes its sum fails the check.
    std::vector<long long> sums(static_cast<std::size_t>(grid), -1);
    int negatives = 0;
    emu::run({grid, block, 0}, [&](emu::Thread& th) {
        block_sums<WithBarrier>(th, in.data(), sums.data(), &negatives);
    });
    bool ok = negatives == std::count_if(in.begin(), in.end(), [](int x) { return x < 0; });
    for (int b = 0; b < grid; ++b)
        ok = ok && sums[static_cast<std::size_t>(b)] ==
                       std::accumulate(in.begin() + b * block, in.begin() + (b + 1) * block, 0LL);
    return ok;
}

} // namespace

TEST(Emulator, BlockReductionWithBarriersAndVotesMatchesSerialSums) {
    // The same result is required under each of five emulator seeds.
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
        emu::set_seed(seed);
        EXPECT_TRUE(sums_right<true>(3, 256)) << "seed " << seed;
        EXPECT_TRUE(sums_right<true>(2, 64)) << "seed " << seed;
    }
}

TEST(Emulator, ARemovedBarrierGivesWrongSums) {
    int wrong = 0;
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
        emu::set_seed(seed);
        wrong += sums_right<false>(3, 256) ? 0 : 1;
    }
    // At least one of the five seeds must expose the missing barrier with a wrong result.
    EXPECT_GT(wrong, 0);
}

namespace {

struct WarpCase {
    const char* name;
    int width;
    int arg;
};

enum Kind { idx, up, down, bxor };

// Lane value 100 + global thread index; result per thread.
std::vector<long long> shuffled(Kind kind, int width, int arg, int block) {
    std::vector<long long> out(static_cast<std::size_t>(block));
    emu::run({1, block, 0}, [&](emu::Thread& th) {
        // The value encodes its thread, so each result minus 100 names the source thread.
        long long v = 100 + th.thread_index();
        long long r = 0;
        switch (kind) {
        case idx: r = th.shfl(full_warp, v, arg, width); break;
        case up: r = th.shfl_up(full_warp, v, static_cast<unsigned>(arg), width); break;
        case down: r = th.shfl_down(full_warp, v, static_cast<unsigned>(arg), width); break;
        case bxor: r = th.shfl_xor(full_warp, v, arg, width); break;
        }
        out[static_cast<std::size_t>(th.thread_index())] = r;
    });
    return out;
}

// The source lane by the definitions of the shuffles.
int source(Kind kind, int lane, int width, int arg) {
    // seg is the first lane of the width-wide segment. idx wraps within the segment (width 8, arg
    // 11, lane 13 → 8 + 3 = 11). up, down and xor keep the lane's own value when the source would
    // leave the segment.
    int seg = lane / width * width;
    switch (kind) {
    case idx: return seg + arg % width;
    case up: return lane - seg >= arg ? lane - arg : lane;
    case down: return lane - seg + arg < width ? lane + arg : lane;
    case bxor: return (lane ^ arg) < seg + width ? lane ^ arg : lane;
    }
    return lane;
}

} // namespace

TEST(Emulator, ShufflesReadTheDefinedSourceLane) {
    struct Case {
        Kind kind;
        int width, arg;
    };
    for (Case c :
         {Case{idx, 32, 5}, Case{idx, 8, 11}, Case{up, 32, 3}, Case{up, 4, 1}, Case{down, 32, 16},
          Case{down, 16, 5}, Case{bxor, 32, 1}, Case{bxor, 32, 17}, Case{bxor, 8, 4}}) {
        std::vector<long long> got = shuffled(c.kind, c.width, c.arg, 64);
        for (int t = 0; t < 64; ++t) {
            // Shuffles stay inside a 32-lane warp, so thread 45 is compared against 100 + 32 +
            // source(lane 13).
            int warp = t / 32 * 32;
            EXPECT_EQ(got[static_cast<std::size_t>(t)],
                      100 + warp + source(c.kind, t % 32, c.width, c.arg))
                << "kind " << c.kind << " width " << c.width << " arg " << c.arg << " thread " << t;
        }
    }
}

TEST(Emulator, VotesAndMatchOverPartialMasks) {
    std::vector<unsigned> ballots(32), matches(32);
    std::vector<int> any(32), all(32);
    emu::run({1, 32, 0}, [&](emu::Thread& th) {
        int l = th.lane();
        // Lanes 0 to 19 and lanes 20 to 31 each pass their own group's mask, so every vote sees
        // only its group. any is true only in the upper group, which holds lane 25. all is true
        // only in the lower group, since lanes 30 and 31 fail l < 30.
        unsigned mask = l < 20 ? 0x000fffffu : 0xfff00000u;
        auto i = static_cast<std::size_t>(l);
        ballots[i] = th.ballot(mask, l % 3 == 0);
        matches[i] = th.match_any(mask, l % 4);
        any[i] = th.any(mask, l == 25);
        all[i] = th.all(mask, l < 30);
    });
    for (int l = 0; l < 32; ++l) {
        unsigned mask = l < 20 ? 0x000fffffu : 0xfff00000u;
        unsigned b = 0, m = 0;
        for (int k = 0; k < 32; ++k) {
            if (!(mask >> k & 1u)) continue;
            if (k % 3 == 0) b |= 1u << k;
            // match_any sets the bits of the lanes in the caller's group with the same value of l
            // % 4.
            if (k % 4 == l % 4) m |= 1u << k;
        }
        auto i = static_cast<std::size_t>(l);
        EXPECT_EQ(ballots[i], b) << l;
        EXPECT_EQ(matches[i], m) << l;
        EXPECT_EQ(any[i], l >= 20) << l;
        EXPECT_EQ(all[i], l < 20) << l;
    }
}

TEST(Emulator, DynamicSharedMemoryIsPerBlockAndPoisoned) {
    std::vector<unsigned char> first(2);
    std::vector<int> sums(2);
    emu::run({2, 64, 64 * sizeof(int)}, [&](emu::Thread& th) {
        int* s = reinterpret_cast<int*>(th.dynamic_shared());
        // The first byte is read before any write, and the barrier keeps the other threads' writes
        // behind that read.
        if (th.thread_index() == 0)
            first[static_cast<std::size_t>(th.block_index())] = th.dynamic_shared()[0];
        th.sync_block();
        s[th.thread_index()] = th.block_index() + 1;
        th.sync_block();
        if (th.thread_index() == 0) {
            int total = 0;
            for (int k = 0; k < 64; ++k) total += s[k];
            sums[static_cast<std::size_t>(th.block_index())] = total;
        }
    });
    // Both blocks start from the emulator's poison byte 0xa5 rather than from zeros.
    EXPECT_EQ(first[0], 0xa5);
    EXPECT_EQ(first[1], 0xa5);
    // 64 threads each write block index + 1, giving 64 and 128. A shared buffer would have mixed
    // the two.
    EXPECT_EQ(sums[0], 64);
    EXPECT_EQ(sums[1], 128);
}

TEST(Emulator, MisusedCollectivesThrow) {
    struct Case {
        const char* name;
        std::function<void(emu::Thread&)> body;
        const char* message;
    };
    // Each misuse must throw emu::Error with the given word in its text: a warp split between a
    // ballot and a barrier, a full-warp shuffle after lanes 8 to 31 returned, a mask missing lane
    // 3, and a width of 12.
    std::vector<Case> cases = {
        {"half a warp at a ballot, half at the barrier",
         [](emu::Thread& th) {
             if (th.lane() < 16)
                 th.ballot(full_warp, true);
             else
                 th.sync_block();
         },
         "deadlock"},
        {"shuffle over lanes that returned",
         [](emu::Thread& th) {
             if (th.lane() >= 8) return;
             th.shfl(full_warp, 1, 0);
         },
         "exited"},
        {"mask without the caller's lane",
         [](emu::Thread& th) { th.ballot(th.lane() == 3 ? 1u : full_warp, true); }, "mask"},
        {"width not a power of two", [](emu::Thread& th) { th.shfl(full_warp, 1, 0, 12); },
         "width"},
    };
    for (Case const& c : cases) {
        try {
            emu::run({1, 32, 0}, c.body);
            ADD_FAILURE() << c.name << ": no error";
        } catch (emu::Error const& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

TEST(Emulator, ExitedThreadsDoNotHoldTheBarrierOrAWarpSync) {
    std::vector<int> out(64, 0);
    emu::run({1, 64, 0}, [&](emu::Thread& th) {
        // Odd threads return at once, and the even ones must still pass both syncs.
        if (th.thread_index() % 2) return;
        th.sync_warp();
        th.sync_block();
        out[static_cast<std::size_t>(th.thread_index())] = 1;
    });
    for (int t = 0; t < 64; ++t) EXPECT_EQ(out[static_cast<std::size_t>(t)], t % 2 ? 0 : 1);
}

TEST(Emulator, ExceptionsOfTheBodyReachTheCaller) {
    EXPECT_THROW(emu::run({2, 32, 0},
                          [](emu::Thread& th) {
                              // The throw from thread 7 comes after a barrier, and it still
                              // reaches the caller as the same type.
                              th.sync_block();
                              if (th.thread_index() == 7) throw std::runtime_error("body");
                          }),
                 std::runtime_error);
}
