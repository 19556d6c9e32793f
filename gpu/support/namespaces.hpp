// The namespaces of the card code. zelk::gpu2d holds the device code of the
// 2-D units and, by the units' own contract, the pieces that the 2-D and the
// 3-D units share: the strided views, the BSP build with its sort and scan
// (in both BSP units), and the records, host pieces and walk of the cell
// units (gpu3d::Problem is a template over gpu2d::Variant). Those names are
// part of the device kernels' symbols, so they stay where the units put
// them. zelk::gpu3d holds the 3-D device code and names the shared pieces
// unqualified; its own declarations hide the 2-D ones of the same name.
#pragma once

namespace zelk::gpu2d {}

namespace zelk::gpu3d {
using namespace zelk::gpu2d;
}
