// Stand-in driver until the transport solve is built: the entry's zero fills
// are the whole result.
#include "solve/driver.hpp"

namespace zelk::zelkplan {

void solve(CpuQueue const&, Diagram&, Diagram const&, Domain const&, DensityImage const&, SeedValues const&,
           SeedValues const&, DuplicateList const&, StartBox const&, SolverOptions const&, SeedValues&, History&,
           Statistics&, SeedValues&, Barycentres&, Cost&, GroupIds&) {}

} // namespace zelk::zelkplan
