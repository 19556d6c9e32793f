// The shipped unit, loaded as the host loads it, on the runtime's pool.
#include "platform/host/solve_pack.hpp"
#include "platform/host/unit_loader.hpp"
#include "solve/driver_statistics.hpp"
#include "solve/slots.hpp"
#include "tests/solve/small_problem.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zelk;
namespace slot = zelkplan::slot;

host::Unit const& unit() {
    static host::Unit const u(UNIT_SOLVE_PATH, host::solve_entry_name);
    return u;
}

bool all_zero(host::HostTensor const& t) {
    return std::all_of(t.bytes.begin(), t.bytes.end(), [](unsigned char b) { return b == 0; });
}

// The statistics that time the solve differ from call to call.
bool is_timing(int k) {
    return k == zelkplan::stat::majorant_seconds || k == zelkplan::stat::diag_seconds ||
           k == zelkplan::stat::assembly_seconds || k == zelkplan::stat::linear_seconds ||
           k == zelkplan::stat::bound_seconds || k == zelkplan::stat::wall_seconds;
}

// Every output byte but the timings comes back the same whatever the poison.
TEST(UnitSolve, PoisonedOutputsAreOverwrittenOnEveryCall) {
    host::SolvePack pack = host::pack_solve(test_support::small_problem());
    std::vector<host::HostTensor> first;
    host::SolveResult first_result;
    for (int call = 0; call < 2; ++call) {
        pack.poison_outputs(call == 0 ? 0xff : 0x7f);
        ASSERT_EQ(host::call_solve_text(unit().entry(), pack), nullptr);
        host::SolveResult const r = host::unpack_solve(pack);
        if (call == 0) {
            first.assign(pack.tensors.begin() + slot::first_output, pack.tensors.begin() + slot::last_output + 1);
            first_result = r;
            continue;
        }
        for (int s = slot::first_output; s <= slot::last_output; ++s) {
            if (s == slot::statistics) continue;
            EXPECT_EQ(pack.tensors[s].bytes, first[s - slot::first_output].bytes) << zelkplan::slot_table[s].name;
        }
        for (int k = 0; k < 32; ++k) {
            if (is_timing(k)) continue;
            EXPECT_EQ(r.statistics[k], first_result.statistics[k]) << "statistic " << k;
        }
    }
    // No iteration allowed: one stage, its start row, status 2.
    host::SolveResult const r = host::unpack_solve(pack);
    EXPECT_EQ(r.statistics[zelkplan::stat::status], 2);
    EXPECT_EQ(r.statistics[31], 0) << "only 31 statistics are written";
    EXPECT_EQ(r.step_count, 1);
    ASSERT_EQ(r.history.size(), 1u);
    EXPECT_EQ(r.error_count, 0);
    EXPECT_EQ(r.weights.size(), 5u);
    EXPECT_EQ(r.weight_slope.size(), 14u);
}

TEST(UnitSolve, ABadPackIsAnsweredByItsText) {
    host::SolvePack pack = host::pack_solve(test_support::small_problem());
    pack.reshape(slot::statistics, {8});
    pack.poison_outputs(0xff);
    char const* text = host::call_solve_text(unit().entry(), pack);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "unit_solve: slot 62 (statistics): 8 values, at least 31 needed");
    EXPECT_TRUE(all_zero(pack.tensors[slot::error_buffer]));
}

TEST(UnitSolve, ConcurrentCallersKeepTheirOwnResults) {
    // Even callers pass valid packs and get the masses of a lone call, odd
    // ones a pack the unit refuses and zeros; each text belongs to its own thread.
    constexpr int callers = 4;
    std::vector<std::string> texts(callers);
    std::vector<int> as_expected(callers, 0);
    host::SolvePack reference = host::pack_solve(test_support::small_problem());
    ASSERT_EQ(host::call_solve_text(unit().entry(), reference), nullptr);
    auto const& reference_masses = reference.tensors[slot::masses].bytes;
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            host::SolvePack pack = host::pack_solve(test_support::small_problem());
            if (c % 2) pack.reshape(slot::targets, {c});
            for (int round = 0; round < 10; ++round) {
                pack.poison_outputs(0xee);
                char const* text = host::call_solve_text(unit().entry(), pack);
                texts[c] = text ? text : "";
                auto const& masses = pack.tensors[slot::masses];
                as_expected[c] += (c % 2 ? all_zero(masses) : masses.bytes == reference_masses) ? 1 : 0;
            }
        });
    for (auto& t : threads) t.join();
    for (int c = 0; c < callers; ++c) {
        EXPECT_EQ(as_expected[c], 10);
        std::string const want = c % 2 ? "unit_solve: slot 16 (targets): extent 0 is " + std::to_string(c) +
                                             ", the seed count of slot 10 is 5"
                                       : "";
        EXPECT_EQ(texts[c], want);
    }
}

// Bytes of the process's address space, from /proc/self/statm.
long long address_space_bytes() {
    long long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * sysconf(_SC_PAGESIZE);
}

// An honest problem that does not fit the memory the process may take: an
// image of 1 x 4e7 pixels (320 MB), of which the solve keeps a copy and two
// work images for the blur of the stages, under an address-space limit 256 MB
// above what the packed problem already takes. The guard counts the call's
// buffers against the room the limit leaves and refuses before anything is
// allocated (an allocation failure inside the solve is answered by
// "unit_solve: std::bad_alloc", as the entry tests show); the outputs are
// zero. The sanitizers reserve address space of their own, so only the plain
// build runs it.
TEST(UnitSolveDeathTest, AnAllocationFailureIsAnsweredByItsText) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address-space limits do not mix with the sanitizers";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        host::SolveProblem problem = test_support::small_problem();
        problem.image.rows = 1;
        problem.image.cols = 40000000;
        problem.image.pixels.assign(40000000, 1.0);
        problem.image.axes = {1.0, 0.0, 0.0, 1.0 / 40000000};
        host::SolvePack pack = host::pack_solve(problem);
        problem = {};
        pack.poison_outputs(0xab);
        unit();
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(address_space_bytes() + (256ll << 20));
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        char const* text = host::call_solve_text(unit().entry(), pack);
        if (text == nullptr) std::_Exit(4);
        std::fprintf(stderr, "%s\n", text);
        for (int s = slot::first_output; s <= slot::last_output; ++s)
            if (!all_zero(pack.tensors[s])) std::_Exit(5);
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0),
                "^unit_solve: slot 48 \\(vertices_per_cell\\): 0 vertices per cell: the call needs 0\\.[0-9]+ GiB "
                "\\(0\\.00 GiB of cell scratch for [0-9]+ tasks, twice over with the step bound's, and 0\\.89 GiB for "
                "its seeds, nodes and pixels\\), more than half of the 0\\.[0-9]+ GiB this process may use \\(the "
                "least of the physical memory, the cgroup's limit and RLIMIT_AS\\)\n$");
}

TEST(UnitLoader, NamesWhatIsMissing) {
    EXPECT_THROW(host::Unit("/nonexistent/libunit_solve.so", host::solve_entry_name), std::runtime_error);
    try {
        host::Unit u(UNIT_SOLVE_PATH, "vorn_body_00000000000000000000");
        FAIL() << "loaded an entry the unit does not have";
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("vorn_body_00000000000000000000"), std::string::npos);
    }
    EXPECT_EQ(unit().symbol("engine_run"), nullptr);
}

} // namespace
