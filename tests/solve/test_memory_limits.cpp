// What the memory guard of the cell scratch compares with: the cgroup limits
// of the process read from fixture hierarchies, the least of the physical
// memory and the process's limit, the guard's figure (two sets of records
// and the call's other buffers against half of it) and its messages; and,
// in a child process under RLIMIT_AS, the shipped unit refusing a capacity
// that the address space cannot hold beside the call.
#include "solve/sweep/scratch.hpp"
#include "tests/solve/solve_unit_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace zelk::zelkplan {
namespace {

double const GiB = 1073741824.0;

// A directory tree under /tmp, removed with the fixture.
class Tree {
public:
    Tree() {
        char path[] = "/tmp/zelk_cgroup_XXXXXX";
        root_ = mkdtemp(path);
    }
    ~Tree() { std::system(("rm -rf '" + root_ + "'").c_str()); }
    std::string const& root() const { return root_; }
    // Writes `text` to root/relative, making the directories on the way.
    void file(std::string const& relative, std::string const& text) const {
        std::string at = root_;
        for (std::size_t k = 0; (k = relative.find('/', k + 1)) != std::string::npos;)
            mkdir((root_ + "/" + relative.substr(0, k)).c_str(), 0755);
        std::ofstream(root_ + "/" + relative) << text;
    }

private:
    std::string root_;
};

struct CgroupCase {
    char const* name;
    std::vector<std::pair<char const*, char const*>> files; // relative path, contents
    char const* self;                                     // the text of /proc/self/cgroup
    double limit;
    friend void PrintTo(CgroupCase const& c, std::ostream* os) { *os << c.name; }
};

std::vector<CgroupCase> cgroup_cases() {
    return {
        {"v2_leaf", {{"cgroup.controllers", "memory\n"}, {"a/b/memory.max", "1073741824\n"}}, "0::/a/b\n", GiB},
        {"v2_parent_is_smaller",
         {{"cgroup.controllers", "memory\n"}, {"a/memory.max", "536870912\n"}, {"a/b/memory.max", "1073741824\n"}},
         "0::/a/b\n", GiB / 2},
        {"v2_max_sets_none", {{"cgroup.controllers", "memory\n"}, {"a/memory.max", "max\n"}}, "0::/a\n", 0},
        {"v2_namespace_root", {{"cgroup.controllers", "memory\n"}, {"memory.max", "2147483648\n"}}, "0::/\n", 2 * GiB},
        {"v2_hybrid_under_unified", {{"unified/a/memory.max", "3221225472\n"}}, "0::/a\n", 3 * GiB},
        {"v1_memory_controller",
         {{"memory/x/memory.limit_in_bytes", "3221225472\n"}, {"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         "5:cpu,cpuacct:/x\n4:memory:/x\n0::/x\n", 3 * GiB},
        {"v1_unlimited_is_none", {{"memory/memory.limit_in_bytes", "9223372036854771712\n"}}, "4:memory:/\n", 0},
        {"v1_group_not_mounted_walks_up",
         {{"memory/memory.limit_in_bytes", "4294967296\n"}}, "4:memory:/process/1234\n", 4 * GiB},
        {"v1_among_other_controllers", {{"memory/y/memory.limit_in_bytes", "1048576\n"}}, "7:blkio,memory,pids:/y",
         1048576},
        {"v1_and_v2_the_least",
         {{"memory/z/memory.limit_in_bytes", "2147483648\n"}, {"unified/z/memory.max", "1073741824\n"}},
         "4:memory:/z\n0::/z\n", GiB},
        {"no_memory_controller", {{"cpu/memory.limit_in_bytes", "1048576\n"}}, "1:cpu:/\n", 0},
        {"nothing_readable", {}, "garbage\n\n:\n", 0},
    };
}

class CgroupLimit : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupLimit, IsTheLeastOnTheGroupsPathUpToTheRoot) {
    CgroupCase const& c = GetParam();
    Tree const t;
    for (auto const& [path, text] : c.files) t.file(path, text);
    EXPECT_EQ(cgroup_memory_limit(t.root().c_str(), c.self), c.limit);
}

INSTANTIATE_TEST_SUITE_P(Table, CgroupLimit, ::testing::ValuesIn(cgroup_cases()),
                         [](auto const& info) { return std::string(info.param.name); });

long long virtual_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::atoll(line.c_str() + 7) * 1024;
    return 0;
}

// The process's own figure: at most the room its RLIMIT_AS leaves beside
// what it maps, read afresh.
TEST(ProcessLimit, IncludesTheRoomOfTheAddressSpaceLimit) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    if (saved.rlim_cur != RLIM_INFINITY) {
        double const room = process_memory_limit();
        EXPECT_GT(room, 0);
        EXPECT_LT(room, static_cast<double>(saved.rlim_cur));
        return;
    }
    double const before = process_memory_limit();
    // 2^40 bytes beyond what the process maps now (the sanitizers map tens
    // of terabytes of shadow).
    double const mapped = static_cast<double>(virtual_bytes());
    ASSERT_GT(mapped, 0);
    rlimit lower = saved;
    lower.rlim_cur = static_cast<rlim_t>(mapped + 0x1p40);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lower), 0);
    double const limited = process_memory_limit();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    if (before > 0 && before < 0x1p39) {
        EXPECT_EQ(limited, before) << "the cgroup's limit binds";
    } else {
        EXPECT_LE(limited, 0x1p40);
        EXPECT_GT(limited, 0x1p40 - 0x1p30) << "the room left, less what the process mapped since";
    }
    EXPECT_EQ(process_memory_limit(), before);
}

