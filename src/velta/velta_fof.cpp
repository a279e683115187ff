/* Galaxy-formation sums of the friends-of-friends groups: star-forming and
 * other gas, stars, their elements, maximum temperatures and potentials.
 * The records hold element masses, so the element sums are masses; the
 * metallicities are fractions and are weighted by particle mass, and so is
 * the iron from SNIa (smoothed or not), which the records hold as a
 * fraction of the particle's mass between enrichment passes.  All sums
 * become means on the owning task, each divided by the mass of its phase. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <cstring>

#include <mpi.h>

#include "../allvars.h"
#include "../fof.h"
#include "../proto.h"
#include "velta_cooling.h"
#include "velta_yields.h"
#include "velta_vars.h"

namespace {

/* the sums of one phase (star-forming gas, other gas or stars) */
struct phase_sums {
  MyDouble *metals, *metal_mass, *metals_smoothed, *metal_mass_smoothed;
  MyDouble *iron_snia, *iron_snia_smoothed;
  MyDouble *max_temp, *max_temp_aexp, *potential;
};

phase_sums star_forming_gas(struct group_properties *g)
{
  return {g->SFMetals,
          &g->SFMetalMass,
          g->SFMetalsSmoothed,
          &g->SFMetalMassSmoothed,
          &g->SFIronFromSNIa,
          &g->SFIronFromSNIaSmoothed,
          &g->MassWeightedMaxTemp_sf,
          &g->MassWeightedMaxTempAExp_sf,
          &g->MassWeightedPotential_sf};
}

phase_sums other_gas(struct group_properties *g)
{
  return {g->NSFMetals,
          &g->NSFMetalMass,
          g->NSFMetalsSmoothed,
          &g->NSFMetalMassSmoothed,
          &g->NSFIronFromSNIa,
          &g->NSFIronFromSNIaSmoothed,
          &g->MassWeightedMaxTemp_nsf,
          &g->MassWeightedMaxTempAExp_nsf,
          &g->MassWeightedPotential_nsf};
}

phase_sums stars(struct group_properties *g)
{
  return {g->StarMetals,
          &g->StarMetalMass,
          g->StarMetalsSmoothed,
          &g->StarMetalMassSmoothed,
          &g->StarIronFromSNIa,
          &g->StarIronFromSNIaSmoothed,
          &g->MassWeightedMaxTemp_stars,
          &g->MassWeightedMaxTempAExp_stars,
          &g->MassWeightedPotential_stars};
}

/* one particle's contribution; the element arrays are masses already, the
 * metallicities and the iron fractions are weighted by the particle's mass */
template <typename Record>
void add_particle(const phase_sums &s, const Record &rec, double m, double potential)
{
  for(int k = 0; k < BG_NELEMENTS; k++)
    {
      s.metals[k] += rec.Metals[k];
      s.metals_smoothed[k] += rec.MetalsSmoothed[k];
    }
  *s.metal_mass += rec.Metallicity * m;
  *s.metal_mass_smoothed += rec.MetallicitySmoothed * m;
  *s.iron_snia += rec.IronFromSNIa * m;
  *s.iron_snia_smoothed += rec.IronFromSNIaSmoothed * m;
  *s.max_temp += rec.MaximumTemperature * m;
  *s.max_temp_aexp += rec.TimeMaximumTemperature * m;
  *s.potential += potential * m;
}

void add_phase(const phase_sums &to, const phase_sums &from)
{
  for(int k = 0; k < BG_NELEMENTS; k++)
    {
      to.metals[k] += from.metals[k];
      to.metals_smoothed[k] += from.metals_smoothed[k];
    }
  *to.metal_mass += *from.metal_mass;
  *to.metal_mass_smoothed += *from.metal_mass_smoothed;
  *to.iron_snia += *from.iron_snia;
  *to.iron_snia_smoothed += *from.iron_snia_smoothed;
  *to.max_temp += *from.max_temp;
  *to.max_temp_aexp += *from.max_temp_aexp;
  *to.potential += *from.potential;
}

