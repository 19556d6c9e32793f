// A small card unit over the support code: what CI builds for sm_75 to check
// the support code compiles, links and exports exactly its symbols, and what
// the tests run whole on the block emulator.
//
// Slots: 0 int64 [n] values; 1 int64 [2] output (sum, count of negative
// values); 2 int64 [n] output (each value doubled); 3 int32 0-D output (n);
// 4 int32 [>= 25] error buffer. The sums take one int64 per block of scratch.
#include "common/bind.hpp"
#include "common/shape_var.hpp"
#include "common/tensor_view.hpp"
#include "gpu/support/entry.hpp"
#include "gpu/support/launch.hpp"

namespace zelk::probe {

using detail::full_warp;

inline constexpr int block = 256;

struct BlockValues {};

// Per block: the sum of its values by a shared-memory tree and warp
// shuffles, and the count of its negative values by warp ballots.
struct probe_partials : detail::KernelBounds<block> {
    template <class Th>
    ZELK_HD void operator()(Th& th, const long long* values, long long n, long long* partials,
                            long long* negatives) const {
        auto& s = th.template shared<long long[block], BlockValues>();
        int const t = th.thread_index();
        long long const i = static_cast<long long>(th.block_index()) * block + t;
        long long const v = i < n ? values[i] : 0;
        s[t] = v;
        th.sync_block();
        for (int half = block / 2; half >= 32; half /= 2) {
            if (t < half) s[t] += s[t + half];
            th.sync_block();
        }
        if (t < 32) {
            long long x = s[t];
            for (int d = 16; d > 0; d /= 2)
                x += th.shfl_down(full_warp, x, static_cast<unsigned>(d));
            if (t == 0) partials[th.block_index()] = x;
        }
        unsigned const negative = th.ballot(full_warp, v < 0);
        if (th.lane() == 0 && negative != 0)
            detail::atomic_add(negatives, static_cast<long long>(detail::popc(negative)));
    }
};

// One block: the total of the per-block sums.
struct probe_total : detail::KernelBounds<block> {
    template <class Th>
    ZELK_HD void operator()(Th& th, const long long* partials, int count, long long* total) const {
        auto& s = th.template shared<long long[block], BlockValues>();
        int const t = th.thread_index();
        long long x = 0;
        for (int k = t; k < count; k += block) x += partials[k];
        s[t] = x;
        th.sync_block();
        if (t == 0) {
            long long sum = 0;
            for (int k = 0; k < block; ++k) sum += s[k];
            *total = sum;
        }
    }
};

struct probe_double {
    template <class I, class In, class Out>
    ZELK_HD void operator()(I i, int, In const& in, Out const& out) const {
        out.data[i] = 2 * in.data[i];
    }
};

} // namespace zelk::probe

extern "C" VORN_UNIT_ENTRY const char*
vorn_body_5e1f7e5700000000c0de(zelk::TensorArg const* tensors, long long const*,
                               zelk::CallContext const* context) {
    using namespace zelk;
    using Global = CudaGlobalMemorySpace;
    using Kernel = CudaKernelMemorySpace;
    if (context == nullptr) return detail::CardCall::without_context();
    detail::CardCall call(*context);

    auto const values = bind_view<View1<long long, Kernel, _num_point>>(tensors[0]);
    auto const sums = bind_view<View1<long long, Global, UnnamedAxis>>(tensors[1]);
    auto const doubled = bind_view<View1<long long, Global, _num_point>>(tensors[2]);
    auto const doubled_out = bind_view<View1<long long, Kernel, _num_point>>(tensors[2]);
    auto const count = bind_view<View0<int, Kernel>>(tensors[3]);
    auto const errors = bind_view<ErrorBufferView<Global>>(tensors[4]);

    call.fill(errors);
    call.fill(sums);
    call.fill(doubled);
    call.fill_scalar(count);
    call.query_device();

    long long const n = values.extent<0>();
    if (n <= 0 || n > INT_MAX) return call.finish();
    int const grid = static_cast<int>((n + probe::block - 1) / probe::block);
    auto* partials =
        static_cast<long long*>(call.pool().take(detail::scratch_product(grid, sizeof(long long))));
    if (partials == nullptr) return call.finish();

    detail::launch_custom<probe::probe_partials>(call.queue(), grid, probe::block, 0,
                                                 static_cast<const long long*>(values.data), n,
                                                 partials, sums.data + 1);
    detail::launch_custom<probe::probe_total>(
        call.queue(), 1, probe::block, 0, static_cast<const long long*>(partials), grid, sums.data);
    submit_kernel(call.queue(), Dependencies<0>{}, probe::probe_double{},
                  Range<long long, unsigned long>{static_cast<unsigned long>(n)},
                  static_cast<int>(n), static_cast<int>(n), std::tuple<>{}, values, doubled_out)
        .wait();
    call.fill_scalar(count, static_cast<int>(n));
    return call.finish();
}
