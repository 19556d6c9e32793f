// Arithmetic policies of the geometric templates. Every routine that both
// unit_engine (baseline x86-64, no contraction) and unit_solve or the card
// units (fused multiply-adds) compile takes its policy as a template
// argument, so the two builds are different instances: no symbol of one can
// stand in for the other when objects of both end up in one program.
#pragma once

#include "engine/portable.hpp"

namespace zelk::engine {

// The order of one axis's terms in the node test over a polygon in arrays
// (engine/node_test.hpp); a policy names the order of its users.
struct EngineAxisShare;

// Every product and sum rounded separately, in the order written.
struct PlainArith {
    using node_axis = EngineAxisShare;

    template <class V>
    VORN_HD static V mul_add(V a, V b, V c) { return a * b + c; }
    // a x + b y
    template <class V>
    VORN_HD static V dot2(V a, V x, V b, V y) { return a * x + b * y; }
    // a b - c d
    template <class V>
    VORN_HD static V mul_sub(V a, V b, V c, V d) { return a * b - c * d; }
};

// A product followed by a sum is one fused multiply-add: fma(a, x, b y) for
// a dot product, fma(a, b, -(c d)) for a difference of products.
struct FusedArith {
    using node_axis = EngineAxisShare;

    template <class V>
    VORN_HD static V mul_add(V a, V b, V c) { return fused_mul_add(a, b, c); }
    template <class V>
    VORN_HD static V dot2(V a, V x, V b, V y) { return fused_mul_add(a, x, b * y); }
    template <class V>
    VORN_HD static V mul_sub(V a, V b, V c, V d) { return fused_mul_add(a, b, -(c * d)); }
};

}  // namespace zelk::engine
