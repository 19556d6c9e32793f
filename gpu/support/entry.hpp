// The frame every card entry follows, in order: the queue on the caller's
// stream and the call's scratch pool; the zero fills of the outputs, each
// waited before the next; the device query (BSP and cell units); the unit's
// own work; the result, null or the refusal text of the pool.
//
//   extern "C" VORN_UNIT_ENTRY const char* vorn_body_...(TensorArg const* t,
//                                         long long const* s, CallContext const* c) {
//       if (c == nullptr) return detail::CardCall::without_context();
//       detail::CardCall call(*c);
//       call.zero(error_buffer_view); call.zero(output_view); ...
//       call.query_device();
//       ... launches on call.queue(), takes from call.pool() ...
//       return call.finish();
//   }
#pragma once

#include <string>
#include <tuple>

#include "common/fill.hpp"
#include "common/index_space.hpp"
#include "common/tensor_arg.hpp"
#include "gpu/support/cuda_queue.hpp"
#include "gpu/support/device_query.hpp"
#include "gpu/support/env.hpp"
#include "gpu/support/fill.hpp"
#include "gpu/support/flat_kernel.hpp"
#include "gpu/support/scratch_pool.hpp"

#define VORN_UNIT_ENTRY __attribute__((visibility("default")))

namespace zelk::detail {

// Keeps text as the calling thread's result string of this unit and returns
// its characters, valid until the same thread calls the same unit again.
const char* unit_result(std::string text);

class CardCall {
public:
    explicit CardCall(CallContext const& context) : queue_{context.stream}, pool_{&context} {
        card_defer_cap();
    }

    CudaQueue const& queue() const { return queue_; }
    ScratchPool& pool() { return pool_; }

    // Sets every element of a device view (CudaGlobalMemorySpace) to value and
    // waits for the fill.
    template <class View>
    void fill(View const& view, typename View::TF value = {}) {
        cuda_fill_view(queue_, view, value).wait();
    }

    // Stores value into an int32 0-D view (CudaKernelMemorySpace) by a one-item
    // flat kernel and waits: the flat units' way to zero their counts.
    template <class View>
    void fill_scalar(View const& view, typename View::TF value = {}) {
        submit_kernel(queue_, Dependencies<0>{}, TensorViewFill::Scalar{},
                      Range<int, unsigned long>{1}, 1, 1, std::tuple<>{}, view, value)
            .wait();
    }

    void query_device() const { card_device(); }

    // Null, or the refusal text when a take of the call was refused.
    const char* finish() const;

    // The text of an entry called without its context; nothing is enqueued.
    static const char* without_context();

private:
    CudaQueue queue_;
    ScratchPool pool_;
};

} // namespace zelk::detail