// The figures injected, restored at the end.
class Injected : public ::testing::Test {
protected:
    void TearDown() override {
        sweep_physical_memory = system_physical_memory;
        sweep_process_limit = process_memory_limit;
    }
    static void set(double physical, double process) {
        static double p, q;
        p = physical, q = process;
        sweep_physical_memory = [] { return p; };
        sweep_process_limit = [] { return q; };
    }
};

TEST_F(Injected, UsableMemoryIsTheLeastKnownFigure) {
    struct Case {
        double physical, process, usable;
    };
    for (Case c : {Case{16 * GiB, 0, 16 * GiB}, Case{16 * GiB, 2 * GiB, 2 * GiB}, Case{0, 3 * GiB, 3 * GiB},
                   Case{GiB, 8 * GiB, GiB}, Case{0, 0, 0}}) {
        set(c.physical, c.process);
        EXPECT_EQ(usable_memory(), c.usable) << c.physical << ", " << c.process;
    }
}

// The guard's figure: the sets of records and the other bytes, against half
// of the usable memory, with exactly half still fitting.
TEST_F(Injected, TheGuardCountsBothSetsAndTheOtherBuffersAgainstHalfTheUsableMemory) {
    long long const v = 1024, words = sweep_scratch_words(v);
    int const tasks = 3;
    double const set_bytes = sweep_scratch_bytes(words, tasks);
    struct Case {
        char const* name;
        CallMemory call;
        double physical, process;
        bool fits;
    };
    double const two = 2 * set_bytes + 1000;
    for (Case c : {Case{"one set at half", {1, 0}, 2 * set_bytes, 0, true},
                   Case{"two sets past half", {2, 0}, 2 * set_bytes, 0, false},
                   Case{"two sets and the rest at half", {2, 1000}, 2 * two, 0, true},
                   Case{"two sets and the rest a byte past half", {2, 1000}, 2 * two - 2, 0, false},
                   Case{"the process limit binds", {2, 1000}, 64 * GiB, 2 * two - 2, false},
                   Case{"the process limit at half", {2, 1000}, 64 * GiB, 2 * two, true},
                   Case{"nothing known", {2, 1e18}, 0, 0, true}}) {
        set(c.physical, c.process);
        EXPECT_EQ(sweep_scratch_fits(v, words, tasks, c.call), c.fits) << c.name;
    }
}

// The per-call figure of a solve: both sets always (every stage builds the
// step bound at the sweep's capacity), and bytes that grow with the seeds,
// nodes and pixels.
TEST(SolveCallMemory, GrowsWithSeedsNodesAndPixels) {
    CallMemory const none = solve_call_memory(0, 0, 0);
    EXPECT_EQ(none.scratch_sets, 2);
    EXPECT_EQ(none.other_bytes, 0);
    CallMemory const seeds = solve_call_memory(1000000, 0, 0);
    // The kept cells alone take about 130 MB at 10^6 seeds; a solve's peak
    // lies near 2 KB per seed.
    EXPECT_GE(seeds.other_bytes, 1.5e9);
    EXPECT_LT(solve_call_memory(1000000, 0, 0).other_bytes, solve_call_memory(1000000, 1000, 0).other_bytes);
    EXPECT_GE(solve_call_memory(0, 0, 1000000).other_bytes, 24e6) << "the blur's three images";
    EXPECT_EQ(solve_call_memory(-5, -1, -7).other_bytes, 0);
}