void divide_phase(const phase_sums &s, double mass)
{
  if(mass <= 0)
    return;
  for(int k = 0; k < BG_NELEMENTS; k++)
    {
      s.metals[k] /= mass;
      s.metals_smoothed[k] /= mass;
    }
  *s.metal_mass /= mass;
  *s.metal_mass_smoothed /= mass;
  *s.iron_snia /= mass;
  *s.iron_snia_smoothed /= mass;
  *s.max_temp /= mass;
  *s.max_temp_aexp /= mass;
  *s.potential /= mass;
}

/* Whether the particles determine a catalogue block, named by the particle
 * block or the subhalo catalogue field whose units it takes. */
bool determined(enum iofields quantity)
{
  return output_determines_block(quantity);
}

bool determined(enum siofields field)
{
  return block_determined_in_sub(field);
}

}  // namespace

void velta_fof_compute_group_properties(int gr, int start, int len)
{
  struct group_properties *g = &Group[gr];

  for(int n = start; n < start + len; n++)
    {
      int i = FOF_PList[n].Pindex;
      double m = P[i].Mass;

      if(P[i].Type == PARTTYPE_GAS)
        {
          const struct sph_particle_data &gas = SphP[i];
          g->Sfr += gas.Sfr;
          /* the particle's own index: the group finder keeps the original order */
          double temperature = velta_get_temperature(i);
          if(gas.Sfr > 0)
            {
              g->SFMass += m;
              g->MassWeightedTemperature_sf += temperature * m;
              g->MassWeightedEntropy_sf += gas.Entropy * m;
              add_particle(star_forming_gas(g), gas, m, P[i].Potential);
            }
          else
            {
              g->NSFMass += m;
              g->MassWeightedTemperature_nsf += temperature * m;
              g->MassWeightedEntropy_nsf += gas.Entropy * m;
              add_particle(other_gas(g), gas, m, P[i].Potential);
            }
        }
      else if(P[i].Type == PARTTYPE_STAR)
        {
          const struct met_particle_data &star = MetP[P[i].MetID];
          g->InitialMassWeightedStellarAge +=
              star.InitialMass * velta_get_elapsed_time(star.StarBirthTime, All.Time, 1);
          g->InitialMassWeightedStellarBirthZ += star.InitialMass * (1 / star.StarBirthTime - 1);
          g->StarInitialMass += star.InitialMass;
          g->StarMass += m;
          add_particle(stars(g), star, m, P[i].Potential);
        }
    }
}

/* The imports are sorted by label like the local records; each is added to
 * the first local record whose label is not smaller, as the base sums were. */
void velta_add_imported(int nimport)
{
  for(int i = 0, start = 0; i < nimport; i++)
    {
      struct group_properties *g = &Group[fof_import_target(i, &start)];
      struct group_properties *in = &get_Group[i];

      g->Sfr += in->Sfr;
      g->SFMass += in->SFMass;
      g->NSFMass += in->NSFMass;
      g->StarMass += in->StarMass;
      g->StarInitialMass += in->StarInitialMass;
      g->MassWeightedTemperature_sf += in->MassWeightedTemperature_sf;
      g->MassWeightedTemperature_nsf += in->MassWeightedTemperature_nsf;
      g->MassWeightedEntropy_sf += in->MassWeightedEntropy_sf;
      g->MassWeightedEntropy_nsf += in->MassWeightedEntropy_nsf;
      g->InitialMassWeightedStellarAge += in->InitialMassWeightedStellarAge;
      g->InitialMassWeightedStellarBirthZ += in->InitialMassWeightedStellarBirthZ;
      add_phase(star_forming_gas(g), star_forming_gas(in));
      add_phase(other_gas(g), other_gas(in));
      add_phase(stars(g), stars(in));
    }
}

