// The fake CUDA layer of the test build (see fake_cuda_api.hpp).
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/cuda_support.hpp"
#include "gpu/support/cuda_api.hpp"
#include "gpu/support/emulator.hpp"
#include "gpu/support/fake_cuda_api.hpp"

namespace zelk::detail::fake_cuda {
namespace {

// The card's default limit of dynamic shared memory per block, and what a
// kernel may be raised to on compute capability 7.5.
constexpr int default_dynamic_shared = 48 * 1024;
// The upper bound that func_set_attribute accepts for cudaFuncAttributeMaxDynamicSharedMemorySize.
// A larger value returns cudaErrorInvalidValue and leaves the kernel's limit unchanged.
constexpr int largest_dynamic_shared = 64 * 1024;

// The whole scripted card, one per process, guarded by mutex. Every setter and every fake runtime
// call takes the mutex, so tests may drive it from several threads; only the sticky last error
// lives outside it, per thread.
struct State {
    std::mutex mutex;
    std::vector<LogEntry> log;
    // For each call kind, maps an ordinal to its scripted error. Ordinal 0 covers every call of
    // the kind that has no entry of its own.
    std::map<Call, std::map<int, cudaError_t>> failures;
    // Calls of each kind since the last reset. enter_locked increments the count before matching
    // failures, so the first call has ordinal 1.
    std::map<Call, int> counts;
    cudaStreamCaptureStatus capture = cudaStreamCaptureStatusNone;
    std::map<cudaDeviceAttr, int> attributes;
    cudaFuncAttributes func{};
    int occupancy = 0;
    float elapsed_ms = 0.0f;
    bool host_can_read = true;
    // The handles given out by event_create. Each is a one-byte heap allocation, held here until
    // event_destroy or defaults deletes it.
    std::set<cudaEvent_t> events;
    // The dynamic shared limit raised through func_set_attribute, per kernel handle. A kernel
    // without an entry gets default_dynamic_shared at launch.
    std::map<const void*, int> dynamic_shared_limit;

    // Frees every live event along with restoring the defaults, so events leaked by one test do
    // not count in the next test's live_events.
    void defaults() {
        log.clear();
        failures.clear();
        counts.clear();
        capture = cudaStreamCaptureStatusNone;
        // Only these four attributes are answered; device_get_attribute returns 0 for any other.
        attributes = {{cudaDevAttrWarpSize, 32},
                      {cudaDevAttrMultiProcessorCount, 40},
                      {cudaDevAttrMaxThreadsPerMultiProcessor, 1024},
                      {cudaDevAttrMaxSharedMemoryPerBlock, default_dynamic_shared}};
        func = cudaFuncAttributes{};
        func.numRegs = 32;
        func.maxThreadsPerBlock = 1024;
        occupancy = 4;
        elapsed_ms = 0.25f;
        host_can_read = true;
        // Handles are created as char, so they are deleted as char.
        for (cudaEvent_t e : events) delete reinterpret_cast<char*>(e);
        events.clear();
        dynamic_shared_limit.clear();
    }
    State() { defaults(); }
    // Frees the events still live when the static state is destroyed at exit.
    ~State() {
        for (cudaEvent_t e : events) delete reinterpret_cast<char*>(e);
    }
};

// A function-local static, so the state is built on first use with thread-safe construction.
State& state() {
    static State s;
    return s;
}

// The sticky error that get_last_error returns and clears. It is per thread, so only the thread
// that made the failing call sees it; reset clears only the calling thread's copy.
thread_local cudaError_t last_error = cudaSuccess;

// Logs the call and returns its scripted result; the caller holds the lock.
cudaError_t enter_locked(State& s, LogEntry e) {
    // The count is taken before matching, so a failure scripted with ordinal k hits the k-th call,
    // and an exact ordinal beats the catch-all 0. Example: fail(Call::launch_kernel, e, 2) lets
    // the first launch succeed and makes the second return e.
    int k = ++s.counts[e.call];
    e.result = cudaSuccess;
    auto f = s.failures.find(e.call);
    if (f != s.failures.end()) {
        if (auto it = f->second.find(k); it != f->second.end())
            e.result = it->second;
        else if (auto all = f->second.find(0); all != f->second.end())
            e.result = all->second;
    }
    // Every call is logged with its result, failed ones included.
    s.log.push_back(e);
    // A scripted failure of get_last_error itself is not stored, so the sticky error from earlier
    // calls survives it and the next query returns it.
    if (e.result != cudaSuccess && e.call != Call::get_last_error) last_error = e.result;
    return e.result;
}

cudaError_t enter(LogEntry e) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return enter_locked(s, std::move(e));
}

// Builds a log entry; what n0 to n2 mean for each call kind follows the table in the header.
LogEntry entry(Call c, cudaStream_t stream = nullptr, const void* target = nullptr,
               long long n0 = 0, long long n1 = 0, long long n2 = 0) {
    LogEntry e;
    e.call = c;
    e.result = cudaSuccess;
    e.stream = stream;
    e.target = target;
    e.n0 = n0;
    e.n1 = n1;
    e.n2 = n2;
    return e;
}

// Makes an error found by the fake's own checks (a bad handle, configuration or value) sticky, as
// a runtime failure would be. No second entry is logged, so the call's log entry still shows
// cudaSuccess.
cudaError_t raise(cudaError_t code) {
    last_error = code;
    return code;
}

} // namespace

