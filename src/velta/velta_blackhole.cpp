/* The black-hole step of the galaxy-formation model: the chain of active
 * black holes, their Bondi accretion limited by the viscous time of the
 * rotating gas and by the Eddington rate, the growth of their subgrid mass
 * and energy reservoir, the swallowed mass and momentum handed to the
 * swallowers, the per-bin sums, the accretion logs, and the totals line
 * around the thermal feedback. */
#include <cmath>
#include <cstdio>

#include <mpi.h>

#include "../allvars.h"
#include "../proto.h"

double mdot_edd_over_mBH, cspeed;

namespace {

constexpr int CPU_BLACKHOLES = 28, CPU_MISC = 29;

/* 4 pi GRAVITY PROTONMASS C in cgs: with the efficiency, c^2 and the
 * Thomson cross-section it gives the Eddington rate per unit mass in 1/s */
constexpr double EDDINGTON_NUMERATOR_CGS = 4.204120314071935e-20;

bool eddington_set = false;

double eddington_rate_per_mass_cgs(void)
{
  return EDDINGTON_NUMERATOR_CGS / (All.BH_Radiative_Efficiency * C * C * THOMPSON);
}

double norm3(const double *v)
{
  return sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

/* Accretion rate, subgrid growth and energy of active black hole i. */
void accrete(int i)
{
  struct bh_particle_data *bh = &BHP[P[i].BHID];
  const double eps = All.BH_Radiative_Efficiency;
  const double G = All.G;
  double m_bh = bh->BH_Mass;

  double rho_phys = bh->BH_Density * All.cf_a3inv;
  double dv[3];
  for(int k = 0; k < 3; k++)
    dv[k] = P[i].Vel[k] - bh->BH_SurroundingGasVel[k];
  double v_phys = norm3(dv) / All.cf_atime;
  double vphi_phys = norm3(bh->BH_SurroundingGasAngMomentum) / All.cf_atime;
  double csnd = bh->BH_SoundSpeed;

  double r_bondi = G * m_bh / (csnd * csnd);
  double t_bondi = G * m_bh / (csnd * csnd * csnd);
  /* the time in which a disc of the gas's angular momentum at the Bondi
   * radius drains viscously */
  double t_visc = 2 * M_PI * pow(r_bondi * vphi_phys, 3) /
                  (0.001 * All.BlackHoleViscousAlpha * 0.001 * G * G * m_bh * m_bh);

  double mdot_edd = mdot_edd_over_mBH * m_bh;

  double denom = pow(csnd * csnd + v_phys * v_phys, 1.5);
  double mdot = 0;
  if(denom > 0)
    {
      mdot = 4 * M_PI * All.BlackHoleAccretionFactor * G * G * m_bh * m_bh * rho_phys / denom;
      /* the unresolved density above the star-formation threshold */
      if(rho_phys > All.PhysDensThresh)
        mdot *= pow(rho_phys / All.PhysDensThresh, All.BlackHoleAccretionSlope);
      if(t_visc > t_bondi)
        mdot *= t_bondi / t_visc;
    }

  bh->BH_Mdot = std::min(All.BlackHoleEddingtonFactor * mdot_edd, mdot);

  double dt = 0;
  if(P[i].TimeBin > 0)
    dt = (double) ((integertime) 1 << P[i].TimeBin) * All.Timebase_interval / (All.HubbleParam * All.cf_hubble_a);

  double accreted = (1 - eps) * bh->BH_Mdot * dt;
  bh->BH_Mass += accreted;
  bh->BH_CumlAccrMass += accreted;
  bh->BH_Energy += All.BlackHoleFeedbackFactor * eps * bh->BH_Mdot * dt * cspeed * cspeed;

  if(bh->BH_Mass > 0)
    {
      fprintf(FdBlackHolesDetails, "%llu %g %g %g %g %g %g %g   %2.7f %2.7f %2.7f %g %g %g\n",
              (unsigned long long) P[i].ID, All.Time, bh->BH_Mass, P[i].Mass, bh->BH_Mdot, rho_phys, csnd, v_phys,
              P[i].Pos[0], P[i].Pos[1], P[i].Pos[2], bh->BH_SurroundingGasVel[0], bh->BH_SurroundingGasVel[1],
              bh->BH_SurroundingGasVel[2]);
      fprintf(FdBlackHolesTimeScales, "%llu %g %g %g %g %g %g %g\n ", (unsigned long long) P[i].ID, All.Time,
              bh->BH_SurroundingGasAngMomentum[0], bh->BH_SurroundingGasAngMomentum[1],
              bh->BH_SurroundingGasAngMomentum[2], t_visc, t_bondi, r_bondi);
    }
}

void add_to_bin_sums(int i)
{
  const struct bh_particle_data *bh = &BHP[P[i].BHID];
  int bin = P[i].TimeBin;
  TimeBin_BH_mass[bin] += bh->BH_Mass;
  TimeBin_BH_dynamicalmass[bin] += P[i].Mass;
  TimeBin_BH_Mdot[bin] += bh->BH_Mdot;
  if(bh->BH_Mass > 0)
    TimeBin_BH_Medd[bin] += bh->BH_Mdot / bh->BH_Mass;
}

/* The swallowed gas and black holes join their swallowers with their
 * momentum; the bins of the active black holes are summed anew. */
void apply_swallowed(void)
{
  for(int b = 0; b < NTIMEBINS; b++)
    if(TimeBinActive[b])
      TimeBin_BH_mass[b] = TimeBin_BH_dynamicalmass[b] = TimeBin_BH_Mdot[b] = TimeBin_BH_Medd[b] = 0;

  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      if(P[i].Type != PARTTYPE_BH)
        continue;
      struct bh_particle_data *bh = &BHP[P[i].BHID];
      if(bh->BH_accreted_Mass > 0)
        for(int k = 0; k < 3; k++)
          P[i].Vel[k] = (P[i].Mass * P[i].Vel[k] + bh->BH_accreted_momentum[k]) / (P[i].Mass + bh->BH_accreted_Mass);
      P[i].Mass += bh->BH_accreted_Mass;
      bh->BH_Mass += bh->BH_accreted_BHMass;
      bh->BH_accreted_Mass = 0;
      bh->BH_accreted_BHMass = 0;
      add_to_bin_sums(i);
    }
}

/* The line of blackholes.txt from the bin sums of all tasks. */
void write_accretion_totals(void)
{
  double local[4] = {0, 0, 0, 0}, total[4];
  for(int b = 0; b < NTIMEBINS; b++)
    if(TimeBinCount[b] != 0)
      {
        local[0] += TimeBin_BH_mass[b];
        local[1] += TimeBin_BH_Mdot[b];
        local[2] += TimeBin_BH_Medd[b];
        local[3] += TimeBin_BH_dynamicalmass[b];
      }
  MPI_Reduce(local, total, 4, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);

  if(ThisTask == 0)
    {
      double mdot_in_msun_per_year = total[1] * (All.UnitMass_in_g / SOLAR_MASS) / (All.UnitTime_in_s / SEC_PER_YEAR);
      /* the Eddington rates per unit mass summed, in units of the Eddington
       * rate (no factor h here) */
      double medd = total[2] / (eddington_rate_per_mass_cgs() * All.UnitTime_in_s);
      fprintf(FdBlackHoles, "%g %d %g %g %g %g %g\n", All.Time, All.TotBHs, total[0], total[1], mdot_in_msun_per_year,
              total[3], medd);
      fflush(FdBlackHoles);
    }
  fflush(FdBlackHolesDetails);
  fflush(FdBlackHolesTimeScales);
}

/* Every task's black holes, active or not: count, reservoirs, subgrid and
 * particle masses, accretion rates, summed on task 0. */
struct bh_totals {
  int count;
  double energy, bh_mass, mass, mdot;
};

bh_totals sum_black_holes(void)
{
  int count = 0;
  double local[4] = {0, 0, 0, 0}, total[4] = {0, 0, 0, 0};
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_BH)
      {
        const struct bh_particle_data *bh = &BHP[P[i].BHID];
        count++;
        local[0] += bh->BH_Energy;
        local[1] += bh->BH_Mass;
        local[2] += P[i].Mass;
        local[3] += bh->BH_Mdot;
      }
  bh_totals t = {0, 0, 0, 0, 0};
  MPI_Reduce(&count, &t.count, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD);
  MPI_Reduce(local, total, 4, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
  t.energy = total[0];
  t.bh_mass = total[1];
  t.mass = total[2];
  t.mdot = total[3];
  return t;
}

void write_step_totals(const bh_totals &t, double energy_received, double energy_lost)
{
  if(ThisTask != 0)
    return;

  double f_mass = All.UnitMass_in_g / SOLAR_MASS / All.HubbleParam;
  double f_mdot = (All.UnitMass_in_g / SOLAR_MASS) / (All.UnitTime_in_s / SEC_PER_YEAR);
  double f_energy = All.UnitMass_in_g / All.HubbleParam / 1e51 * All.UnitVelocity_in_cm_per_s *
                    All.UnitVelocity_in_cm_per_s;

  printf(" BHs: aexp= %f N_BH(total)= %d N_BH(active)= %d M_sub_BH{Msun]= %g M_BH[Msun]= %g Mdot_BH[Msun/yr]= %g "
         "E_BH[10^51 erg]= %g E_lost[10^51 erg]= %g E_recv[10^51 erg]= %g\n",
         All.Time, t.count, TotalNActiveBHs, t.bh_mass * f_mass, t.mass * f_mass, t.mdot * f_mdot,
         t.energy * f_energy, energy_lost * f_energy, energy_received * f_energy);
  fprintf(FdVeltaBlackHoles, "%f %d %d %g %g %g %g %g %g\n", All.Time, t.count, TotalNActiveBHs, t.bh_mass * f_mass,
          t.mass * f_mass, t.mdot * f_mdot, t.energy * f_energy, energy_lost * f_energy, energy_received * f_energy);
  fflush(stdout);
  fflush(FdVeltaBlackHoles);
}

}  // namespace