using InjectedDeathTest = Injected;

TEST_F(InjectedDeathTest, TheMessageNamesTheLimitThatBinds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    long long const v = 16, words = sweep_scratch_words(v);
    double const set_bytes = sweep_scratch_bytes(words, 2);
    // The scratch alone past half the machine: the message of the scratch.
    EXPECT_DEATH(
        {
            set(2 * set_bytes - 1, 0);
            check_scratch_limit(v, words, 2, {2, 0});
        },
        "^zelkplan: the scratch of the cells reached 0\\.0 GiB \\( 16 vertices per cell \\), more than half of the "
        "memory of the machine, and a cell still does not fit -- giving up\n$");
    // Past half of what the process may use with the step bound's set and
    // the call's other buffers.
    EXPECT_DEATH(
        {
            set(64 * GiB, 0.5 * GiB);
            check_scratch_limit(v, words, 2, {2, 0.25 * GiB});
        },
        "^zelkplan: the scratch of the cells reached 0\\.00 GiB \\( 16 vertices per cell \\), the call's buffers with "
        "it 0\\.25 GiB, more than half of the 0\\.50 GiB this process may use \\( the least of the physical memory, "
        "the cgroup's limit and RLIMIT_AS \\), and a cell still does not fit -- giving up\n$");
    set(64 * GiB, 0.5 * GiB);
    check_scratch_limit(v, words, 2, {2, 0.25 * GiB - 2 * set_bytes}); // exactly half: returns
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers' shadow memory does not live under RLIMIT_AS.


// In a child: the unit loaded and its pool of two tasks started by a first
// solve, then an address space of 1 GiB beyond what the process maps. A
// capacity whose two sets of records take a third of that room is solved; at
// two thirds and at one and a half times the room it is refused by its
// slot, naming the process's limit (before, the guard saw only the machine:
// the second set or the solve's other buffers did not fit the room, or the
// first set did not).
TEST(AddressSpaceDeathTest, ACapacityTheAddressSpaceCannotHoldIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char const* const refused =
        "^unit_solve: slot 48 \\(vertices_per_cell\\): [0-9]+ vertices per cell: the call needs [0-9.]+ GiB "
        "\\([0-9.]+ GiB of cell scratch for 2 tasks, twice over with the step bound's, and 0\\.00 GiB for its seeds, "
        "nodes and pixels\\), more than half of the [0-9.]+ GiB this process may use \\(the least of the physical memory, the cgroup's limit and "
        "RLIMIT_AS\\)\n$";
    struct Case {
        double share;
        char const* output;
    };
    for (Case c : {Case{1.0 / 3, "^status 1\n$"}, Case{2.0 / 3, refused}, Case{1.5, refused}}) {
        auto const child = [&] {
            setenv("VORN_CPU_THREADS", "2", 1); // before the unit's pool starts
            host::SolveProblem p = test_support::smooth_problem(40, 16, 16, 1.0, 1.0, 0.0, 1e-6, 2);
            test_support::Solved const warm = test_support::solve(p);
            if (warm.text) std::fprintf(stderr, "warm-up: %s\n", warm.text), std::exit(1);
            double const limit = static_cast<double>(virtual_bytes()) + GiB;
            rlimit as{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
            if (setrlimit(RLIMIT_AS, &as) != 0) std::exit(2);
            // Two sets of 136 v bytes per task, two tasks.
            p.options.vertices_per_cell = static_cast<long long>(c.share * GiB / (2 * 136.0 * 2));
            test_support::Solved const s = test_support::solve(p);
            if (s.text)
                std::fprintf(stderr, "%s\n", s.text);
            else
                std::fprintf(stderr, "status %g\n", s.stat(0));
            std::exit(0);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), c.output) << "a share of " << c.share;
    }
}
#endif

} // namespace
} // namespace zelk::zelkplan