void velta_finish_group_properties(void)
{
  for(int i = 0; i < NgroupsExt; i++)
    {
      struct group_properties *g = &Group[i];
      if(g->MinIDTask != (MyIDType) ThisTask)
        continue;

      divide_phase(star_forming_gas(g), g->SFMass);
      divide_phase(other_gas(g), g->NSFMass);
      divide_phase(stars(g), g->StarMass);
      if(g->SFMass > 0)
        {
          g->MassWeightedTemperature_sf /= g->SFMass;
          g->MassWeightedEntropy_sf /= g->SFMass;
        }
      if(g->NSFMass > 0)
        {
          g->MassWeightedTemperature_nsf /= g->NSFMass;
          g->MassWeightedEntropy_nsf /= g->NSFMass;
        }
      if(g->StarInitialMass > 0)
        {
          g->InitialMassWeightedStellarAge /= g->StarInitialMass;
          g->InitialMassWeightedStellarBirthZ /= g->StarInitialMass;
        }
    }
}

/* Gas, stars and black holes in a group take the virial temperature of the
 * group's total mass as the temperature of their host halo; a particle
 * outside every group keeps the temperature of its last host. */
void velta_tag_particles_with_halo_mass(void)
{
  double t0 = second();

  size_t nbytes = (size_t) (TotNgroups + 1) * sizeof(double);
  double *GroupMassArray = (double *) mymalloc("GroupMassArray", nbytes);
  double *groupMassArray = (double *) mymalloc("groupMassArray", nbytes);
  for(int g = 0; g <= TotNgroups; g++)
    GroupMassArray[g] = groupMassArray[g] = 0;

  for(int i = 0; i < Ngroups; i++)
    {
      if(Group[i].GrNr < 1 || Group[i].GrNr > TotNgroups)
        {
          printf("task %d: group %d has number %d outside 1 to %d\n", ThisTask, i, Group[i].GrNr, TotNgroups);
          fflush(stdout);
          endrun(99726);
        }
      groupMassArray[Group[i].GrNr] = Group[i].Mass;
    }

  MPI_Allreduce(groupMassArray, GroupMassArray, TotNgroups + 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  myfree(groupMassArray);

  if(ThisTask == 0)
    {
      double largest = -1, smallest = 1e35;
      for(int g = 1; g <= TotNgroups; g++)
        {
          largest = std::max(largest, GroupMassArray[g]);
          smallest = std::min(smallest, GroupMassArray[g]);
        }
      printf("LargestGroup = %f; SmallestGroup = %f\n", largest, smallest);
      fflush(stdout);
    }

  for(int i = 0; i < NumPart; i++)
    {
      if(P[i].GrNr == 0)
        {
          printf("task %d: particle %d (ID %llu) has group number 0\n", ThisTask, i, (unsigned long long) P[i].ID);
          fflush(stdout);
          endrun(500200);
        }
      if(P[i].GrNr > TotNgroups)
        continue;

      double mass_cgs = GroupMassArray[P[i].GrNr] * All.UnitMass_in_g / All.HubbleParam;
      switch(P[i].Type)
        {
          case PARTTYPE_GAS:
            SphP[i].HostHalo.Tvir_Mass = velta_compute_tvir_from_halomass(mass_cgs, All.cf_Hz);
            break;
          case PARTTYPE_STAR:
            MetP[P[i].MetID].HostHalo.Tvir_Mass = velta_compute_tvir_from_halomass(mass_cgs, All.cf_Hz);
            break;
          case PARTTYPE_BH:
            BHP[P[i].BHID].HostHalo.Tvir_Mass = velta_compute_tvir_from_halomass(mass_cgs, All.cf_Hz);
            break;
          default:
            break;
        }
    }

  myfree(GroupMassArray);

  if(ThisTask == 0)
    {
      printf("tagging gas particles with halo masses took = %g sec\n", timediff(t0, second()));
      fflush(stdout);
    }
}

/* The galaxy-formation sums of the task's groups, one float per group and
 * block, appended to the binary ID file `fname`, or as datasets inside
 * "/FOF" of the HDF5 catalogue "`fname`.hdf5". */
void velta_fof_save_local_catalogue(int num, char *fname)
{
  (void) num;
  const int N = Ngroups;
  const bool hdf5 = All.FoFFormat == 3;

  FILE *fd = nullptr;
  hid_t file = -1, fof = -1;
  std::string name = fname;
  if(!hdf5)
    {
      fd = fopen(fname, "a");
      if(!fd)
        {
          printf("velta_fof_save_local_catalogue: can't open file `%s`\n", fname);
          fflush(stdout);
          endrun(1183);
        }
    }
  else
    {
      name += ".hdf5";
      file = my_hdf5_checked(H5Fopen(name.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
      fof = my_hdf5_checked(H5Gopen1(file, "/FOF"));
    }

  /* units: the particle block or the catalogue field whose unit
   * attributes describe the values, and whose quantity they are.  A block
   * that the particles do not determine is left out of the HDF5 file and
   * keeps its place in the binary layout as NaN, which no reader can take
   * for a value. */
  auto put = [&](hid_t where, const char *dataset, auto units, auto get) {
    const bool known = determined(units);
    if(hdf5 && !known)
      return;
    float *buf = (float *) mymalloc("buf", (size_t) std::max(N, 1) * sizeof(float));
    for(int i = 0; i < N; i++)
      buf[i] = known ? (float) get(Group[i]) : NAN;
    if(hdf5)
      {
        hsize_t dims[1] = {(hsize_t) N};
        velta_H5Dwrite(dataset, buf, my_hdf5_float, 1, dims, where, units);
      }
    else
      my_fwrite(buf, sizeof(float), (size_t) N, fd);
    myfree(buf);
  };
  auto open_group = [&](hid_t parent, const char *group) {
    return hdf5 ? my_hdf5_checked(H5Gcreate1(parent, group, 0)) : (hid_t) -1;
  };
  auto close_group = [&](hid_t group) {
    if(group >= 0)
      my_hdf5_checked(H5Gclose(group));
  };

  /* the 27 blocks of one phase: gas (star-forming or not) or stars */
  struct phase {
    const char *group;
    MyDouble (group_properties::*metals)[BG_NELEMENTS];
    MyDouble (group_properties::*metals_smoothed)[BG_NELEMENTS];
    MyDouble group_properties::*metal_mass, group_properties::*iron, group_properties::*metal_mass_smoothed,
        group_properties::*iron_smoothed, group_properties::*max_temp, group_properties::*max_temp_aexp;
  };
  auto write_elements = [&](hid_t g, const char *group, const phase &ph, bool smoothed) {
    hid_t eg = determined(smoothed ? IO_VELTA_METALS_SMOOTHED : IO_VELTA_METALS) ? open_group(g, group) : -1;
    for(int k = 0; k < BG_NELEMENTS; k++)
      {
        if(smoothed)
          put(eg, ElementNames[k], IO_VELTA_METALS_SMOOTHED,
              [&](const group_properties &gr) { return (gr.*ph.metals_smoothed)[k]; });
        else
          put(eg, ElementNames[k], IO_VELTA_METALS, [&](const group_properties &gr) { return (gr.*ph.metals)[k]; });
      }
    close_group(eg);
  };
  auto write_phase_tail = [&](hid_t g, const phase &ph) {
    write_elements(g, "ElementAbundance", ph, false);
    put(g, "Metallicity", IO_VELTA_METALLICITY, [&](const group_properties &gr) { return gr.*ph.metal_mass; });
    put(g, "IronMassFracFromSNIa", IO_VELTA_IRON_FROM_SNIA, [&](const group_properties &gr) { return gr.*ph.iron; });
    write_elements(g, "SmoothedElementAbundance", ph, true);
    put(g, "SmoothedMetallicity", IO_VELTA_METALLICITY_SMOOTHED,
        [&](const group_properties &gr) { return gr.*ph.metal_mass_smoothed; });
    put(g, "SmoothedIronMassFracFromSNIa", IO_VELTA_IRON_FROM_SNIA_SMOOTHED,
        [&](const group_properties &gr) { return gr.*ph.iron_smoothed; });
    put(g, "MaximumTemperature", IO_VELTA_MAX_TEMPERATURE,
        [&](const group_properties &gr) { return gr.*ph.max_temp; });
    put(g, "AExpMaximumTemperature", IO_VELTA_TIME_MAX_TEMPERATURE,
        [&](const group_properties &gr) { return gr.*ph.max_temp_aexp; });
  };

  put(fof, "StarFormationRate", IO_VELTA_SFR, [](const group_properties &g) { return g.Sfr; });

  struct gas_phase {
    phase ph;
    MyDouble group_properties::*temperature, group_properties::*entropy, group_properties::*mass;
  };
  const gas_phase gas[2] = {
      {{"SF", &group_properties::SFMetals, &group_properties::SFMetalsSmoothed, &group_properties::SFMetalMass, &group_properties::SFIronFromSNIa,
        &group_properties::SFMetalMassSmoothed, &group_properties::SFIronFromSNIaSmoothed,
        &group_properties::MassWeightedMaxTemp_sf, &group_properties::MassWeightedMaxTempAExp_sf},
       &group_properties::MassWeightedTemperature_sf,
       &group_properties::MassWeightedEntropy_sf,
       &group_properties::SFMass},
      {{"NSF", &group_properties::NSFMetals, &group_properties::NSFMetalsSmoothed, &group_properties::NSFMetalMass, &group_properties::NSFIronFromSNIa,
        &group_properties::NSFMetalMassSmoothed, &group_properties::NSFIronFromSNIaSmoothed,
        &group_properties::MassWeightedMaxTemp_nsf, &group_properties::MassWeightedMaxTempAExp_nsf},
       &group_properties::MassWeightedTemperature_nsf,
       &group_properties::MassWeightedEntropy_nsf,
       &group_properties::NSFMass},
  };
  for(int p = 0; p < 2; p++)
    {
      const gas_phase &gp = gas[p];
      hid_t g = open_group(fof, gp.ph.group);
      put(g, "Temperature", IO_VELTA_TEMP, [&](const group_properties &gr) { return gr.*gp.temperature; });
      put(g, "Entropy", IO_ENTROPY, [&](const group_properties &gr) { return gr.*gp.entropy; });
      put(g, "Mass", IO_MASS, [&](const group_properties &gr) { return gr.*gp.mass; });
      write_phase_tail(g, gp.ph);
      close_group(g);
    }

  phase stars = {"Stars", &group_properties::StarMetals, &group_properties::StarMetalsSmoothed, &group_properties::StarMetalMass, &group_properties::StarIronFromSNIa,
                 &group_properties::StarMetalMassSmoothed, &group_properties::StarIronFromSNIaSmoothed,
                 &group_properties::MassWeightedMaxTemp_stars, &group_properties::MassWeightedMaxTempAExp_stars};
  hid_t g = open_group(fof, "Stars");
  /* an age in Gyr, not a birth expansion factor: the subhalo catalogue's field of the same quantity */
  put(g, "InitialMassWeightedStellarAge", SIO_VELTA_STELLAR_AGE,
      [](const group_properties &gr) { return gr.InitialMassWeightedStellarAge; });
  put(g, "Mass", IO_MASS, [](const group_properties &gr) { return gr.StarMass; });
  put(g, "InitialMass", IO_VELTA_INITIAL_MASS, [](const group_properties &gr) { return gr.StarInitialMass; });
  write_phase_tail(g, stars);
  close_group(g);

  if(hdf5)
    {
      my_hdf5_checked(H5Gclose(fof));
      my_hdf5_checked(H5Fclose(file));
    }
  else
    fclose(fd);
}

/* ------------------------------------------------------------------------ */
/* black-hole seeding                                                        */

namespace {
constexpr int TAG_BH_SEED = 49;
}

/* The densest gas particle of every owned group whose dark matter reaches
 * the dark-matter share of the seeding mass, and which holds gas but no
 * black hole yet, becomes a black hole on the task that holds it.  The
 * particle stays in the gas block with its gas record until the next
 * compaction, which Stars_converted announces. */
void fof_make_black_holes(void)
{
  double m_dm = All.DMParticleMass;
  double threshold = (All.Omega0 - All.OmegaBaryon) / All.Omega0 * All.MinFoFMassForNewSeed;

  for(int t = 0; t < NTask; t++)
    Send_count[t] = 0;

  for(int i = 0; i < Ngroups; i++)
    if(Group[i].LenType[1] * m_dm >= threshold && Group[i].LenType[5] == 0 && Group[i].index_maxdens >= 0)
      Send_count[Group[i].task_maxdens]++;

  MPI_Alltoall(Send_count, 1, MPI_INT, Recv_count, 1, MPI_INT, MPI_COMM_WORLD);

  int nimport = 0, nexport = 0;
  Send_offset[0] = Recv_offset[0] = 0;
  for(int t = 0; t < NTask; t++)
    {
      nimport += Recv_count[t];
      nexport += Send_count[t];
      if(t > 0)
        {
          Send_offset[t] = Send_offset[t - 1] + Send_count[t - 1];
          Recv_offset[t] = Recv_offset[t - 1] + Recv_count[t - 1];
        }
    }

  int *import_indices = (int *) mymalloc("import_indices", (size_t) nimport * sizeof(int));
  int *export_indices = (int *) mymalloc("export_indices", (size_t) nexport * sizeof(int));

  for(int t = 0; t < NTask; t++)
    Send_count[t] = 0;

  for(int i = 0; i < Ngroups; i++)
    if(Group[i].LenType[1] * m_dm >= threshold && Group[i].LenType[5] == 0 && Group[i].index_maxdens >= 0)
      {
        int t = Group[i].task_maxdens;
        export_indices[Send_offset[t] + Send_count[t]++] = Group[i].index_maxdens;
      }

  memcpy(&import_indices[Recv_offset[ThisTask]], &export_indices[Send_offset[ThisTask]],
         (size_t) Send_count[ThisTask] * sizeof(int));

  /* every pair swaps, also with nothing to move, so that no partner waits
   * on a count it did not expect */
  for(int ngrp = 1; ngrp < (1 << PTask); ngrp++)
    {
      int recvTask = ThisTask ^ ngrp;
      if(recvTask < NTask)
        MPI_Sendrecv(&export_indices[Send_offset[recvTask]], Send_count[recvTask], MPI_INT, recvTask, TAG_BH_SEED,
                     &import_indices[Recv_offset[recvTask]], Recv_count[recvTask], MPI_INT, recvTask, TAG_BH_SEED,
                     MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }

  int ntot;
  MPI_Allreduce(&nimport, &ntot, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);

  if(ThisTask == 0)
    {
      printf("\nMaking %d new black hole particles\n\n", ntot);
      fflush(stdout);
    }

  All.TotBHs += ntot;

  for(int n = 0; n < nimport; n++)
    {
      int i = import_indices[n];

      if(P[i].Type != PARTTYPE_GAS)
        endrun(7772);

      P[i].Type = PARTTYPE_BH;

      if(N_BHs >= All.MaxPartBH)
        {
          printf("On Task=%d with NumPart=%d I tried to make too many BH. Sorry, no space left...(All.MaxPartBH=%d)\n",
                 ThisTask, NumPart, All.MaxPartBH);
          fflush(stdout);
          endrun(8890);
        }

      P[i].BHID = (unsigned int) N_BHs;
      struct bh_particle_data *bh = &BHP[N_BHs];
      bh->PID = (unsigned int) i;
      N_BHs++;

      bh->BH_Mass = All.SeedBlackHoleMass;
      bh->BH_Mdot = 0;
      bh->BH_Energy = 0;
      bh->BH_BirthTime = All.Time;
      bh->BH_TimeLastMerger = 0;
      bh->BH_MostMassiveProgenitorID = P[i].ID;
      bh->BH_CumlAccrMass = 0;
      bh->BH_CumlNumSeeds = 1;

      Stars_converted++;
      TimeBinCountSph[P[i].TimeBin]--;
    }

  All.TotN_gas -= ntot;

  myfree(export_indices);
  myfree(import_indices);
}
