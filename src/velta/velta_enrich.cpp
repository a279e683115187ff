/* Enrichment: every star of the active-star chain that enriches this step
 * returns to the gas within its smoothing length what it released since
 * its last enrichment: mass, the mass of each element, the record of the
 * channel that made it, the momentum and kinetic energy the ejecta carry
 * with the star's velocity, optionally a thermal energy of the ejecta and
 * the energy of its type Ia supernovae, smoothly or by stochastic heating.
 * Each gas neighbour receives a share proportional to its kernel weight
 * over its density.
 *
 * Receipts only add: while the pass runs, a receiving particle holds its
 * metal fractions as masses, and its momentum and energy in work arrays.
 * Once every star is done, the particle is made consistent again: velocity
 * from momentum, fractions from its new mass, entropy from the energy that
 * is not in bulk motion.  So the result does not depend on the order in
 * which local and imported stars arrive. */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <mpi.h>

#include "../allvars.h"
#include "../export_import.h"
#include "../proto.h"
#include "velta_vars.h"
#include "velta_yields.h"

namespace {

constexpr int CPU_MISC = 29;
constexpr int CPU_ENRICH = 49;
constexpr int TAG_RECORDS = 35, TAG_RESULTS = 36;
constexpr int ENDRUN_ENRICH_TABLE = 14003;
constexpr int ENDRUN_ENRICH_PSEUDO = 123127;

/* bytes per export: two imported records, the outgoing one, its data_index
 * and data_nodelist */
constexpr double ENRICH_BYTES_PER_EXPORT = 812;

/* the metal logs are written in steps in which this bin is active */
constexpr int METAL_LOG_TIMEBIN = 16;

/* The release of one star over its interval: masses in code units, the
 * number of type Ia supernovae as a number of events. */
struct star_release {
  double Metals[BG_NELEMENTS]; /* per element, hydrogen and helium included */
  double MetalMass;            /* the elements heavier than helium */
  double IronFromSNIa;
  double MassFromSNIa, MetalsFromSNIa;
  double MassFromSNII, MetalsFromSNII;
  double MassFromAGB, MetalsFromAGB;
  double NumberOfSNIa;
};

/* The record of an enriching star in two parts: the particle, and its
 * release with the weights of its neighbours. */
struct metaldata_in {
  /* Particle */
  MyDouble Pos[3];
  MyFloat Vel[3];
  MyFloat Hsml;
  MyIDType ID;
  int NodeList[EXPORT_NODE_SLOTS];
  /* Yield */
  MyDouble Metals[BG_NELEMENTS];
  MyDouble MetalMass;
  MyDouble MetalWeight;
  MyDouble NgbMass;
  MyDouble Number_of_SNIa;
  MyDouble IronFromSNIa;
  MyDouble MassFromSNIa;
  MyDouble MetalsFromSNIa;
  MyDouble MassFromSNII;
  MyDouble MetalsFromSNII;
  MyDouble MassFromAGB;
  MyDouble MetalsFromAGB;
};
static_assert(sizeof(struct metaldata_in) == 256 && offsetof(struct metaldata_in, Hsml) == 48 &&
                  offsetof(struct metaldata_in, ID) == 56 && offsetof(struct metaldata_in, NodeList) == 64 &&
                  offsetof(struct metaldata_in, Metals) == 96 && offsetof(struct metaldata_in, MetalMass) == 168 &&
                  offsetof(struct metaldata_in, Number_of_SNIa) == 192 &&
                  offsetof(struct metaldata_in, MetalsFromAGB) == 248,
              "metaldata_in is the 256-byte wire record");

const struct metaldata_in *MetalDataGet;

/* the release of the star being walked locally */
struct star_release Released;

/* Per star record (by MetID), the release of this step and whether it has
 * been computed.  A star whose walk did not fit into the export table is
 * walked again in the next pass; its release, which also takes the mass off
 * the star, must be computed only once. */
struct star_release *StarRelease;
unsigned char *StarReleaseDone;

/* per gas slot, for the pass: the mass at the first receipt (-1: nothing
 * received), kinetic energy then plus all energy received, momentum then
 * plus all momentum received */
double *OldMass, *ReceivedEnergy;
double **Momentum;

/* formed at the first walk of the process */
int first_walk = 1;
int hydrogen_index, helium_index;
double EjectaSpecificThermalEnergy, SNeTotalEnergy;

void form_enrichment_constants(void)
{
  hydrogen_index = element_index("Hydrogen");
  helium_index = element_index("Helium");

  /* energy per unit mass of code units, in code units */
  double unit_energy_per_mass = All.UnitMass_in_g / All.HubbleParam * All.UnitVelocity_in_cm_per_s *
                                All.UnitVelocity_in_cm_per_s;
  double v_ejecta_cgs = All.SNIa_EjectaVelocity_KMpS * 100000;
  EjectaSpecificThermalEnergy =
      All.AGB_EnergyTransferOn == 1 ? 0.5 * v_ejecta_cgs * v_ejecta_cgs / unit_energy_per_mass : 0;
  SNeTotalEnergy = All.SNIa_EnergyTransferOn == 1 ? All.SNIa_Energy_ERG / unit_energy_per_mass : 0;
}

bool enriches(int i)
{
  enum stellar_physics_flag flag = StellarPhysics[i].dostellarphysics;
  return flag == do_enrich || flag == do_enrich_and_feedback;
}

struct enrich_loop {
  typedef struct metaldata_in in_type;
  typedef export_no_result out_type;

