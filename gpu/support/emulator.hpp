// Block emulator of the test build: runs a kernel body on the CPU, one block
// at a time, every thread of the block a fiber. Fibers switch only at block
// barriers and warp collectives, and the next fiber to run is drawn at random
// from a seeded generator, so code that relies on an order the card does not
// promise (a missing barrier, a read of another lane's value without a
// shuffle) gives wrong results for some seeds. Shared memory starts filled
// with a poison pattern. A barrier or collective that can never complete, or
// a collective used against its rules, throws emu::Error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace zelk::detail::emu {

struct Error : std::logic_error {
    using std::logic_error::logic_error;
};

struct Config {
    int grid = 1;
    int block = 1;
    long long dynamic_shared = 0;
};

class Block;

enum class Op : int { sync, ballot, shfl, shfl_up, shfl_down, shfl_xor, match_any };

class Thread {
public:
    Thread(Block& block, int index) : block_(&block), index_(index) {}

    int thread_index() const { return index_; }
    int block_index() const;
    int block_size() const;
    int grid_size() const;
    int lane() const { return index_ & 31; }
    int warp() const { return index_ >> 5; }

    void sync_block();
    void sync_warp(unsigned mask = 0xffffffffu) { exchange(Op::sync, mask, 0, 0, 32); }
    void fence() const {}

    unsigned ballot(unsigned mask, bool p) {
        return static_cast<unsigned>(exchange(Op::ballot, mask, p ? 1 : 0, 0, 32));
    }
    bool any(unsigned mask, bool p) { return ballot(mask, p) != 0; }
    bool all(unsigned mask, bool p) { return ballot(mask, !p) == 0; }

    template <class T>
    T shfl(unsigned mask, T v, int src, int width = 32) {
        return from_bits<T>(exchange(Op::shfl, mask, to_bits(v), src, width));
    }
    template <class T>
    T shfl_up(unsigned mask, T v, unsigned delta, int width = 32) {
        return from_bits<T>(
            exchange(Op::shfl_up, mask, to_bits(v), static_cast<int>(delta), width));
    }
    template <class T>
    T shfl_down(unsigned mask, T v, unsigned delta, int width = 32) {
        return from_bits<T>(
            exchange(Op::shfl_down, mask, to_bits(v), static_cast<int>(delta), width));
    }
    template <class T>
    T shfl_xor(unsigned mask, T v, int lane_mask, int width = 32) {
        return from_bits<T>(exchange(Op::shfl_xor, mask, to_bits(v), lane_mask, width));
    }
    template <class T>
    unsigned match_any(unsigned mask, T v) {
        return static_cast<unsigned>(exchange(Op::match_any, mask, to_bits(v), 0, 32));
    }

    template <class T, class Key>
    T& shared() {
        static_assert(std::is_trivially_default_constructible_v<T>,
                      "shared memory is never initialised");
        return *static_cast<T*>(shared_storage(&shared_key<T, Key>, sizeof(T), alignof(T)));
    }
    unsigned char* dynamic_shared();

private:
    template <class T, class Key>
    static inline const char shared_key = 0;

    template <class T>
    static std::uint64_t to_bits(T v) {
        static_assert(sizeof(T) == 4 || sizeof(T) == 8, "warp exchange of 4 or 8 bytes");
        static_assert(std::is_trivially_copyable_v<T>);
        std::uint64_t b = 0;
        std::memcpy(&b, &v, sizeof(T));
        return b;
    }
    template <class T>
    static T from_bits(std::uint64_t b) {
        T v;
        std::memcpy(&v, &b, sizeof(T));
        return v;
    }

    std::uint64_t exchange(Op op, unsigned mask, std::uint64_t value, int arg, int width);
    void* shared_storage(const void* key, std::size_t bytes, std::size_t align);

    Block* block_;
    int index_;
};

// Runs body for every thread of every block of the grid; blocks in a seeded
// random order, one after the other. Throws Error on a deadlock or a misused
// collective, and rethrows what the body throws.
void run(Config const& config, std::function<void(Thread&)> const& body);

// Seeds the scheduling of the following launches (each launch draws its own
// stream from the seed and a launch counter).
void set_seed(std::uint64_t seed);

// A kernel as the fake runtime sees it: its address is the kernel handle of
// the test build.
struct Kernel {
    void (*run)(Config const& config, void** args);
    int max_threads;
};

template <class Body, class... A>
void run_kernel(Config const& config, void** args) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        run(config, [&](Thread& th) { Body{}(th, A(*static_cast<A*>(args[I]))...); });
    }
    (std::index_sequence_for<A...>{});
}

} // namespace zelk::detail::emu
