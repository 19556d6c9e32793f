// Fibers over ucontext; the sanitizers are told of every switch so that
// AddressSanitizer checks the fiber stacks and ThreadSanitizer keeps one
// history per fiber.
#include "gpu/support/emulator.hpp"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define VORN_EMU_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define VORN_EMU_TSAN 1
#endif

namespace zelk::detail::emu {
namespace {

#if defined(VORN_EMU_ASAN) || defined(VORN_EMU_TSAN)
// ASan and TSan instrumentation enlarge stack frames, so sanitized builds give each fiber 1 MiB
// instead of 256 KiB.
constexpr std::size_t stack_bytes = std::size_t(1) << 20;
#else
constexpr std::size_t stack_bytes = std::size_t(256) << 10;
#endif
// Every byte of static and dynamic shared memory starts as this pattern, so a read before any
// write returns a recognisable value rather than zeros.
constexpr unsigned char shared_poison = 0xa5;
// The result a shuffle lane gets when its source lane is not present.
constexpr std::uint64_t absent_lane_value = 0xdeadbeefdeadbeefull;

// Both are process-wide; set_seed stores a new base and zeroes the counter, and each launch takes
// one counter value.
std::atomic<std::uint64_t> seed_base{0x5eed0f0ce11ull};
std::atomic<std::uint64_t> launch_count{0};

// SplitMix64 step: advances s in place and returns a mixed 64-bit value, so one state yields a
// repeatable stream.
std::uint64_t splitmix(std::uint64_t& s) {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// A fiber stack with a guard page below it, so that an overflow faults.
struct Stack {
    void* region = nullptr;
    std::size_t region_bytes = 0;
    // Stacks grow downward, so the guard page at the bottom of region faults on overflow; low() is
    // the first usable byte above it.
    void* low() const { return static_cast<char*>(region) + page(); }
    static std::size_t page() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
};

Stack map_stack() {
    Stack s;
    s.region_bytes = stack_bytes + Stack::page();
    // MAP_NORESERVE keeps pages that are never touched from being charged up front.
    s.region = mmap(nullptr, s.region_bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (s.region == MAP_FAILED) throw std::bad_alloc();
    mprotect(s.region, Stack::page(), PROT_NONE);
    return s;
}

// Stacks are per host thread and are reused by every block and launch on that thread; fiber t
// always runs on stacks[t]. They are unmapped when the thread ends.
struct StackCache {
    std::vector<Stack> stacks;
    ~StackCache() {
        for (Stack& s : stacks) munmap(s.region, s.region_bytes);
    }
    // Only grows: a block of 64 threads after one of 32 maps 32 more.
    void reserve(std::size_t n) {
        while (stacks.size() < n) stacks.push_back(map_stack());
    }
};

thread_local StackCache stack_cache;

// runnable fibers sit in runnable_; barrier and warp fibers wait to be released by try_barrier or
// try_warp.
enum class State { runnable, running, barrier, warp, exited };

const char* op_name(Op op) {
    switch (op) {
    case Op::sync: return "sync_warp";
    case Op::ballot: return "ballot";
    case Op::shfl: return "shfl";
    case Op::shfl_up: return "shfl_up";
    case Op::shfl_down: return "shfl_down";
    case Op::shfl_xor: return "shfl_xor";
    case Op::match_any: return "match_any";
    }
    return "?";
}

// op, mask, value, arg and width are the collective request posted by exchange. try_warp writes
// result before releasing the fiber.
struct Fiber {
    ucontext_t context;
    State state = State::runnable;
    Op op = Op::sync;
    unsigned mask = 0;
    std::uint64_t value = 0;
    int arg = 0;
    int width = 32;
    std::uint64_t result = 0;
    void* asan_fake_stack = nullptr;
    void* tsan_fiber = nullptr;
};

struct AlignedBytes {
    std::unique_ptr<unsigned char[]> bytes;
};

} // namespace

// One Block serves a whole launch: run is called once per block index, resets the per-block state
// and schedules the fibers from the host thread's scheduler_ context.
class Block {
public:
    Block(Config const& config, std::function<void(Thread&)> const& body, std::uint64_t seed)
        : config_(config), body_(&body), rng_(seed), fibers_(config.block) {
        stack_cache.reserve(fibers_.size());
    }

    void run(int index);

    int index() const { return index_; }
    int size() const { return config_.block; }
    int grid() const { return config_.grid; }

    void barrier(int t);
    std::uint64_t exchange(int t, Op op, unsigned mask, std::uint64_t value, int arg, int width);
    void* shared(const void* key, std::size_t bytes, std::size_t align);
    unsigned char* dynamic() { return dynamic_.get(); }

    static void fiber_entry();

private:
    void resume(int t);
    void yield(int t);
    [[noreturn]] void exit_fiber(int t);
    void after(int t);
    void try_barrier();
    void try_warp(int warp, unsigned mask);
    void release(int t);
    // Lanes past the block size in a last partial warp count as absent, as do exited lanes, so
    // collectives can ignore them.
    bool absent(int t) const { return t >= size() || fibers_[t].state == State::exited; }
    std::string describe_stall() const;
    void finish_block();
    void fail(std::string what);

    Config config_;
    std::function<void(Thread&)> const* body_;
    std::uint64_t rng_;
    std::vector<Fiber> fibers_;
    std::vector<int> runnable_;
    int index_ = 0;
    int current_ = -1;
    // Fibers waiting at the current barrier; reset to 0 when the barrier releases.
    int at_barrier_ = 0;
    int exited_ = 0;
    // The first exception from a fiber or the scheduler; once set, no further fiber is resumed.
    std::exception_ptr error_;
    ucontext_t scheduler_;
    void* scheduler_fake_stack_ = nullptr;
    const void* scheduler_stack_low_ = nullptr;
    std::size_t scheduler_stack_bytes_ = 0;
    void* scheduler_tsan_ = nullptr;
    // Keyed by the address of a per-type static key; cleared by run, so each block gets fresh
    // storage.
    std::unordered_map<const void*, std::unique_ptr<unsigned char[]>> shared_;
    std::unique_ptr<unsigned char[]> dynamic_;
};

namespace {
// makecontext passes no arguments, so fiber_entry finds its block and thread index here and in
// current_.
thread_local Block* current_block = nullptr;
}

// Exceptions cannot unwind across swapcontext, so the body's exception is stored in error_ and the
// fiber exits normally.
void Block::fiber_entry() {
    Block* b = current_block;
    int t = b->current_;
#if defined(VORN_EMU_ASAN)
    // Completes the ASan switch begun in resume and records the scheduler stack's bounds, which
    // yield and exit_fiber need to switch back.
    __sanitizer_finish_switch_fiber(nullptr, &b->scheduler_stack_low_, &b->scheduler_stack_bytes_);
#endif
    try {
        Thread th(*b, t);
        (*b->body_)(th);
    } catch (...) {
        b->error_ = std::current_exception();
    }
    b->exit_fiber(t);
}

// Returns once the fiber yields or exits; the fiber's state then tells after() what it is waiting
// for.
void Block::resume(int t) {
    current_ = t;
    Fiber& f = fibers_[t];
    f.state = State::running;
#if defined(VORN_EMU_ASAN)
    Stack const& s = stack_cache.stacks[static_cast<std::size_t>(t)];
    __sanitizer_start_switch_fiber(&scheduler_fake_stack_, s.low(), stack_bytes);
#endif
#if defined(VORN_EMU_TSAN)
    __tsan_switch_to_fiber(f.tsan_fiber, 0);
#endif
    // Saves the scheduler in scheduler_, which every later yield or exit returns to.
    swapcontext(&scheduler_, &f.context);
#if defined(VORN_EMU_ASAN)
    __sanitizer_finish_switch_fiber(scheduler_fake_stack_, nullptr, nullptr);
#endif
    current_ = -1;
}

// The caller sets the fiber's state before yielding; the fiber resumes only after release puts it
// back on runnable_.
void Block::yield(int t) {
    Fiber& f = fibers_[t];
#if defined(VORN_EMU_ASAN)
    __sanitizer_start_switch_fiber(&f.asan_fake_stack, scheduler_stack_low_,
                                   scheduler_stack_bytes_);
#endif
#if defined(VORN_EMU_TSAN)
    __tsan_switch_to_fiber(scheduler_tsan_, 0);
#endif
    swapcontext(&f.context, &scheduler_);
#if defined(VORN_EMU_ASAN)
    __sanitizer_finish_switch_fiber(f.asan_fake_stack, nullptr, nullptr);
#endif
}

void Block::exit_fiber(int t) {
    fibers_[t].state = State::exited;
#if defined(VORN_EMU_ASAN)
    // A null fake-stack slot tells ASan this fiber's stack is finished.
    __sanitizer_start_switch_fiber(nullptr, scheduler_stack_low_, scheduler_stack_bytes_);
#endif
#if defined(VORN_EMU_TSAN)
    __tsan_switch_to_fiber(scheduler_tsan_, 0);
#endif
    // The fiber is never resumed, so its context is not saved.
    setcontext(&scheduler_);
    std::terminate();
}

void Block::run(int index) {
    index_ = index;
    at_barrier_ = 0;
    exited_ = 0;
    runnable_.clear();
    shared_.clear();
    // Dynamic shared memory is fresh and poisoned for every block, so values never carry over
    // between blocks.
    dynamic_.reset(new unsigned char[static_cast<std::size_t>(config_.dynamic_shared)]);
    std::memset(dynamic_.get(), shared_poison, static_cast<std::size_t>(config_.dynamic_shared));
#if defined(VORN_EMU_TSAN)
    scheduler_tsan_ = __tsan_get_current_fiber();
#endif
    for (int t = 0; t < size(); ++t) {
        Fiber& f = fibers_[t];
        Stack const& s = stack_cache.stacks[static_cast<std::size_t>(t)];
#if defined(VORN_EMU_ASAN)
        __asan_unpoison_memory_region(s.low(), stack_bytes);
#endif
        // Each block rebuilds every context on the same cached stack, so fibers left waiting by an
        // earlier failed block are discarded.
        getcontext(&f.context);
        f.context.uc_stack.ss_sp = s.low();
        f.context.uc_stack.ss_size = stack_bytes;
        f.context.uc_link = nullptr;
        makecontext(&f.context, &Block::fiber_entry, 0);
        f.state = State::runnable;
        f.asan_fake_stack = nullptr;
#if defined(VORN_EMU_TSAN)
        f.tsan_fiber = __tsan_create_fiber(0);
#endif
        runnable_.push_back(t);
    }
    current_block = this;
    while (!runnable_.empty() && !error_) {
        // The pick is drawn at random and removed by swapping in the last entry. With runnable_
        // {3, 7, 9} and pick 0, thread 3 runs and {9, 7} remains.
        std::size_t pick = static_cast<std::size_t>(splitmix(rng_) % runnable_.size());
        int t = runnable_[pick];
        runnable_[pick] = runnable_.back();
        runnable_.pop_back();
        resume(t);
        if (!error_) {
            try {
                after(t);
            } catch (...) {
                error_ = std::current_exception();
            }
        }
    }
    // The loop ended with no error but some fiber never exited, so every such fiber waits at a
    // barrier or collective that can no longer complete.
    if (!error_ && exited_ != size()) {
        try {
            fail(describe_stall());
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    current_block = nullptr;
    // TSan fibers are destroyed before any rethrow, so each block's fibers are freed even on
    // failure.
    finish_block();
    if (error_) std::rethrow_exception(error_);
}

void Block::finish_block() {
#if defined(VORN_EMU_TSAN)
    for (Fiber& f : fibers_) {
        if (f.tsan_fiber) __tsan_destroy_fiber(f.tsan_fiber);
        f.tsan_fiber = nullptr;
    }
#endif
}

void Block::fail(std::string what) {
    throw Error("block emulator, block " + std::to_string(index_) + ": " + what);
}

// Reads as "deadlock: 60 threads wait at the block barrier, 0 at warp collectives, 4 have exited",
// plus the first waiting lane's op and mask.
std::string Block::describe_stall() const {
    int barrier = 0, warp = 0, first_warp = -1;
    for (int t = 0; t < size(); ++t) {
        if (fibers_[t].state == State::barrier) ++barrier;
        if (fibers_[t].state == State::warp) {
            ++warp;
            if (first_warp < 0) first_warp = t;
        }
    }
    std::string s = "deadlock: " + std::to_string(barrier) +
                    " threads wait at the block barrier, " + std::to_string(warp) +
                    " at warp collectives, " + std::to_string(exited_) + " have exited";
    if (first_warp >= 0) {
        Fiber const& f = fibers_[first_warp];
        char mask[16];
        std::snprintf(mask, sizeof mask, "%08x", f.mask);
        s += " (thread " + std::to_string(first_warp) + " waits in " + op_name(f.op) +
             " with mask " + mask + ")";
    }
    return s;
}

// An exiting thread can complete the block barrier, since exited threads count toward its total.
// It can also complete a pending collective of its warp whose mask names it, so each waiting
// lane's mask is retried.
void Block::after(int t) {
    Fiber& f = fibers_[t];
    switch (f.state) {
    case State::exited:
        ++exited_;
        try_barrier();
        // For t = 37 this scans lanes 32 to 63, clipped to the block size.
        for (int u = (t & ~31); u < std::min(size(), (t & ~31) + 32); ++u)
            if (fibers_[u].state == State::warp) try_warp(t >> 5, fibers_[u].mask);
        break;
    case State::barrier:
        ++at_barrier_;
        try_barrier();
        break;
    case State::warp: try_warp(t >> 5, f.mask); break;
    default: break;
    }
}

void Block::release(int t) {
    fibers_[t].state = State::runnable;
    runnable_.push_back(t);
}

void Block::try_barrier() {
    // The barrier opens when waiters plus exited equal the block size. Block 64 with 60 waiting
    // and 4 exited releases the 60. The zero check keeps a fully exited block from releasing
    // anything.
    if (at_barrier_ == 0 || at_barrier_ + exited_ != size()) return;
    for (int t = 0; t < size(); ++t)
        if (fibers_[t].state == State::barrier) release(t);
    at_barrier_ = 0;
}

void Block::try_warp(int warp, unsigned mask) {
    int base = warp * 32;
    Op op = Op::sync;
    bool have_op = false;
    for (int l = 0; l < 32; ++l) {
        if (!(mask >> l & 1u)) continue;
        int t = base + l;
        if (absent(t)) continue;
        Fiber const& f = fibers_[t];
        // Any named lane that is still running, or waits with a different mask, means the
        // collective is not ready yet; the lanes keep waiting.
        if (f.state != State::warp || f.mask != mask) return;
        if (have_op && f.op != op)
            fail(std::string("lanes of warp ") + std::to_string(warp) + " meet in " + op_name(op) +
                 " and " + op_name(f.op) + " with one mask");
        op = f.op;
        have_op = true;
    }
    if (!have_op) return;
    unsigned present = 0;
    for (int l = 0; l < 32; ++l)
        if ((mask >> l & 1u) && !absent(base + l)) present |= 1u << l;
    // sync_warp tolerates named lanes that have exited; data collectives need every named lane
    // present.
    if (op != Op::sync && present != mask)
        fail(std::string(op_name(op)) + " in warp " + std::to_string(warp) +
             " names lanes that have exited or do not exist");
    auto value = [&](int l) { return fibers_[base + l].value; };
    for (int l = 0; l < 32; ++l) {
        if (!(present >> l & 1u)) continue;
        Fiber& f = fibers_[base + l];
        int w = f.width;
        // seg is the first lane of this lane's width segment: width 8 and lane 13 give seg 8.
        int seg = l & ~(w - 1);
        int src = l;
        switch (op) {
        case Op::sync: f.result = 0; break;
        case Op::ballot: {
            unsigned bits = 0;
            for (int m = 0; m < 32; ++m)
                if ((present >> m & 1u) && value(m) != 0) bits |= 1u << m;
            f.result = bits;
            break;
        }
        case Op::match_any: {
            unsigned bits = 0;
            for (int m = 0; m < 32; ++m)
                if ((present >> m & 1u) && value(m) == f.value) bits |= 1u << m;
            f.result = bits;
            break;
        }
        // The source wraps modulo width within the segment, negative arguments too: width 8, arg
        // -1 and lane 13 give source 15.
        case Op::shfl: src = seg + (((f.arg % w) + w) % w); break;
        // A lane closer than arg to its segment start keeps its own value: width 8, lane 9 and arg
        // 2 give source 9.
        case Op::shfl_up: src = (l - seg) >= f.arg ? l - f.arg : l; break;
        // Width 8, lane 13 and arg 4 give offset 5 + 4 = 9, which is not below 8, so the lane
        // keeps its own value.
        case Op::shfl_down: src = (l - seg) + f.arg < w ? l + f.arg : l; break;
        case Op::shfl_xor: {
            int s = l ^ f.arg;
            src = (s >= 32 || s >= seg + w) ? l : s;
            break;
        }
        }
        // A source lane outside present (unnamed, exited or beyond the block) yields
        // absent_lane_value.
        if (op == Op::shfl || op == Op::shfl_up || op == Op::shfl_down || op == Op::shfl_xor)
            f.result =
                (src >= 0 && src < 32 && (present >> src & 1u)) ? value(src) : absent_lane_value;
    }
    // Release comes only after every result is computed, so no lane runs on while others still
    // read values.
    for (int l = 0; l < 32; ++l)
        if (present >> l & 1u) release(base + l);
}

void Block::barrier(int t) {
    fibers_[t].state = State::barrier;
    yield(t);
}

std::uint64_t Block::exchange(int t, Op op, unsigned mask, std::uint64_t value, int arg,
                              int width) {
    // A caller's lane must be in its mask, and width must be a power of two from 1 to 32.
    if (!(mask >> (t & 31) & 1u))
        fail("thread " + std::to_string(t) + " calls " + op_name(op) +
             " with a mask without its lane");
    if (width < 1 || width > 32 || (width & (width - 1)) != 0)
        fail(std::string(op_name(op)) + " with width " + std::to_string(width));
    Fiber& f = fibers_[t];
    f.state = State::warp;
    f.op = op;
    f.mask = mask;
    f.value = value;
    f.arg = arg;
    f.width = width;
    yield(t);
    // By now try_warp has written result.
    return f.result;
}

void* Block::shared(const void* key, std::size_t bytes, std::size_t align) {
    auto it = shared_.find(key);
    if (it == shared_.end()) {
        // Over-allocating by align leaves room to round up: base address 0x1003 with align 8
        // returns 0x1008. Later requests with the same key in this block get the same storage.
        std::unique_ptr<unsigned char[]> p(new unsigned char[bytes + align]);
        std::memset(p.get(), shared_poison, bytes + align);
        it = shared_.emplace(key, std::move(p)).first;
    }
    auto address = reinterpret_cast<std::uintptr_t>(it->second.get());
    return reinterpret_cast<void*>((address + align - 1) &
                                   ~(static_cast<std::uintptr_t>(align) - 1));
}

int Thread::block_index() const { return block_->index(); }
int Thread::block_size() const { return block_->size(); }
int Thread::grid_size() const { return block_->grid(); }
void Thread::sync_block() { block_->barrier(index_); }
unsigned char* Thread::dynamic_shared() { return block_->dynamic(); }

std::uint64_t Thread::exchange(Op op, unsigned mask, std::uint64_t value, int arg, int width) {
    return block_->exchange(index_, op, mask, value, arg, width);
}

void* Thread::shared_storage(const void* key, std::size_t bytes, std::size_t align) {
    return block_->shared(key, bytes, align);
}

// Zeroing the counter makes the same seed reproduce the same schedule for the same sequence of
// launches.
void set_seed(std::uint64_t seed) {
    seed_base.store(seed);
    launch_count.store(0);
}

void run(Config const& config, std::function<void(Thread&)> const& body) {
    if (config.grid <= 0 || config.block <= 0 || config.dynamic_shared < 0)
        throw Error("block emulator: launch with grid " + std::to_string(config.grid) + ", block " +
                    std::to_string(config.block));
    // Each launch mixes the base seed with its counter. One stream then yields the block-order
    // seed and the seed of the fibers' schedule.
    std::uint64_t s = seed_base.load() ^ (launch_count.fetch_add(1) * 0xd1342543de82ef95ull);
    std::uint64_t order_seed = splitmix(s);
    std::vector<int> order(static_cast<std::size_t>(config.grid));
    for (int b = 0; b < config.grid; ++b) order[static_cast<std::size_t>(b)] = b;
    // Fisher–Yates shuffle of the block indices. For grid 3, i = 3 swaps order[2] with a random
    // slot among 0..2, then i = 2 swaps order[1] with slot 0 or 1.
    for (std::size_t i = order.size(); i > 1; --i)
        std::swap(order[i - 1], order[static_cast<std::size_t>(splitmix(order_seed) % i)]);
    Block block(config, body, splitmix(s));
    for (int b : order) block.run(b);
}

} // namespace zelk::detail::emu