  int first_target() { return FirstActiveStar; }
  int next_target(int i) { return NextActiveStar[i]; }

  int walk_local(int i)
  {
    if(!enriches(i))
      return 0;

    const struct stellarphysicsdata *sp = &StellarPhysics[i];
    struct met_particle_data *star = &MetP[P[i].MetID];
    double dt = std::max(0.0, sp->age_of_star_in_Gyr - sp->age_of_star_in_Gyr_begstep);
    star->LastEnrich_aexp = All.Time;
    if(dt <= 0)
      return 0;

    struct star_release *r = &StarRelease[P[i].MetID];
    if(!StarReleaseDone[P[i].MetID])
      {
        velta_stellar_evolution(sp->age_of_star_in_Gyr_begstep, dt, i, r->Metals, &r->MetalMass, &r->IronFromSNIa,
                                &r->MassFromAGB, &r->MetalsFromAGB, &r->MassFromSNII, &r->MetalsFromSNII,
                                &r->MassFromSNIa, &r->MetalsFromSNIa, &r->NumberOfSNIa);
        StarReleaseDone[P[i].MetID] = 1;
      }
    Released = *r;

    if(velta_do_enrich_evaluate(i, 0, &Nexport, Send_count) < 0)
      return -1;

    star->SNIaRate = Released.NumberOfSNIa / (dt * 1e9);
    return 0;
  }

  void fill_in(struct metaldata_in *in, int i)
  {
    const struct met_particle_data *star = &MetP[P[i].MetID];
    const struct star_release *r = &StarRelease[P[i].MetID];
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      {
        in->Pos[k] = P[i].Pos[k];
        in->Vel[k] = P[i].Vel[k];
      }
    in->Hsml = P[i].Hsml;
    in->ID = P[i].ID;
    for(int k = 0; k < BG_NELEMENTS; k++)
      in->Metals[k] = r->Metals[k];
    in->MetalMass = r->MetalMass;
    in->MetalWeight = star->Weight.MetalWeight;
    in->NgbMass = star->Weight.NgbMass;
    in->Number_of_SNIa = r->NumberOfSNIa;
    in->IronFromSNIa = r->IronFromSNIa;
    in->MassFromSNIa = r->MassFromSNIa;
    in->MetalsFromSNIa = r->MetalsFromSNIa;
    in->MassFromSNII = r->MassFromSNII;
    in->MetalsFromSNII = r->MetalsFromSNII;
    in->MassFromAGB = r->MassFromAGB;
    in->MetalsFromAGB = r->MetalsFromAGB;
  }

