/* The particle store: per-task capacities of the four particle arrays and
 * their allocation, together with the per-task exchange tables, once per
 * run.  Nothing here is ever freed, so these blocks stay at the bottom of
 * the arena, below every work array of the run. */
#include <climits>
#include <cstdio>

#include "allvars.h"
#include "proto.h"

namespace {

constexpr double MB = 1048576.0;

/* Truncates a capacity to an int; one that does not fit cannot be indexed. */
int capacity_to_int(double capacity, const char *name)
{
  if(!(capacity < (double) INT_MAX + 1))
    {
      printf("Task=%d: the capacity of %s (%g records) exceeds the largest int; use more tasks or smaller allocation "
             "factors.\n",
             ThisTask, name, capacity);
      endrun(1113);
    }
  return (int) capacity;
}

}  // namespace

/* Capacities from the totals in All: every quotient by NTask is an integer
 * division of 64-bit counts taken first, then the factors are applied and
 * the result truncated toward zero. */
void compute_particle_capacities(void)
{
  long long ntask = NTask;
  double gas_per_task = (double) (All.TotN_gas / ntask);

  All.MaxPart = capacity_to_int(All.PartAllocFactor * (double) (All.TotNumPart / ntask), "P");
  All.MaxPartSph = capacity_to_int(All.PartAllocFactor * gas_per_task, "SphP");

  if(All.TotN_stars != 0)
    All.MaxPartMet = capacity_to_int(
        All.PartAllocFactor * ((double) (All.TotN_stars / ntask) + gas_per_task * All.Generations * All.MetAllocFactor),
        "MetP");
  else
    All.MaxPartMet =
        capacity_to_int((All.PartAllocFactor * gas_per_task) * All.Generations * All.MetAllocFactor, "MetP");

  if(All.TotBHs != 0)
    All.MaxPartBH =
        capacity_to_int(All.PartAllocFactor * ((double) (All.TotBHs / NTask) + gas_per_task * All.BHfactor), "BHP");
  else
    All.MaxPartBH = capacity_to_int((All.PartAllocFactor * gas_per_task) * All.BHfactor, "BHP");
}

void allocate_memory(void)
{
  size_t ntask = NTask;
  size_t maxpart = All.MaxPart > 0 ? All.MaxPart : 0;

  Exportflag = (int *) mymalloc("Exportflag", ntask * sizeof(int));
  Exportindex = (int *) mymalloc("Exportindex", ntask * sizeof(int));
  Exportnodecount = (int *) mymalloc("Exportnodecount", ntask * sizeof(int));

  Send_count = (int *) mymalloc("Send_count", ntask * sizeof(int));
  Send_offset = (int *) mymalloc("Send_offset", ntask * sizeof(int));
  Recv_count = (int *) mymalloc("Recv_count", ntask * sizeof(int));
  Recv_offset = (int *) mymalloc("Recv_offset", ntask * sizeof(int));

  Sendcount_matrix = (int *) mymalloc("Sendcount_matrix", ntask * ntask * sizeof(int));

  ProcessedFlag = (unsigned char *) mymalloc("ProcessedFlag", maxpart * sizeof(unsigned char));

  NextActiveParticle = (int *) mymalloc("NextActiveParticle", maxpart * sizeof(int));
  NextInTimeBin = (int *) mymalloc("NextInTimeBin", maxpart * sizeof(int));
  PrevInTimeBin = (int *) mymalloc("PrevInTimeBin", maxpart * sizeof(int));

  P = nullptr;
  SphP = nullptr;
  MetP = nullptr;
  BHP = nullptr;

  if(All.MaxPart > 0)
    {
      size_t bytes = maxpart * sizeof(struct particle_data);
      P = (struct particle_data *) mymalloc("P", bytes);
      /* the flag byte and the three links of every slot count as particle storage too */
      size_t bytes_total = bytes + maxpart * (sizeof(unsigned char) + 3 * sizeof(int));
      if(ThisTask == 0)
        printf("\nAllocated %g MByte for particle storage.\n\n", bytes_total / MB);
    }

  if(All.MaxPartSph > 0)
    {
      size_t bytes = (size_t) All.MaxPartSph * sizeof(struct sph_particle_data);
      SphP = (struct sph_particle_data *) mymalloc("SphP", bytes);
      if(ThisTask == 0)
        printf("Allocated %g MByte for storage of SPH data.\n\n", bytes / MB);
    }

  if(All.MaxPartMet > 0)
    {
      size_t bytes = (size_t) All.MaxPartMet * sizeof(struct met_particle_data);
      MetP = (struct met_particle_data *) mymalloc("MetP", bytes);
      if(ThisTask == 0)
        printf("Allocated %g MByte for storage of MET data.\n\n", bytes / MB);
    }

  if(All.MaxPartBH > 0)
    {
      size_t bytes = (size_t) All.MaxPartBH * sizeof(struct bh_particle_data);
      BHP = (struct bh_particle_data *) mymalloc("BHP", bytes);
      if(ThisTask == 0)
        printf("Allocated %g MByte for storage of BH data.\n\n", bytes / MB);
    }

  if(ThisTask == 0)
    fflush(stdout);
}
