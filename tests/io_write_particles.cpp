/*
 * Builds a deterministic particle set for the output tests: each field of particle g is a
 * closed-form function of g, so every run recreates the same values. known_startup must run first,
 * to read the parameters and set up the arena, units and cooling. set_known_timeline then fixes
 * the current tick, the time and the mesh step. make_known_particles fills this task's share of P,
 * SphP, MetP and BHP in a scrambled order. The raw-copy helpers snapshot these arrays so that two
 * states can be compared byte by byte.
 */
#include "io_write_particles.h"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "proto.h"
#include "velta/velta_cooling.h"
#include "velta/velta_vars.h"

namespace {

/* types by g % 10: no particle of type 3, so one type is absent everywhere */
const int TypeOfRemainder[10] = {0, 0, 0, 1, 1, 1, 4, 4, 2, 5};

// Only type 1 has a table mass; a zero entry makes each particle of that type carry its own mass
// from known_value.
const double MassTableOfKnownRun[PARTTYPE_COUNT] = {0, 0.75, 0, 0, 0, 0};

// The array sizes chosen on the first call, which later calls check against, because the arrays
// are never reallocated.
int capacity_part, capacity_sph, capacity_met, capacity_bh;

/* three particles on the box edges: -B/4 becomes 3B/4, B becomes 0, 2.5 B becomes B/2 */
double known_position(long long g, int k)
{
  const double edges[3][3] = {{-0.25, 1.0, 2.5}, {1.0, 2.5, -0.25}, {2.5, -0.25, 1.0}};
  if(g < 3)
    return edges[g][k] * All.BoxSize;
  // The fraction lies in [0, 1), so the coordinate lies in [-0.25, 1.25) of BoxSize and about a
  // third of the particles start outside the box.
  return ((double) ((g * 7919 + k * 104729 + 13) % 1000003) / 1000003.0 * 1.5 - 0.25) * All.BoxSize;
}

}  // namespace

// The result ranges over [0.5, 0.5 + 996/97], so it is never zero; for example g = 0, j = 1 gives
// 17/97 + 0.5.
double known_value(long long g, int j) { return (double) ((g * 131 + j * 17) % 997) / 97.0 + 0.5; }

// The type repeats every 10 particles, so g = 13 has type 1.
int known_type(long long g) { return TypeOfRemainder[g % 10]; }

// With ntask = 3, g = 13 gives 6 % 3, which is task 0; with 7 or more tasks, tasks numbered 7 and
// above hold nothing.
int known_task(long long g, int ntask) { return (int) ((g % 7) % ntask); }

// IDs start at 2^33 and step by 7919, so g is recovered as (ID - known_id(0)) / 7919.
MyIDType known_id(long long g) { return ((MyIDType) 1 << 33) + (MyIDType) g * 7919; }

void known_startup(const std::string &paramfile)
{
  read_parameter_file(paramfile.c_str());
  mymalloc_init();
  set_units();
  velta_init_chemistry();
  // The time must be at TimeBegin before the cooling set-up and table load that follow.
  All.Time = All.TimeBegin;
  velta_init_cool();
  load_cooling_tables_for_current_time();
  // DumpFlag = 1 is set once, after the parameters and tables are in place.
  DumpFlag = 1;
}

void set_known_timeline(void)
{
  if(All.ComovingIntegrationOn)
    {
      All.Ti_Current = KNOWN_TI_CURRENT;
      // Comoving runs use a logarithmic timeline, where each tick is a fixed step in ln a; plain
      // runs use the linear one below.
      All.Timebase_interval = log(All.TimeMax / All.TimeBegin) / TIMELINE_TICKS;
      All.Time = All.TimeBegin * exp(All.Ti_Current * All.Timebase_interval);
      init_drift_table();
    }
  else
    {
      All.Ti_Current = KNOWN_TI_CURRENT_PLAIN;
      All.Timebase_interval = (All.TimeMax - All.TimeBegin) / TIMELINE_TICKS;
      All.Time = All.TimeBegin + All.Ti_Current * All.Timebase_interval;
    }
  // These offsets match KNOWN_PM_BEGSTEP and KNOWN_PM_ENDSTEP, so the current tick lies inside the
  // mesh step.
  All.PM_Ti_begstep = All.Ti_Current - 3000;
  All.PM_Ti_endstep = All.Ti_Current + 1000;
  /* a snapshot of the synchronisation-point search: the steps that end now
   * have their second half kick still to come */
  SecondHalfKickDone = 0;
  // This runs last because it depends on the All.Time just set.
  set_cosmo_factors_for_current_time();
}

