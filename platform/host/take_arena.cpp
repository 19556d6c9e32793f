/*
 * Logs every request to the static take function and either grants a block, owned until the arena
 * is destroyed, or returns null as a refusal. A CallContext from context() routes takes here, with
 * the arena as the user pointer.
 */
#include "platform/host/take_arena.hpp"

#include <new>

#if defined(VORN_TAKE_DEVICE)
#include <cuda_runtime_api.h>
#endif

namespace zelk::host {

TakeArena::TakeArena(Options options) : options_(options) {}

TakeArena::~TakeArena() {
#if defined(VORN_TAKE_DEVICE)
    for (void* p : device_blocks_) cudaFree(p);
#endif
}

CallContext TakeArena::context(CUstream_st* stream) {
    return CallContext{stream, &TakeArena::take, this};
}

void* TakeArena::take(void* user, long long bytes, long long alignment) {
    return static_cast<TakeArena*>(user)->grant(bytes, alignment);
}

void* TakeArena::grant(long long bytes, long long alignment) {
    // Ordinals count every earlier take, refused ones included: the first take is 1, and
    // refuse_take = 3 refuses the third call.
    long long const ordinal = static_cast<long long>(takes_.size()) + 1;
    bool const refuse = bytes < 0 || ordinal == options_.refuse_take ||
                        (options_.refuse_above >= 0 && bytes > options_.refuse_above);
    void* p = nullptr;
    if (!refuse) {
        // The block is enlarged by offset bytes and the address advanced past them: 100 bytes at
        // offset 4 allocate 104.
        std::size_t const size =
            static_cast<std::size_t>(bytes) + static_cast<std::size_t>(options_.offset);
        // Without VORN_TAKE_DEVICE a device take leaves p null, a refusal.
        if (options_.device) {
#if defined(VORN_TAKE_DEVICE)
            void* base = nullptr;
            if (cudaMalloc(&base, size) == cudaSuccess) {
                device_blocks_.push_back(base);
                p = static_cast<unsigned char*>(base) + options_.offset;
            }
#endif
        } else {
            std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[size]);
            if (block) {
                p = block.get() + options_.offset;
                host_blocks_.push_back(std::move(block));
            }
        }
    }
    takes_.push_back({bytes, alignment, p});
    return p;
}

} // namespace zelk::host
