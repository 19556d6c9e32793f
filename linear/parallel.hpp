// Row loops of the multigrid solver on the framework's thread pool: contiguous
// row slices per task, so that sums fold in a fixed order for a fixed thread
// count and small coarse levels pay no fork-join overhead.
#pragma once

#include "common/cpu_thread_pool.hpp"
#include "common/overwrite.hpp"

#include <algorithm>
#include <vector>

namespace zelk::zelkplan {

// Fewer rows than this run on the calling thread.
inline constexpr long long mg_parallel_rows = 2048;

namespace detail {

// Tasks that a loop of n rows uses on a pool of T threads.
inline int mg_task_count(int T, long long n) { return (T >= 2 && n >= mg_parallel_rows) ? T : 1; }

// Rows [t·n/T, (t+1)·n/T) of task t; both products in 64 bits before the division.
inline long long mg_slice_begin(long long n, int t, int T) {
    return static_cast<long long>(t) * n / T;
}

template <class Body>
void mg_for_on(CpuThreadPool* pool, int T, long long n, Body&& body) {
    int const tasks = mg_task_count(T, n);
    if (tasks == 1) {
        for (long long i = 0; i < n; ++i) body(i, 0);
        return;
    }
    pool->run_threads(tasks, [&](int t) {
        long long const e = mg_slice_begin(n, t + 1, tasks);
        for (long long i = mg_slice_begin(n, t, tasks); i < e; ++i) body(i, t);
    });
}

template <class F>
double mg_reduce_on(CpuThreadPool* pool, int T, long long n, double init, F&& f, bool is_max) {
    auto fold = [is_max](double acc, double v) {
        if (is_max) return v > acc ? v : acc; // a NaN never replaces the partial
        return acc + v;
    };
    int const tasks = mg_task_count(T, n);
    struct alignas(64) Partial {
        double value;
    };
    std::vector<Partial> partials(static_cast<size_t>(tasks), Partial{init});
    auto run = [&](int t) {
        double acc = init;
        long long const e = mg_slice_begin(n, t + 1, tasks);
        for (long long i = mg_slice_begin(n, t, tasks); i < e; ++i) acc = fold(acc, f(i));
        partials[static_cast<size_t>(t)].value = acc;
    };
    if (tasks == 1)
        run(0);
    else
        pool->run_threads(tasks, run);
    double result = init;
    for (Partial const& p : partials) result = fold(result, p.value);
    return result;
}

// body(b, e, t) once per task over its rows [b, e): the partition of mg_for_on.
template <class Body>
void mg_ranges_on(CpuThreadPool* pool, int T, long long n, Body&& body) {
    int const tasks = mg_task_count(T, n);
    if (tasks == 1) {
        body(0LL, n, 0);
        return;
    }
    pool->run_threads(tasks, [&](int t) { body(mg_slice_begin(n, t, tasks), mg_slice_begin(n, t + 1, tasks), t); });
}

// mg_reduce_on with each task folding its own rows: body(b, e, acc) returns
// acc folded over the rows [b, e) in increasing order.
template <class Body>
double mg_reduce_ranges_on(CpuThreadPool* pool, int T, long long n, double init, Body&& body, bool is_max) {
    int const tasks = mg_task_count(T, n);
    if (tasks == 1) return body(0LL, n, init);
    struct alignas(64) Partial {
        double value;
    };
    std::vector<Partial> partials(static_cast<size_t>(tasks), Partial{init});
    pool->run_threads(tasks, [&](int t) {
        partials[static_cast<size_t>(t)].value = body(mg_slice_begin(n, t, tasks), mg_slice_begin(n, t + 1, tasks), init);
    });
    double result = init;
    for (Partial const& p : partials) result = is_max ? (p.value > result ? p.value : result) : result + p.value;
    return result;
}

template <class Count>
void mg_offsets_on(CpuThreadPool* pool, int T, long long n, long long* offsets, Count&& count) {
    int const tasks = mg_task_count(T, n);
    if (tasks == 1) {
        long long s = 0;
        for (long long i = 0; i < n; ++i) {
            offsets[i] = s;
            s += count(i);
        }
        offsets[n] = s;
        return;
    }
    std::vector<long long> first(static_cast<size_t>(tasks) + 1, 0);
    pool->run_threads(tasks, [&](int t) {
        long long s = 0;
        long long const e = mg_slice_begin(n, t + 1, tasks);
        for (long long i = mg_slice_begin(n, t, tasks); i < e; ++i) s += count(i);
        first[static_cast<size_t>(t) + 1] = s;
    });
    for (int t = 0; t < tasks; ++t) first[static_cast<size_t>(t) + 1] += first[static_cast<size_t>(t)];
    pool->run_threads(tasks, [&](int t) {
        long long s = first[static_cast<size_t>(t)];
        long long const e = mg_slice_begin(n, t + 1, tasks);
        for (long long i = mg_slice_begin(n, t, tasks); i < e; ++i) {
            offsets[i] = s;
            s += count(i);
        }
        if (t + 1 == tasks) offsets[n] = s;
    });
}

} // namespace detail

// body(i, t) for every row i in [0, n), t the index of the task running it.
template <class Body>
void mg_for(long long n, Body&& body) {
    CpuThreadPool* pool = cpu_thread_pool();
    detail::mg_for_on(pool, pool->thread_count, n, body);
}

// Folds f(i) over [0, n) by maximum or by sum, per task in row order and then
// over the tasks in task order.
template <class F>
double mg_reduce(long long n, double init, F&& f, bool is_max) {
    CpuThreadPool* pool = cpu_thread_pool();
    return detail::mg_reduce_on(pool, pool->thread_count, n, init, f, is_max);
}

// body(b, e, t) once per task over the rows [b, e) that mg_for gives task t.
template <class Body>
void mg_for_ranges(long long n, Body&& body) {
    CpuThreadPool* pool = cpu_thread_pool();
    detail::mg_ranges_on(pool, pool->thread_count, n, body);
}

// mg_reduce by sum with every task folding its rows itself: body(b, e, acc)
// adds the rows [b, e) to acc in increasing order and returns it.
template <class Body>
double mg_reduce_ranges(long long n, double init, Body&& body) {
    CpuThreadPool* pool = cpu_thread_pool();
    return detail::mg_reduce_ranges_on(pool, pool->thread_count, n, init, body, false);
}

// Room for n elements in v, new storage first touched on the process pool
// (reserve_touched) when n rows would run on it.
template <class Vector>
void mg_reserve(Vector& v, std::size_t n) {
    CpuThreadPool* pool = cpu_thread_pool();
    int const tasks = detail::mg_task_count(pool->thread_count, static_cast<long long>(n));
    reserve_touched(v, n, tasks, [&](auto const& body) { pool->run_threads(tasks, body); });
}

// v sized to n elements that the caller then writes, every one of them; new
// storage is first touched on the process pool (mg_reserve).
template <class Vector>
void mg_size_for_overwrite(Vector& v, std::size_t n) {
    mg_reserve(v, n);
    v.resize(n);
}

// body(t) once for every task t in [0, tasks) on the pool (the calling
// thread alone when tasks is 1), for loops that cut their rows themselves.
template <class Body>
void mg_tasks(int tasks, Body&& body) {
    if (tasks <= 1) {
        body(0);
        return;
    }
    cpu_thread_pool()->run_threads(tasks, body);
}

// offsets[i] = Σ_{k<i} count(k) for i in [0, n]: compressed-row offsets from
// row lengths. Integer sums, so the slices scan in parallel with the serial result.
template <class Count>
void mg_offsets(long long n, long long* offsets, Count&& count) {
    CpuThreadPool* pool = cpu_thread_pool();
    detail::mg_offsets_on(pool, pool->thread_count, n, offsets, count);
}

} // namespace zelk::zelkplan