  void walk_imported(const struct metaldata_in *in, int j)
  {
    MetalDataGet = in - j;
    velta_do_enrich_evaluate(j, 1, &Nexport, Send_count);
  }
};

/* the first receipt of gas particle j in this pass: fractions become masses */
void open_receipt(int j)
{
  struct sph_particle_data *sph = &SphP[j];
  double m = P[j].Mass;
  sph->Metallicity *= m;
  sph->IronFromSNIa *= m;
  sph->MetalsFromSNIa *= m;
  sph->MetalsFromSNII *= m;
  sph->MetalsFromAGB *= m;

  OldMass[j] = m;
  double v2 = 0;
  for(int k = 0; k < 3; k++)
    {
      v2 += P[j].Vel[k] * P[j].Vel[k];
      Momentum[k][j] = m * P[j].Vel[k];
    }
  ReceivedEnergy[j] = 0.5 * m * v2 * All.cf_a2inv;
}

/* Every gas particle that received something: fractions of its new mass,
 * velocity from its momentum, and the energy beyond its bulk motion as
 * heat.  Energy below the new bulk motion leaves the entropy as it is. */
void renormalise_receivers(void)
{
  for(int i = 0; i < N_gas; i++)
    {
      if(P[i].Type != PARTTYPE_GAS || OldMass[i] < 0)
        continue;

      struct sph_particle_data *sph = &SphP[i];
      double f = P[i].Mass > 0 ? 1 / P[i].Mass : 0;

      sph->Metallicity *= f;
      sph->IronFromSNIa *= f;
      sph->MetalsFromSNIa *= f;
      sph->MetalsFromSNII *= f;
      sph->MetalsFromAGB *= f;

      double v2 = 0;
      for(int k = 0; k < 3; k++)
        {
          P[i].Vel[k] = f * Momentum[k][i];
          v2 += P[i].Vel[k] * P[i].Vel[k];
        }

      double du = (ReceivedEnergy[i] - 0.5 * P[i].Mass * v2 * All.cf_a2inv) * f;
      double u = sph->Entropy * pow(sph->Density * All.cf_a3inv, GAMMA_MINUS1) / GAMMA_MINUS1;

      double entropy_old = sph->Entropy;
      sph->Entropy *= 1 + std::max(0.0, du / u);
      sph->EntropyPred += sph->Entropy - entropy_old;
      sph->Pressure = get_pressure(i);
    }
}

/* one line of a metal log: the time, then ten masses in solar masses per h */
void write_metal_line(FILE *fd, const double *sums)
{
  if(!fd)
    return;
  fprintf(fd, "%e", All.Time);
  for(int k = 0; k <= BG_NELEMENTS; k++)
    fprintf(fd, " %e", sums[k] * All.UnitMass_in_g / SOLAR_MASS);
  fprintf(fd, "\n");
  fflush(fd);
}

}  // namespace

int velta_enrich_ngb_treefind(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                              int *nexport, int *nsend_local)
{
  return ngb_treefind_variable_stopcodes(searchcenter, hsml, target, startnode, mode, nexport, nsend_local,
                                         ENDRUN_ENRICH_TABLE, ENDRUN_ENRICH_PSEUDO);
}

