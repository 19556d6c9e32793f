// The shipped unit, loaded as the host loads it, on the runtime's pool.
#include "platform/host/solve_pack.hpp"
#include "platform/host/unit_loader.hpp"
#include "solve/slots.hpp"
#include "tests/solve/small_problem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(UnitSolve, PoisonedOutputsComeBackZeroOnEveryCall) {
    host::SolvePack pack = host::pack_solve(test_support::small_problem());
    for (int call = 0; call < 2; ++call) {
        pack.poison_outputs(call == 0 ? 0xff : 0x7f);
        ASSERT_EQ(host::call_solve(unit().entry(), pack), nullptr);
        for (int s = slot::first_output; s <= slot::last_output; ++s)
            EXPECT_TRUE(all_zero(pack.tensors[s])) << zelkplan::slot_table[s].name << ", call " << call;
    }
    host::SolveResult const r = host::unpack_solve(pack);
    EXPECT_EQ(r.step_count, 0);
    EXPECT_TRUE(r.history.empty());
    EXPECT_EQ(r.error_count, 0);
    EXPECT_EQ(r.weights.size(), 5u);
    EXPECT_EQ(r.weight_slope.size(), 14u);
}

TEST(UnitSolve, ABadPackIsAnsweredByItsText) {
    host::SolvePack pack = host::pack_solve(test_support::small_problem());
    pack.reshape(slot::statistics, {8});
    pack.poison_outputs(0xff);
    char const* text = host::call_solve(unit().entry(), pack);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "unit_solve: slot 62 (statistics): 8 values, at least 31 needed");
    EXPECT_TRUE(all_zero(pack.tensors[slot::error_buffer]));
}

TEST(UnitSolve, ConcurrentCallersKeepTheirOwnResults) {
    // Even callers pass valid packs, odd ones a pack the unit refuses; each
    // text belongs to its own thread.
    constexpr int callers = 4;
    std::vector<std::string> texts(callers);
    std::vector<int> zeroed(callers, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            host::SolvePack pack = host::pack_solve(test_support::small_problem());
            if (c % 2) pack.reshape(slot::targets, {c});
            for (int round = 0; round < 10; ++round) {
                pack.poison_outputs(0xee);
                char const* text = host::call_solve(unit().entry(), pack);
                texts[c] = text ? text : "";
                zeroed[c] += all_zero(pack.tensors[slot::masses]) ? 1 : 0;
            }
        });
    for (auto& t : threads) t.join();
    for (int c = 0; c < callers; ++c) {
        EXPECT_EQ(zeroed[c], 10);
        std::string const want = c % 2 ? "unit_solve: slot 16 (targets): extent 0 is " + std::to_string(c) +
                                             ", the seed count of slot 10 is 5"
                                       : "";
        EXPECT_EQ(texts[c], want);
    }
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