// Clears last_error only for the calling thread.
void reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.defaults();
    last_error = cudaSuccess;
}

// A later fail with the same call and ordinal replaces the earlier code; scripted failures stay
// until reset.
void fail(Call call, cudaError_t code, int ordinal) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures[call][ordinal] = code;
}

void set_capture_status(cudaStreamCaptureStatus status) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.capture = status;
}

void set_device_attribute(cudaDeviceAttr attribute, int value) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.attributes[attribute] = value;
}

void set_func_attributes(cudaFuncAttributes const& attributes) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.func = attributes;
}

void set_occupancy(int blocks_per_sm) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.occupancy = blocks_per_sm;
}

void set_elapsed_ms(float ms) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.elapsed_ms = ms;
}

void set_host_can_read(bool readable) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.host_can_read = readable;
}

// Returns a copy, so the caller can inspect it while other calls go on.
std::vector<LogEntry> log() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.log;
}

// The count includes failed calls.
int count(Call call) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.counts.find(call);
    return it == s.counts.end() ? 0 : it->second;
}

int live_events() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.events.size());
}

} // namespace zelk::detail::fake_cuda

namespace zelk::detail::cuda_api {

using fake_cuda::Call;
using fake_cuda::enter;
using fake_cuda::entry;
using fake_cuda::LogEntry;
using fake_cuda::state;

const char* get_error_string(cudaError_t code) { return cudaGetErrorString(code); }

// A scripted failure of this call is returned without touching the sticky error. Otherwise the
// call returns the calling thread's sticky error, or cudaSuccess when there is none, and clears
// it.
cudaError_t get_last_error() {
    cudaError_t scripted = enter(entry(Call::get_last_error));
    if (scripted != cudaSuccess) return scripted;
    cudaError_t e = fake_cuda::last_error;
    fake_cuda::last_error = cudaSuccess;
    return e;
}

// Fake operations complete at once, so nothing is pending; synchronising only logs and returns the
// scripted result.
cudaError_t stream_synchronize(cudaStream_t stream) {
    return enter(entry(Call::stream_synchronize, stream));
}

cudaError_t device_synchronize() { return enter(entry(Call::device_synchronize)); }

// Logging and reading the capture status happen under one lock. *status is written only on
// success.
cudaError_t stream_is_capturing(cudaStream_t stream, cudaStreamCaptureStatus* status) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    cudaError_t e = fake_cuda::enter_locked(s, entry(Call::stream_is_capturing, stream));
    if (e == cudaSuccess) *status = s.capture;
    return e;
}

// The fake has a single device, 0.
cudaError_t get_device(int* device) {
    cudaError_t e = enter(entry(Call::get_device));
    if (e == cudaSuccess) *device = 0;
    return e;
}

// device is logged but ignored; every device answers from the same table.
cudaError_t device_get_attribute(int* value, cudaDeviceAttr attribute, int device) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    cudaError_t e = fake_cuda::enter_locked(
        s, entry(Call::device_get_attribute, nullptr, nullptr, attribute, device));
    if (e == cudaSuccess) {
        auto it = s.attributes.find(attribute);
        *value = it == s.attributes.end() ? 0 : it->second;
    }
    return e;
}

