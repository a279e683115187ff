/* The subhalo finder's pass over the groups of one output. */
#include "lumtrak.h"

int Ncollective;
int Nsubgroups, MaxNsubgroups;
int TotNsubgroups;
struct subgroup_properties *SubGroup;
struct nearest_ngb_data *NgbLoc;
struct nearest_r2_data *R2Loc;
struct r2data *R2list;
MyDouble *Dist2list;

namespace lumtrak_catalogue {
struct id_list *ID_list;
int Nids;
} // namespace lumtrak_catalogue
