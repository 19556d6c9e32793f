// The namespaces of the card code: zelk::gpu holds what the 2-D and the 3-D
// units share (the strided views, the BSP build with its sort and scan, the
// records, host pieces and walk of the cell units); zelk::gpu2d and
// zelk::gpu3d hold the device code of one dimension, which names the shared
// pieces unqualified.
#pragma once

namespace zelk::gpu {}

namespace zelk::gpu2d {
using namespace zelk::gpu;
}

namespace zelk::gpu3d {
using namespace zelk::gpu;
}