// Every kernel gets the attributes given to set_func_attributes; kernel is only logged.
cudaError_t func_get_attributes(cudaFuncAttributes* attributes, const void* kernel) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    cudaError_t e = fake_cuda::enter_locked(s, entry(Call::func_get_attributes, nullptr, kernel));
    if (e == cudaSuccess) *attributes = s.func;
    return e;
}

// A scripted failure returns before the value is checked. Only the dynamic shared size is
// validated and stored; other attributes are accepted and dropped. Example: 65536 is stored, while
// 65537 returns cudaErrorInvalidValue.
cudaError_t func_set_attribute(const void* kernel, cudaFuncAttribute attribute, int value) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    cudaError_t e = fake_cuda::enter_locked(
        s, entry(Call::func_set_attribute, nullptr, kernel, attribute, value));
    if (e != cudaSuccess) return e;
    if (attribute == cudaFuncAttributeMaxDynamicSharedMemorySize) {
        if (value < 0 || value > fake_cuda::largest_dynamic_shared)
            return fake_cuda::raise(cudaErrorInvalidValue);
        s.dynamic_shared_limit[kernel] = value;
    }
    return cudaSuccess;
}

// Answers the scripted occupancy whatever the kernel, block or shared size.
cudaError_t occupancy_max_active_blocks(int* blocks, const void* kernel, int block,
                                        std::size_t dynamic_shared) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    cudaError_t e = fake_cuda::enter_locked(
        s, entry(Call::occupancy, nullptr, kernel, block, static_cast<long long>(dynamic_shared)));
    if (e == cudaSuccess) *blocks = s.occupancy;
    return e;
}

// Behaves like the plain query; flags are only logged, as n2.
cudaError_t occupancy_max_active_blocks_with_flags(int* blocks, const void* kernel, int block,
                                                   std::size_t dynamic_shared, unsigned flags) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    cudaError_t e =
        fake_cuda::enter_locked(s, entry(Call::occupancy_with_flags, nullptr, kernel, block,
                                         static_cast<long long>(dynamic_shared), flags));
    if (e == cudaSuccess) *blocks = s.occupancy;
    return e;
}

// On success *event is a new heap handle registered in events. A scripted failure leaves *event
// untouched.
cudaError_t event_create(cudaEvent_t* event) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    cudaError_t e = fake_cuda::enter_locked(s, entry(Call::event_create));
    if (e != cudaSuccess) return e;
    *event = reinterpret_cast<cudaEvent_t>(new char(0));
    s.events.insert(*event);
    return cudaSuccess;
}

namespace {
// Rejects a handle not made by event_create, or one already destroyed, and makes the error sticky.
cudaError_t live_event(fake_cuda::State& s, cudaEvent_t event) {
    return s.events.count(event) ? cudaSuccess : fake_cuda::raise(cudaErrorInvalidResourceHandle);
}
} // namespace

// Recording has no other effect: elapsed time comes from elapsed_ms, not from when events were
// recorded.
cudaError_t event_record(cudaEvent_t event, cudaStream_t stream) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    cudaError_t e = fake_cuda::enter_locked(s, entry(Call::event_record, stream, event));
    return e != cudaSuccess ? e : live_event(s, event);
}

cudaError_t event_synchronize(cudaEvent_t event) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    cudaError_t e = fake_cuda::enter_locked(s, entry(Call::event_synchronize, nullptr, event));
    return e != cudaSuccess ? e : live_event(s, event);
}

// Only start is logged as the target. Both events must be live, and start is checked first; the
// answer is the scripted elapsed_ms whatever the recording order.
cudaError_t event_elapsed_time(float* ms, cudaEvent_t start, cudaEvent_t stop) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    cudaError_t e = fake_cuda::enter_locked(s, entry(Call::event_elapsed_time, nullptr, start));
    if (e == cudaSuccess) e = live_event(s, start);
    if (e == cudaSuccess) e = live_event(s, stop);
    if (e == cudaSuccess) *ms = s.elapsed_ms;
    return e;
}

cudaError_t event_destroy(cudaEvent_t event) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    cudaError_t e = fake_cuda::enter_locked(s, entry(Call::event_destroy, nullptr, event));
    if (e != cudaSuccess) return e;
    // erase finds nothing for an unknown or already destroyed handle. The memory is freed only
    // when the handle was found.
    if (s.events.erase(event) == 0) return fake_cuda::raise(cudaErrorInvalidResourceHandle);
    delete reinterpret_cast<char*>(event);
    return cudaSuccess;
}