int velta_do_enrich_evaluate(int target, int mode, int *nexport, int *nsend_local)
{
  if(first_walk)
    {
      form_enrichment_constants();
      first_walk = 0;
    }

  const MyDouble *pos;
  double vel[3], h, metalweight, ngbmass;
  MyIDType id;
  const int *nodelist = nullptr;
  struct star_release r;
  if(mode == 0)
    {
      const struct met_particle_data *star = &MetP[P[target].MetID];
      pos = P[target].Pos;
      for(int k = 0; k < 3; k++)
        vel[k] = P[target].Vel[k];
      h = P[target].Hsml;
      id = P[target].ID;
      metalweight = star->Weight.MetalWeight;
      ngbmass = star->Weight.NgbMass;
      r = Released;
    }
  else
    {
      const struct metaldata_in *in = &MetalDataGet[target];
      pos = in->Pos;
      for(int k = 0; k < 3; k++)
        vel[k] = in->Vel[k];
      h = in->Hsml;
      id = in->ID;
      metalweight = in->MetalWeight;
      ngbmass = in->NgbMass;
      nodelist = in->NodeList;
      for(int k = 0; k < BG_NELEMENTS; k++)
        r.Metals[k] = in->Metals[k];
      r.MetalMass = in->MetalMass;
      r.NumberOfSNIa = in->Number_of_SNIa;
      r.IronFromSNIa = in->IronFromSNIa;
      r.MassFromSNIa = in->MassFromSNIa;
      r.MetalsFromSNIa = in->MetalsFromSNIa;
      r.MassFromSNII = in->MassFromSNII;
      r.MetalsFromSNII = in->MetalsFromSNII;
      r.MassFromAGB = in->MassFromAGB;
      r.MetalsFromAGB = in->MetalsFromAGB;
    }
  struct smoothing s = get_smoothing(h);
  double weight_inv = metalweight > 0 ? 1 / metalweight : 0;

  double m_ejecta = r.MetalMass + r.Metals[hydrogen_index] + r.Metals[helium_index];

  /* the energy shared with the mass: thermal energy of the ejecta and their
   * kinetic energy in the star's motion */
  double energy = 0;
  if(All.AGB_EnergyTransferOn == 1)
    energy += m_ejecta * EjectaSpecificThermalEnergy;
  if(All.StellarEvol_FeedbackOn == 1)
    energy += 0.5 * m_ejecta * (vel[0] * vel[0] + vel[1] * vel[1] + vel[2] * vel[2]) * All.cf_a2inv;

  /* type Ia energy: shared smoothly, or heating neighbours stochastically
   * like the type II feedback */
  double p = -1, du_cgs = 0;
  if(All.SNIa_EnergyTransferOn == 1)
    {
      if(All.SNIa_EnergyTransferStochastic == 0)
        energy += r.NumberOfSNIa * SNeTotalEnergy;
      else
        {
          double units_factor1, units_factor2;
          get_feedback_units_factors(&units_factor1, &units_factor2);
          p = r.NumberOfSNIa * units_factor1 * All.SNIa_EnergyFraction / (All.SNII_Delta_T_K * ngbmass);
          if(p >= 1)
            {
              p = 1;
              du_cgs = r.NumberOfSNIa * units_factor2 * All.SNIa_EnergyFraction / ngbmass;
            }
          else
            du_cgs = All.SNII_Delta_T_K * temp_to_u_cgs_primordial();
        }
    }

  auto visit = [&](int j) {
    if(P[j].Mass == 0)
      return;
    double w = kernel_weight(pos, j, s);
    if(!(w > 0))
      return;

    if(OldMass[j] < 0)
      open_receipt(j);

    struct sph_particle_data *sph = &SphP[j];
    double share = w / sph->Density * weight_inv;

    double z = share * r.MetalMass;
    if(z > 0)
      {
        double m_metals = sph->Metallicity;
        sph->MetallicityWeightedRedshift =
            (z * (1 / All.Time - 1) + m_metals * sph->MetallicityWeightedRedshift) / (z + m_metals);
        sph->Metallicity += z;
      }

    for(int k = 0; k < BG_NELEMENTS; k++)
      sph->Metals[k] += share * r.Metals[k];

    P[j].Mass += share * m_ejecta;

    sph->IronFromSNIa += share * r.IronFromSNIa;
    sph->MassFromSNIa += share * r.MassFromSNIa;
    sph->MetalsFromSNIa += share * r.MetalsFromSNIa;
    sph->MassFromSNII += share * r.MassFromSNII;
    sph->MetalsFromSNII += share * r.MetalsFromSNII;
    sph->MassFromAGB += share * r.MassFromAGB;
    sph->MetalsFromAGB += share * r.MetalsFromAGB;

    if(All.StellarEvol_FeedbackOn == 1)
      for(int k = 0; k < 3; k++)
        Momentum[k][j] += share * m_ejecta * vel[k];

    ReceivedEnergy[j] += share * energy;

    if(p > 0 && p > get_random_number(P[j].ID + id))
      velta_do_thermal_feedback(du_cgs, j);
  };
  if(visit_neighbours(velta_enrich_ngb_treefind, pos, h, target, mode, nodelist, nexport, nsend_local, visit) < 0)
    return -1;

  return 0;
}

void velta_do_enrich(void)
{
  struct export_import_settings set = {};
  set.kind = "Metal";
  set.variant = EXPORT_ROLLBACK;
  set.counts = EXPORT_COUNTS_ALLGATHER;
  set.tag_records = TAG_RECORDS;
  set.tag_results = TAG_RESULTS;
  set.divisor = ENRICH_BYTES_PER_EXPORT;
  set.import_room = 2;
  set.rollback_stop_code = ENDRUN_ENRICH_TABLE;
  set.standard_sort = 0;

  enrich_loop loop;
  export_import_loop(set, loop);
}

/* The enrichment of the stars of the chain, the renormalisation of the gas
 * that received something, and the metal and type Ia logs.  Collective. */
