// A CallContext take function for card calls made by tests, benchmarks and
// the demo. Every take is logged; a take can be refused by its ordinal or by
// its size; granted addresses can sit at a chosen offset from a 16-byte
// boundary. Host memory by default (the test build's "device" memory; each
// take its own allocation of exactly the granted bytes, so AddressSanitizer
// sees every overrun), device memory when asked for and a card exists.
#pragma once

#include <memory>
#include <vector>

#include "common/tensor_arg.hpp"

namespace zelk::host {

class TakeArena {
public:
    struct Options {
        long long refuse_take = 0;   // refuse the take with this ordinal (from 1); 0: none
        long long refuse_above = -1; // refuse takes of more bytes; negative: no limit
        int offset = 0;              // granted address mod 16
        bool device = false;         // device memory (cudaMalloc); refused without a card
    };

    struct Take {
        long long bytes;
        long long alignment;
        void* address; // null: refused
    };

    TakeArena() : TakeArena(Options{}) {}
    explicit TakeArena(Options options);
    ~TakeArena();
    TakeArena(TakeArena const&) = delete;
    TakeArena& operator=(TakeArena const&) = delete;

    // A context whose take function is this arena's.
    CallContext context(CUstream_st* stream = nullptr);

    std::vector<Take> const& takes() const { return takes_; }

    static void* take(void* user, long long bytes, long long alignment);

private:
    void* grant(long long bytes, long long alignment);

    Options options_;
    std::vector<Take> takes_;
    std::vector<std::unique_ptr<unsigned char[]>> host_blocks_;
    std::vector<void*> device_blocks_;
};

} // namespace zelk::host