// Device pointers are host memory here, so the memory is set at once. A scripted failure leaves it
// untouched.
cudaError_t memset(void* device, int byte, std::size_t bytes) {
    cudaError_t e =
        enter(entry(Call::memset, nullptr, device, byte, static_cast<long long>(bytes)));
    if (e == cudaSuccess) std::memset(device, byte, bytes);
    return e;
}

// The stream is only logged; the memory is set before the call returns.
cudaError_t memset_async(void* device, int byte, std::size_t bytes, cudaStream_t stream) {
    cudaError_t e =
        enter(entry(Call::memset_async, stream, device, byte, static_cast<long long>(bytes)));
    if (e == cudaSuccess) std::memset(device, byte, bytes);
    return e;
}

// Copies at once, whatever kind is given. kind and the byte count are only logged, and src is not
// recorded.
cudaError_t memcpy_async(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind,
                         cudaStream_t stream) {
    cudaError_t e =
        enter(entry(Call::memcpy_async, stream, dst, kind, static_cast<long long>(bytes)));
    if (e == cudaSuccess) std::memcpy(dst, src, bytes);
    return e;
}

// Logs the answer it gives as n0. A scripted failure of this call is logged but does not change
// the answer.
bool host_can_read(const void* p) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    fake_cuda::enter_locked(s, entry(Call::host_can_read, nullptr, p, s.host_can_read ? 1 : 0));
    return s.host_can_read;
}

// The handle must point to an emu::Kernel, as kernel_handle gives in the test build. The scripted
// result and the shared limit are read under the lock; the checks and the run come after its scope
// closes, so the kernel runs without the state lock held.
cudaError_t launch_kernel(const void* kernel, int grid, int block, void** args,
                          std::size_t dynamic_shared, cudaStream_t stream) {
    auto const* k = static_cast<emu::Kernel const*>(kernel);
    int limit = fake_cuda::default_dynamic_shared;
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        cudaError_t e =
            fake_cuda::enter_locked(s, entry(Call::launch_kernel, stream, kernel, grid, block,
                                             static_cast<long long>(dynamic_shared)));
        if (e != cudaSuccess) return e;
        if (auto it = s.dynamic_shared_limit.find(kernel); it != s.dynamic_shared_limit.end())
            limit = it->second;
    }
    // The block size must be 1 to 1024 and within the body's bound, and the grid at least 1.
    // Example: a flat kernel (bound 128) launched with block 256 returns
    // cudaErrorInvalidConfiguration.
    if (grid < 1 || block < 1 || block > 1024 || block > k->max_threads)
        return fake_cuda::raise(cudaErrorInvalidConfiguration);
    // Unless func_set_attribute raised the limit, 49152 bytes pass and 49153 fail.
    if (dynamic_shared > static_cast<std::size_t>(limit))
        return fake_cuda::raise(cudaErrorInvalidValue);
    // Runs synchronously on the block emulator, so the kernel's effects are visible when the
    // launch returns.
    k->run(emu::Config{grid, block, static_cast<long long>(dynamic_shared)}, args);
    return cudaSuccess;
}

// After logging, the host variant of the support unit does the fill; its result is returned
// unchanged and is not made sticky here.
cudaError_t fill_contiguous(cudaStream_t stream, void* data, long long count, const void* value,
                            int element_bytes) {
    cudaError_t e = enter(entry(Call::fill_contiguous, stream, data, count, element_bytes));
    return e != cudaSuccess ? e
                            : vorn_cuda_fill_contiguous(stream, data, count, value, element_bytes);
}

cudaError_t fill_strided(cudaStream_t stream, void* data, int axes, const long long* extents,
                         const long long* byte_strides, const void* value, int element_bytes) {
    LogEntry e = entry(Call::fill_strided, stream, data, axes, element_bytes);
    // extents and strides are copied only when axes is positive, so a 0-axis call logs empty
    // vectors and never reads the arrays.
    if (axes > 0) {
        e.extents.assign(extents, extents + axes);
        e.strides.assign(byte_strides, byte_strides + axes);
    }
    cudaError_t r = enter(std::move(e));
    return r != cudaSuccess ? r
                            : vorn_cuda_fill_strided(stream, data, axes, extents, byte_strides,
                                                     value, element_bytes);
}

} // namespace zelk::detail::cuda_api