void velta_enrich(void)
{
  CPU_Step[CPU_MISC] += measure_time();

  if(All.StellarMetalFeedbackOn != 1)
    {
      CPU_Step[CPU_ENRICH] += measure_time();
      return;
    }

  if(ThisTask == 0)
    {
      printf("Start enrichment...\n");
      fflush(stdout);
    }

  memset(&Released, 0, sizeof Released);

  OldMass = (double *) mymalloc("OldMass", (size_t) N_gas * sizeof(double));
  ReceivedEnergy = (double *) mymalloc("Energy", (size_t) N_gas * sizeof(double));
  Momentum = (double **) mymalloc("Momentum", 3 * sizeof(double *));
  for(int k = 0; k < 3; k++)
    Momentum[k] = (double *) mymalloc("Momentum[k]", (size_t) N_gas * sizeof(double));
  StarRelease = (struct star_release *) mymalloc("StarRelease", (size_t) N_stars * sizeof(struct star_release));
  StarReleaseDone = (unsigned char *) mymalloc("StarReleaseDone", (size_t) N_stars);
  memset(StarReleaseDone, 0, (size_t) N_stars);
  Ngblist = (int *) mymalloc("Ngblist", (size_t) NumPart * sizeof(int));

  for(int i = 0; i < N_gas; i++)
    OldMass[i] = -1;

  velta_do_enrich();

  myfree(Ngblist);
  myfree(StarReleaseDone);
  myfree(StarRelease);

  renormalise_receivers();

  if(TimeBinActive[METAL_LOG_TIMEBIN])
    {
      output_metallicity_data();
      output_snia_data();
    }

  for(int k = 2; k >= 0; k--)
    myfree(Momentum[k]);
  myfree(Momentum);
  myfree(ReceivedEnergy);
  myfree(OldMass);

  CPU_Step[CPU_ENRICH] += measure_time();
}

/* The element masses and the total mass of the gas, the stars, the
 * star-forming gas and all of them, in "metals_gas.txt", "metals_stars.txt",
 * "metals_sf.txt" and "metals_tot.txt".  Collective. */
void output_metallicity_data(void)
{
  enum { GAS = 0, STARS = 1, SF = 2, TOT = 3, NSETS = 4 };
  constexpr int NCOL = BG_NELEMENTS + 1;
  double local[NSETS][NCOL] = {}, total[NSETS][NCOL] = {};

  for(int i = 0; i < NumPart; i++)
    {
      const MyFloat *metals;
      if(P[i].Type == PARTTYPE_GAS)
        metals = SphP[i].Metals;
      else if(P[i].Type == PARTTYPE_STAR)
        metals = MetP[P[i].MetID].Metals;
      else
        continue;

      int sets[3], nsets = 0;
      sets[nsets++] = P[i].Type == PARTTYPE_GAS ? GAS : STARS;
      if(P[i].Type == PARTTYPE_GAS && SphP[i].Sfr > 0)
        sets[nsets++] = SF;
      sets[nsets++] = TOT;

      for(int s = 0; s < nsets; s++)
        {
          for(int k = 0; k < BG_NELEMENTS; k++)
            local[sets[s]][k] += metals[k];
          local[sets[s]][BG_NELEMENTS] += P[i].Mass;
        }
    }

  MPI_Reduce(&local[0][0], &total[0][0], NSETS * NCOL, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);

  if(ThisTask == 0)
    {
      write_metal_line(FdMetGas, total[GAS]);
      write_metal_line(FdMetStars, total[STARS]);
      write_metal_line(FdMetSF, total[SF]);
      write_metal_line(FdMetTot, total[TOT]);
    }
}

/* The type Ia supernovae per year of all stars at their last enrichment,
 * in "SNIa.txt".  Collective. */
void output_snia_data(void)
{
  double local = 0, total = 0;
  for(int m = 0; m < N_stars; m++)
    local += MetP[m].SNIaRate;
  MPI_Reduce(&local, &total, 1, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);

  if(ThisTask == 0 && FdSNIa)
    {
      fprintf(FdSNIa, "%e %e\n", All.Time, total);
      fflush(FdSNIa);
    }
}

/* The column headers of the stellar-model logs of a new run; a restarted
 * run appends to its logs without them. */
void write_log_files_header(void)
{
  if(RestartFlag != 0 || ThisTask != 0)
    return;

  FILE *metal_logs[] = {FdMetGas, FdMetStars, FdMetSF, FdMetTot};
  for(FILE *fd : metal_logs)
    {
      if(!fd)
        continue;
      fprintf(fd, "%12s", "#       Time");
      for(int k = 0; k < BG_NELEMENTS; k++)
        fprintf(fd, "%13s", ElementNames[k]);
      fprintf(fd, "%13s\n", "Total Mass");
      fflush(fd);
    }

  if(FdSNIa)
    {
      fprintf(FdSNIa, "%12s%13s\n", "#       Time", "num. SNIa/yr");
      fflush(FdSNIa);
    }

  if(FdSfr)
    {
      fprintf(FdSfr, "%12s%14s%14s%14s%14s\n", "#       Time", "m_* [code]", "sfr [Msun/yr]", "SFR [Msun/yr]",
              "M_* [code]");
      fflush(FdSfr);
    }
}
