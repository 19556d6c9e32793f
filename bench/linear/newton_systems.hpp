// A file of the linear systems that the Newton iteration of one solve hands
// its linear solver, in the order they came: the seeds' tree positions
// (LinearSolver::set_order) once, then per system the Laplacian and the
// right-hand side. Written by newton_systems, read by the linear-solver
// comparisons.
//
// Layout (native 64-bit words): magic, n, system count, the n tree
// positions; per system its entry count nnz, offsets (n + 1), cols (nnz),
// weights (nnz), diag (n), b (n).
#pragma once

#include "linear/linear_solver.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zelk::bench {

inline constexpr std::int64_t newton_systems_magic = 0x7a656c6b4c617031; // "zelkLap1"

struct NewtonSystem {
    zelkplan::Laplacian A;
    std::vector<double> b;
};

class NewtonSystemsWriter {
public:
    NewtonSystemsWriter(std::string const& path, long long n) : path_(path), n_(n) {
        f_ = std::fopen(path.c_str(), "wb");
        std::int64_t const head[3] = {newton_systems_magic, n, 0};
        if (f_) std::fwrite(head, sizeof head, 1, f_);
    }
    ~NewtonSystemsWriter() {
        if (!f_) return;
        // The count goes in last, so a file cut short reads as incomplete.
        std::fseek(f_, 2 * sizeof(std::int64_t), SEEK_SET);
        std::int64_t const c = count_;
        std::fwrite(&c, sizeof c, 1, f_);
        std::fclose(f_);
    }
    bool good() const { return f_ != nullptr; }
    void order(std::vector<long long> const& tree_position) { put(tree_position); }
    void add(zelkplan::Laplacian const& A, std::vector<double> const& b) {
        std::int64_t const nnz = A.offsets[static_cast<std::size_t>(A.n)];
        std::fwrite(&nnz, sizeof nnz, 1, f_);
        put(A.offsets);
        put(A.cols);
        put(A.weights);
        put(A.diag);
        put(b);
        ++count_;
    }

private:
    template <class V>
    void put(V const& v) {
        std::fwrite(v.data(), sizeof(v[0]), v.size(), f_);
    }
    std::string path_;
    long long n_;
    std::FILE* f_ = nullptr;
    long long count_ = 0;
};

// Reads the whole file (or, with rows, only what rows [lo, hi) of every
// system need: their offsets, entries, diagonal and right-hand side, the
// other entries of those vectors left zero). False when the file is missing
// or incomplete.
class NewtonSystemsReader {
public:
    explicit NewtonSystemsReader(std::string const& path) {
        f_ = std::fopen(path.c_str(), "rb");
        if (!f_) return;
        std::int64_t head[3];
        if (std::fread(head, sizeof head, 1, f_) != 1 || head[0] != newton_systems_magic || head[2] <= 0) {
            std::fclose(f_);
            f_ = nullptr;
            return;
        }
        n_ = head[1];
        count_ = head[2];
        order_.resize(static_cast<std::size_t>(n_));
        if (std::fread(order_.data(), sizeof(long long), order_.size(), f_) != order_.size()) close();
        long long at = 3 * 8 + 8 * n_;
        for (long long k = 0; f_ && k < count_; ++k) {
            starts_.push_back(at);
            std::int64_t nnz = 0;
            std::fseek(f_, at, SEEK_SET);
            if (std::fread(&nnz, sizeof nnz, 1, f_) != 1) close();
            at += 8 * (1 + (n_ + 1) + 2 * nnz + 2 * n_);
        }
    }
    ~NewtonSystemsReader() { close(); }
    bool good() const { return f_ != nullptr; }
    long long n() const { return n_; }
    long long count() const { return count_; }
    std::vector<long long> const& order() const { return order_; }

    bool read(long long k, NewtonSystem& s, long long lo = 0, long long hi = -1) {
        if (!f_ || k < 0 || k >= count_) return false;
        if (hi < 0) hi = n_;
        std::size_t const n = static_cast<std::size_t>(n_);
        long long at = starts_[static_cast<std::size_t>(k)];
        std::int64_t nnz = 0;
        if (!get(at, &nnz, 1)) return false;
        at += 8;
        zelkplan::Laplacian& A = s.A;
        A.n = n_;
        A.offsets.resize(n + 1);
        if (!get(at, A.offsets.data(), n + 1)) return false;
        at += 8 * (n_ + 1);
        long long const e0 = A.offsets[static_cast<std::size_t>(lo)], e1 = A.offsets[static_cast<std::size_t>(hi)];
        A.cols.assign(static_cast<std::size_t>(nnz), 0);
        A.weights.assign(static_cast<std::size_t>(nnz), 0.0);
        if (!get(at + 8 * e0, A.cols.data() + e0, static_cast<std::size_t>(e1 - e0))) return false;
        at += 8 * nnz;
        if (!get(at + 8 * e0, A.weights.data() + e0, static_cast<std::size_t>(e1 - e0))) return false;
        at += 8 * nnz;
        A.diag.assign(n, 0.0);
        if (!get(at + 8 * lo, A.diag.data() + lo, static_cast<std::size_t>(hi - lo))) return false;
        at += 8 * n_;
        s.b.assign(n, 0.0);
        return get(at + 8 * lo, s.b.data() + lo, static_cast<std::size_t>(hi - lo));
    }

private:
    template <class E>
    bool get(long long at, E* p, std::size_t count) {
        std::fseek(f_, at, SEEK_SET);
        return std::fread(p, sizeof(E), count, f_) == count;
    }
    void close() {
        if (f_) std::fclose(f_);
        f_ = nullptr;
    }
    std::FILE* f_ = nullptr;
    long long n_ = 0, count_ = 0;
    std::vector<long long> order_;
    std::vector<long long> starts_;
};

} // namespace zelk::bench
