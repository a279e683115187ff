/* Writes restart files of a particle store laid down here (gas, stars and
 * black holes, a domain decomposition and a built tree), or resumes from
 * them as start-up does, and dumps the state that the files must carry
 * into "state.<task>" in the working directory:
 *
 *   restart_driver <parameter file> write | read | write_badstar | write_twice | write_nodomain
 *
 * The dump is made by plain copies of the arrays, independent of the
 * layout of the restart files.  "write_badstar" breaks the link of one star
 * before writing; "write_twice" writes two generations; "write_nodomain" writes
 * before any domain decomposition.  After "read" the
 * driver prints the capacities and a few settings. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gsl/gsl_rng.h>
#include <mpi.h>

#include "allvars.h"
#include "proto.h"

namespace {

const int NGLOBAL = 900;

void prepare_settings(const char *paramfile)
{
  read_parameter_file(paramfile);
  mymalloc_init();
  set_units();
  random_generator = gsl_rng_alloc(gsl_rng_ranlxd1);
  gsl_rng_set(random_generator, 42);
  set_random_numbers();
  GrNr = -1;
}

/* A reproducible position in the box from a particle number. */
double coordinate(int g, int axis)
{
  unsigned long long x = (unsigned long long) g * 2862933555777941757ULL + 3037000493ULL * (axis + 1);
  x ^= x >> 29;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 32;
  return (double) (x % 1000003) / 1000003.0;
}

/* Particle g: gas for g % 3 == 0, stars and black holes in a small corner
 * of the box (so that after the decomposition some tasks hold none), dark
 * matter otherwise.  Task (g / 3) mod NTask lays down particle g, so that
 * every task gets its share of each type. */
void make_store(bool decompose)
{
  All.Time = All.TimeBegin;
  All.Ti_Current = 0;
  All.Timebase_interval = (log(All.TimeMax) - log(All.TimeBegin)) / TIMELINE_TICKS;
  set_cosmo_factors_for_current_time();
  set_softenings();
  All.TopNodeAllocFactor = 0.008;
  All.TreeAllocFactor = 0.7;

  long long ntot[PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0};
  auto type_of = [](int g) {
    if(g % 3 == 0)
      return PARTTYPE_GAS;
    if(g % 30 == 1)
      return PARTTYPE_STAR;
    if(g % 90 == 2)
      return PARTTYPE_BH;
    return PARTTYPE_DM;
  };
  for(int g = 0; g < NGLOBAL; g++)
    ntot[type_of(g)]++;

  All.TotNumPart = NGLOBAL;
  All.TotN_gas = ntot[PARTTYPE_GAS];
  All.TotN_stars = ntot[PARTTYPE_STAR];
  All.TotBHs = (int) ntot[PARTTYPE_BH];
  compute_particle_capacities();
  /* the corner's stars and black holes may all end up on one task */
  All.MaxPartMet = (int) All.TotN_stars + 1;
  All.MaxPartBH = All.TotBHs + 1;
  allocate_memory();

  NumPart = N_gas = N_stars = N_BHs = 0;
  for(int pass = 0; pass < 2; pass++) /* gas first */
    for(int g = 0; g < NGLOBAL; g++)
      {
        if((g / 3) % NTask != ThisTask)
          continue;
        int type = type_of(g);
        if((pass == 0) != (type == PARTTYPE_GAS))
          continue;
        int i = NumPart++;
        P[i] = particle_data{};
        P[i].Type = type;
        P[i].ID = 1000 + 7 * (MyIDType) g;
        P[i].Mass = 0.5 + 0.001 * g;
        double extent = (type == PARTTYPE_STAR || type == PARTTYPE_BH) ? 0.05 : 1.0;
        for(int k = 0; k < 3; k++)
          {
            P[i].Pos[k] = All.BoxSize * extent * coordinate(g, k);
            P[i].Vel[k] = 0.01 * (coordinate(g, k + 3) - 0.5);
            P[i].GravAccel[k] = 1e-3 * (coordinate(g, k + 6) - 0.5);
          }
        P[i].TimeBin = 20 + g % 5;
        P[i].Ti_begstep = 0;
        P[i].Ti_current = 0;
        P[i].GrNr = GRNR_NONE;
        for(int k = 0; k < 6; k++)
          P[i].GravCost[k] = 1 + g % 4;
        if(type == PARTTYPE_GAS)
          {
            SphP[i] = sph_particle_data{};
            SphP[i].Entropy = 1 + g;
            SphP[i].Density = 2 + g;
            SphP[i].Metals[0] = 0.75;
            SphP[i].Ti_begstep = g;
            P[i].Hsml = 0.1 + 0.001 * g;
            N_gas++;
          }
        if(type == PARTTYPE_STAR)
          {
            P[i].MetID = N_stars;
            MetP[N_stars] = met_particle_data{};
            MetP[N_stars].PID = i;
            MetP[N_stars].StarBirthTime = 0.001 * g;
            MetP[N_stars].InitialMass = P[i].Mass;
            N_stars++;
          }
        if(type == PARTTYPE_BH)
          {
            P[i].BHID = N_BHs;
            BHP[N_BHs] = bh_particle_data{};
            BHP[N_BHs].PID = i;
            BHP[N_BHs].BH_Mass = 1e-4 * g;
            BHP[N_BHs].BH_MostMassiveProgenitorID = P[i].ID;
            N_BHs++;
          }
      }

  if(decompose)
    {
      domain_Decomposition(0, 0);
      force_treebuild(NumPart, nullptr);
    }

  /* state that the files must bring back as it was */
  for(int k = 0; k < 17; k++)
    gsl_rng_uniform(random_generator);
  SelRnd = 4711 + ThisTask;
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = (b * 7 + ThisTask) % 3 == 0;
}