void make_known_particles(long long ntotal, int dead_every)
{
  // Every task walks over all ntotal particles, so each one knows the counts of every task without
  // any communication.
  long long count[PARTTYPE_COUNT] = {0};
  std::vector<int> local_count(NTask), local_gas(NTask), local_stars(NTask), local_bhs(NTask);
  for(long long g = 0; g < ntotal; g++)
    {
      int task = known_task(g, NTask), type = known_type(g);
      count[type]++;
      local_count[task]++;
      local_gas[task] += type == PARTTYPE_GAS;
      local_stars[task] += type == PARTTYPE_STAR;
      local_bhs[task] += type == PARTTYPE_BH;
    }

  if(!P)
    {
      int maxcount = 0, maxgas = 0, maxstars = 0, maxbhs = 0;
      for(int t = 0; t < NTask; t++)
        {
          maxcount = std::max(maxcount, local_count[t]);
          maxgas = std::max(maxgas, local_gas[t]);
          maxstars = std::max(maxstars, local_stars[t]);
          maxbhs = std::max(maxbhs, local_bhs[t]);
        }
      // The 16 spare slots are headroom above the largest count on any task; a later call may use
      // smaller sets but not larger ones.
      All.MaxPart = capacity_part = maxcount + 16;
      All.MaxPartSph = capacity_sph = maxgas + 16;
      All.MaxPartMet = capacity_met = maxstars + 16;
      All.MaxPartBH = capacity_bh = maxbhs + 16;
      allocate_memory();
    }
  if(local_count[ThisTask] > capacity_part || local_gas[ThisTask] > capacity_sph ||
     local_stars[ThisTask] > capacity_met || local_bhs[ThisTask] > capacity_bh)
    {
      printf("known particles: more than the first call allocated\n");
      endrun(1);
    }

  for(int t = 0; t < PARTTYPE_COUNT; t++)
    All.MassTable[t] = MassTableOfKnownRun[t];
  All.TotNumPart = ntotal;
  All.TotN_gas = count[PARTTYPE_GAS];
  All.TotN_stars = count[PARTTYPE_STAR];
  All.TotBHs = (int) count[PARTTYPE_BH];

  /* local order: gas ascending, then every other particle descending, so
   * that the arrays are far from curve order */
  std::vector<long long> mine;
  for(long long g = 0; g < ntotal; g++)
    if(known_task(g, NTask) == ThisTask && known_type(g) == PARTTYPE_GAS)
      mine.push_back(g);
  // Gas fills slots 0 to N_gas-1, so SphP[i] belongs to P[i]; the other types follow in descending
  // g.
  for(long long g = ntotal - 1; g >= 0; g--)
    if(known_task(g, NTask) == ThisTask && known_type(g) != PARTTYPE_GAS)
      mine.push_back(g);

  NumPart = (int) mine.size();
  N_gas = local_gas[ThisTask];
  N_stars = local_stars[ThisTask];
  N_BHs = local_bhs[ThisTask];
  Stars_converted = 0;

  const int comoving = All.ComovingIntegrationOn;
  int kstar = 0, kbh = 0;
  for(int i = 0; i < NumPart; i++)
    {
      long long g = mine[i];
      int type = known_type(g);
      struct particle_data *p = &P[i];
      /* unused fields carry a pattern too, so that byte comparisons see
       * every byte of a record */
      memset(p, (int) ((g * 31 + 7) & 0xff), sizeof(*p));
      p->Type = type;
      p->TimeBin = g % 12;
      integertime dt = p->TimeBin ? ((integertime) 1 << p->TimeBin) : 0;
      // The step start is Ti_Current minus 13g mod (dt+1), so it lies within one step before now;
      // g = 5 has bin 5, dt 32 and 65 % 33 = 32, giving Ti_Current - 32.
      p->Ti_begstep = All.Ti_Current - (integertime) ((g * 13) % (dt + 1));
      p->ID = known_id(g);
      p->Mass = type == PARTTYPE_DM ? All.MassTable[PARTTYPE_DM] : known_value(g, 1);
      // For example, with dead_every = 10, particles 3, 13, 23 and so on get zero mass.
      if(dead_every > 0 && g % dead_every == 3)
        p->Mass = 0;
      for(int k = 0; k < 3; k++)
        {
          p->Pos[k] = known_position(g, k);
          p->Vel[k] = known_value(g, 2 + k) - 1.0;
          // Comoving runs keep these at zero, since their kick factors come from integrals and
          // cannot be recomputed from a closed form.
          p->GravAccel[k] = comoving ? 0 : known_value(g, 5 + k) - 1.0;
          p->GravPM[k] = comoving ? 0 : known_value(g, 8 + k) - 1.0;
        }
      p->Hsml = known_value(g, 11);
      p->GrNr = (int) (g % 5 + 1);
      p->SubNr = (int) (g % 3);
      p->DM_BindingEnergy = -known_value(g, 12);

      if(type == PARTTYPE_GAS)
        {
          struct sph_particle_data *s = &SphP[i];
          memset(s, (int) ((g * 17 + 3) & 0xff), sizeof(*s));
          // One gas particle in four gets a tiny entropy, which spreads the values over many
          // orders of magnitude.
          s->Entropy = known_value(g, 20) * (g % 4 == 0 ? 1e-6 : 1);
          s->WeightedDensity = known_value(g, 21);
          s->Density = known_value(g, 22);
          for(int k = 0; k < 3; k++)
            s->HydroAccel[k] = comoving ? 0 : known_value(g, 23 + k) - 1.0;
          for(int k = 0; k < BG_NELEMENTS; k++)
            {
              s->Metals[k] = known_value(g, 30 + k) * 1e-3;
              s->MetalsSmoothed[k] = known_value(g, 40 + k) * 1e-3;
            }
          s->Metallicity = known_value(g, 50);
          s->MetallicitySmoothed = known_value(g, 51);
          s->IronFromSNIa = known_value(g, 52);
          s->IronFromSNIaSmoothed = known_value(g, 53);
          s->MaximumTemperature = known_value(g, 54);
          s->TimeMaximumTemperature = known_value(g, 55);
          s->MetallicityWeightedRedshift = known_value(g, 56);
          s->MassFromSNIa = known_value(g, 57);
          s->MetalsFromSNIa = known_value(g, 58);
          s->MassFromSNII = known_value(g, 59);
          s->MetalsFromSNII = known_value(g, 60);
          s->MassFromAGB = known_value(g, 61);
          s->MetalsFromAGB = known_value(g, 62);
          s->Sfr = known_value(g, 63);
          s->SfFlag = known_value(g, 64);
          s->HostHalo.Tvir_Mass = known_value(g, 65);
        }
      else if(type == PARTTYPE_STAR)
        {
          // Star records are filled from the end of MetP, so MetP runs in reverse P order and the
          // MetID and PID links matter.
          int slot = N_stars - 1 - kstar++;
          p->MetID = slot;
          struct met_particle_data *m = &MetP[slot];
          memset(m, (int) ((g * 13 + 5) & 0xff), sizeof(*m));
          m->PID = i;
          for(int k = 0; k < BG_NELEMENTS; k++)
            {
              m->Metals[k] = known_value(g, 70 + k) * 1e-3;
              m->MetalsSmoothed[k] = known_value(g, 80 + k) * 1e-3;
            }
          m->Metallicity = known_value(g, 90);
          m->MetallicitySmoothed = known_value(g, 91);
          m->IronFromSNIa = known_value(g, 92);
          m->IronFromSNIaSmoothed = known_value(g, 93);
          m->MaximumTemperature = known_value(g, 94);
          m->TimeMaximumTemperature = known_value(g, 95);
          m->MetallicityWeightedRedshift = known_value(g, 96);
          m->MassFromSNIa = known_value(g, 97);
          m->MetalsFromSNIa = known_value(g, 98);
          m->MassFromSNII = known_value(g, 99);
          m->MetalsFromSNII = known_value(g, 100);
          m->MassFromAGB = known_value(g, 101);
          m->MetalsFromAGB = known_value(g, 102);
          m->StarBirthTime = known_value(g, 103);
          m->BirthDensity = known_value(g, 104);
          m->f_E = known_value(g, 105);
          m->InitialMass = known_value(g, 106);
          m->HostHalo.Tvir = known_value(g, 107);
          m->HostHalo.Tvir_Mass = known_value(g, 108);
          m->LastEnrich_aexp = known_value(g, 109);
          m->StellarEvolutionCounter = (int) (g % 50);
        }
      else if(type == PARTTYPE_BH)
        {
          // Black-hole slots are rotated by half the count: with N_BHs = 5 the first one goes to
          // slot 2 and the fifth to slot 1. The modulus is reached only when at least one black
          // hole exists.
          int slot = (kbh++ + N_BHs / 2) % N_BHs;
          p->BHID = slot;
          struct bh_particle_data *b = &BHP[slot];
          memset(b, (int) ((g * 11 + 1) & 0xff), sizeof(*b));
          b->PID = i;
          b->BH_Mass = known_value(g, 110);
          b->BH_Mdot = known_value(g, 111);
          b->BH_Energy = known_value(g, 112);
          b->BH_Density = known_value(g, 113);
          b->BH_Weighted_Density = known_value(g, 114);
          b->BH_SoundSpeed = known_value(g, 115);
          b->BH_Pressure = known_value(g, 116);
          b->BH_CumlAccrMass = known_value(g, 117);
          b->BH_CumlNumSeeds = (int) (g % 9);
          b->BH_BirthTime = known_value(g, 118);
          for(int k = 0; k < 3; k++)
            b->BH_SurroundingGasVel[k] = known_value(g, 119 + k);
          // The offset from the particle's own ID lets a check find out whether this record moved
          // together with its particle.
          b->BH_MostMassiveProgenitorID = known_id(g) + 5;
          b->BH_TimeLastMerger = known_value(g, 122);
          b->HostHalo.Tvir_Mass = known_value(g, 123);
        }
    }

  All.TotNgroups = KNOWN_TOTNGROUPS;
  // This runs last, once every TimeBin and Ti_begstep has been set.
  reconstruct_timebins();
}

particle_arrays_copy copy_particle_arrays(void)
{
  particle_arrays_copy c;
  c.numpart = NumPart;
  c.ngas = N_gas;
  c.nstars = N_stars;
  c.nbhs = N_BHs;
  // The copy takes raw bytes of the live records only, so slots beyond the counts never affect a
  // comparison.
  c.p.assign((char *) P, (char *) (P + NumPart));
  c.sph.assign((char *) SphP, (char *) (SphP + N_gas));
  c.met.assign((char *) MetP, (char *) (MetP + N_stars));
  c.bh.assign((char *) BHP, (char *) (BHP + N_BHs));
  return c;
}

bool same_particle_arrays(const particle_arrays_copy &a, const particle_arrays_copy &b)
{
  // The counts are compared as well, because arrays of equal bytes could still belong to a
  // different split between types.
  return a.numpart == b.numpart && a.ngas == b.ngas && a.nstars == b.nstars && a.nbhs == b.nbhs && a.p == b.p &&
         a.sph == b.sph && a.met == b.met && a.bh == b.bh;
}
