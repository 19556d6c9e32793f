// Memory-space tags and axis tags. They are empty types that label views;
// a tag never changes a view's layout.
#pragma once

namespace zelk {

struct CpuHostMemorySpace {};
struct CpuKernelMemorySpace {};
struct CudaGlobalMemorySpace {};
struct CudaKernelMemorySpace {};

struct UnnamedAxis {};

struct _batch_0 {};
struct _dim {};
struct _dim_axis {};
struct _dir {};
struct _img_pos_0 {};
struct _img_pos_1 {};
struct _num_boundary {};
struct _num_bsp_node {};
struct _num_bsp_seed {};
struct _num_cell_cum {};
struct _num_cut {};
struct _num_dup {};
struct _num_hist {};
struct _num_knot {};
struct _num_lohi {};
struct _num_memo {};
struct _num_nbr {};
struct _num_point {};
struct _num_start {};
struct _num_start_box {};
struct _num_stat {};
struct _num_step {};
struct _num_thread {};
struct _num_topo {};
struct _num_vertex {};
struct _num_word {};

} // namespace zelk