template <typename T>
void dump(FILE *fd, const T *data, long long n)
{
  if(n > 0)
    fwrite(data, sizeof(T), n, fd);
}

/* Everything the restart files carry besides the settings record, whose
 * restored copy is checked field by field by the tests that need it. */
void dump_state(void)
{
  std::string name = "state." + std::to_string(ThisTask);
  FILE *fd = fopen(name.c_str(), "w");
  int counts[] = {NumPart, N_gas, N_stars, N_BHs, Stars_converted, SelRnd, NTopleaves, NTopnodes, Numnodestree};
  dump(fd, counts, 9);
  dump(fd, P, NumPart);
  dump(fd, SphP, N_gas);
  dump(fd, MetP, N_stars);
  dump(fd, BHP, N_BHs);
  dump(fd, (const char *) gsl_rng_state(random_generator), (long long) gsl_rng_size(random_generator));
  dump(fd, RndTable, RANDOM_TABLE_LENGTH);
  dump(fd, TimeBinActive, NTIMEBINS);
  if(!domain_allocated_flag || !tree_allocated_flag)
    {
      fclose(fd);
      return;
    }
  dump(fd, Nodes_base, Numnodestree);
  dump(fd, Extnodes_base, Numnodestree);
  dump(fd, Father, NumPart);
  dump(fd, Nextnode, NumPart);
  dump(fd, Nextnode + All.MaxPart, NTopnodes);
  dump(fd, DomainStartList, (long long) NTask * MULTIPLEDOMAINS);
  dump(fd, DomainEndList, (long long) NTask * MULTIPLEDOMAINS);
  dump(fd, TopNodes, NTopnodes);
  dump(fd, DomainTask, NTopnodes);
  dump(fd, DomainNodeIndex, NTopleaves);
  dump(fd, DomainCorner, 3);
  dump(fd, DomainCenter, 3);
  dump(fd, &DomainLen, 1);
  dump(fd, &DomainFac, 1);
  fclose(fd);
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  if(argc < 3)
    {
      printf("usage: restart_driver <parameter file> write|read|write_badstar|write_twice|write_nodomain\n");
      MPI_Finalize();
      return 2;
    }
  std::string scenario = argv[2];
  WallclockTime = second();
  prepare_settings(argv[1]);

  if(scenario == "read")
    {
      RestartFlag = 1;
      resume_from_restart_files();
      dump_state();
      if(ThisTask == 0)
        printf("resumed: MaxPart=%d MaxPartSph=%d MaxPartMet=%d MaxPartBH=%d old_MaxPart=%d new_MaxPart=%d "
               "ErrTolIntAccuracy=%g SofteningHalo=%g\n",
               All.MaxPart, All.MaxPartSph, All.MaxPartMet, All.MaxPartBH, old_MaxPart, new_MaxPart,
               All.ErrTolIntAccuracy, All.SofteningHalo);
    }
  else
    {
      make_store(scenario != "write_nodomain");
      if(scenario == "write_twice")
        restart(0);
      if(scenario == "write_badstar" && N_stars > 0)
        MetP[N_stars - 1].PID = NumPart;
      restart(0);
      /* what the main loop does next, and a resume right after reading */
      set_random_numbers();
      dump_state();
    }

  MPI_Barrier(MPI_COMM_WORLD);
  if(ThisTask == 0)
    printf("driver done\n");
  fflush(stdout);
  MPI_Finalize();
  return 0;
}