void velta_blackhole(void)
{
  NextActiveBH = (int *) mymalloc("NextActiveBH", (size_t) NumPart * sizeof(int));

  /* the black holes of the active chain, last found first */
  FirstActiveBH = -1;
  LocalNActiveBHs = 0;
  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    if(P[i].Type == PARTTYPE_BH)
      {
        NextActiveBH[i] = FirstActiveBH;
        FirstActiveBH = i;
        LocalNActiveBHs++;
      }
  MPI_Allreduce(&LocalNActiveBHs, &TotalNActiveBHs, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);

  if(ThisTask == 0)
    {
      printf(" velta_blackhole: time= %f, number of active BHs= %d\n", All.Time, TotalNActiveBHs);
      fflush(stdout);
    }

  if(TotalNActiveBHs > 0)
    {
      velta_blackhole_density();
      blackhole_accretion();

      /* taken before the reservoirs are spent */
      bh_totals totals = sum_black_holes();

      double energy_received, energy_lost;
      velta_bh_thermal_feedback(&energy_received, &energy_lost);

      write_step_totals(totals, energy_received, energy_lost);
    }

  myfree(NextActiveBH);
  NextActiveBH = nullptr;
  FirstActiveBH = -1;
}

void blackhole_accretion(void)
{
  if(!eddington_set)
    {
      mdot_edd_over_mBH = eddington_rate_per_mass_cgs() * All.UnitTime_in_s / All.HubbleParam;
      cspeed = C / All.UnitVelocity_in_cm_per_s;
      eddington_set = true;
    }

  if(ThisTask == 0)
    {
      printf("Beginning black-hole accretion\n");
      fflush(stdout);
    }
  CPU_Step[CPU_MISC] += measure_time();

  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    if(P[i].Type == PARTTYPE_BH)
      accrete(i);

  blackhole_mark_and_swallow();
  blackhole_reposition();

  apply_swallowed();
  write_accretion_totals();

  CPU_Step[CPU_BLACKHOLES] += measure_time();
}
