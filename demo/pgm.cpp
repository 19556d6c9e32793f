#include "demo/pgm.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace zelk::demo {

namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A decimal count of at most 12 digits (larger values are refused by every
// caller anyway), or -1 when the token is anything else.
long long decimal(std::string const& t) {
    if (t.empty() || t.size() > 12) return -1;
    long long v = 0;
    for (char const c : t) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

} // namespace

host::PixelImage read_pgm(std::string const& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open " + path);
    auto fail = [&](char const* what) { throw std::runtime_error(path + ": " + what); };
    // The next whitespace-separated token; a comment runs from '#' to the end
    // of its line and separates tokens as whitespace does. The whitespace
    // that ends the token is consumed, so after maxval the binary pixels
    // start at once.
    auto token = [&](char const* at_end) {
        std::string t;
        for (;;) {
            int c = f.get();
            if (c == EOF) {
                if (t.empty()) fail(at_end);
                return t;
            }
            if (c == '#') {
                while (c != '\n' && c != EOF) c = f.get();
                if (!t.empty()) return t;
                continue;
            }
            if (is_space(c)) {
                if (!t.empty()) return t;
                continue;
            }
            if (t.size() >= 64) fail("token too long");
            t.push_back(static_cast<char>(c));
        }
    };
    std::string const magic = token("truncated header");
    if (magic != "P5" && magic != "P2") fail("not a PGM (P5 or P2)");
    long long dims[3];
    for (long long& d : dims) {
        d = decimal(token("truncated header"));
        if (d < 0) fail("bad number in the header");
    }
    long long const w = dims[0], hgt = dims[1], maxval = dims[2];
    if (w < 1 || hgt < 1 || w > 16384 || hgt > 16384) fail("unsupported size");
    if (maxval < 1 || maxval > 65535) fail("maxval must lie in [1, 65535]");
    std::vector<double> grey(static_cast<std::size_t>(w * hgt));
    for (auto& g : grey) {
        long long v = 0;
        if (magic == "P2") {
            v = decimal(token("truncated pixels"));
            if (v < 0) fail("bad pixel value");
        } else if (maxval < 256) {
            v = f.get();
        } else {
            int const hi = f.get(), lo = f.get();
            v = hi == EOF || lo == EOF ? EOF : hi * 256 + lo;
        }
        if (v == EOF) fail("truncated pixels");
        g = static_cast<double>(std::min(v, maxval)) / static_cast<double>(maxval);
    }
    host::PixelImage im;
    im.rows = w;
    im.cols = hgt;
    double const h = 1.0 / static_cast<double>(std::max(w, hgt));
    im.axes = {h, 0, 0, h};
    im.pixels.resize(grey.size());
    for (long long i = 0; i < w; ++i)
        for (long long j = 0; j < hgt; ++j) im.pixels[i * hgt + j] = grey[(hgt - 1 - j) * w + i];
    return im;
}

} // namespace zelk::demo
