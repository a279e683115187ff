/* The Ewald correction tables against an Ewald sum of this test's own with
 * another splitting parameter; the table file: computed and written once,
 * read back at the next start for any box size, a file of the wrong size
 * computed anew and replaced without leaving a temporary file; the
 * interpolation of the tables; and the walks that use them (the unsplit
 * force with the correction walk, the potential walks, the subhalo
 * finder's plain potential) against direct sums over all tasks. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gather_util.h"
#include "export_import.h"
#include "gravity_support.h"
#include "proto.h"
#include "test_util.h"

namespace {

class EwaldEnvironment : public testing::Environment {
  void SetUp() override { gravity_test_environment(); }
};
testing::Environment *const ewald_env = testing::AddGlobalTestEnvironment(new EwaldEnvironment);

constexpr int N1 = EWALD_EN + 1;
const std::string TABLE_FILE = "ewald_spc_table_" + std::to_string(EWALD_EN) + "_dbl.dat";

/* Runs f with the working directory of every task in the test's scratch
 * directory, fresh at the first call of a test. */
class ScratchDirectory {
public:
  explicit ScratchDirectory(const std::string &name)
  {
    if(!getcwd(previous_, sizeof previous_))
      previous_[0] = 0;
    if(ThisTask == 0)
      make_scratch_dir(name);
    MPI_Barrier(MPI_COMM_WORLD);
    path_ = scratch_dir_path(name);
    EXPECT_EQ(chdir(path_.c_str()), 0);
  }
  ~ScratchDirectory()
  {
    MPI_Barrier(MPI_COMM_WORLD);
    if(previous_[0])
      {
        EXPECT_EQ(chdir(previous_), 0);
      }
  }
  const std::string &path() const { return path_; }

private:
  char previous_[PATH_MAX];
  std::string path_;
};

long long file_size(const char *name)
{
  struct stat st;
  return stat(name, &st) == 0 ? (long long) st.st_size : -1;
}

/* names in the working directory other than the table file */
std::vector<std::string> other_files(void)
{
  std::vector<std::string> names;
  DIR *dir = opendir(".");
  if(!dir)
    return names;
  while(struct dirent *e = readdir(dir))
    {
      std::string n = e->d_name;
      if(n != "." && n != ".." && n != TABLE_FILE)
        names.push_back(n);
    }
  closedir(dir);
  return names;
}

struct Tables {
  std::vector<double> fx, fy, fz, pot;
};

/* the tables in box units: force times L^2, potential times L */
Tables tables_in_box_units(void)
{
  Tables t;
  double l = All.BoxSize;
  for(int n = 0; n < N1 * N1 * N1; n++)
    {
      t.fx.push_back((&fcorrx[0][0][0])[n] * l * l);
      t.fy.push_back((&fcorry[0][0][0])[n] * l * l);
      t.fz.push_back((&fcorrz[0][0][0])[n] * l * l);
      t.pot.push_back((&potcorr[0][0][0])[n] * l);
    }
  return t;
}

/* The periodic correction of a unit mass at offset x (box units): the
 * Ewald sum of this test minus the nearest image x itself. */
void reference_correction(const double x[3], double force[3], double *pot)
{
  std::vector<PointMass> origin = {PointMass{{0, 0, 0}, 1.0}};
  std::vector<std::array<double, 3>> target = {{x[0], x[1], x[2]}};
  std::vector<std::array<double, 3>> acc;
  std::vector<double> phi;
  ewald_reference(origin, target, 1.0, 4.0, 7, &acc, &phi);
  double r = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  for(int k = 0; k < 3; k++)
    force[k] = acc[0][k] + (r > 0 ? x[k] / (r * r * r) : 0);
  *pot = phi[0] + (r > 0 ? 1 / r : 0);
}

std::string ewald_init_output(double boxsize)
{
  All.BoxSize = boxsize;
  return capture_task0_output([] { ewald_init(); });
}

TEST(EwaldTables, ComputedReadBackAndReplacedWhenCut)
{
  ScratchDirectory dir("gravity_ewald_tables");
  const long long whole = 4LL * N1 * N1 * N1 * (long long) sizeof(double);

  /* computed: the tables against the independent sum at every grid point */
  std::string out = ewald_init_output(1.0);
  if(ThisTask == 0)
    {
      EXPECT_NE(out.find(std::string("No Ewald tables in file `") + TABLE_FILE + "' found.\nRecomputing them..."),
                std::string::npos)
          << out;
      EXPECT_NE(out.find(std::string("writing Ewald tables to file `") + TABLE_FILE + "'"), std::string::npos);
      EXPECT_NE(out.find("initialization of periodic boundaries finished."), std::string::npos);
    }
  MPI_Barrier(MPI_COMM_WORLD);
  EXPECT_EQ(file_size(TABLE_FILE.c_str()), whole);
  EXPECT_TRUE(other_files().empty()) << "a temporary file was left behind";
  EXPECT_DOUBLE_EQ(fac_intp, 2.0 * EWALD_EN);

  Tables computed = tables_in_box_units();
  double worst_force = 0, worst_pot = 0;
  for(int i = ThisTask; i < N1; i += NTask)
    for(int j = 0; j < N1; j++)
      for(int k = 0; k < N1; k++)
        {
          int n = (i * N1 + j) * N1 + k;
          double x[3] = {0.5 * i / EWALD_EN, 0.5 * j / EWALD_EN, 0.5 * k / EWALD_EN};
          double force[3], pot;
          reference_correction(x, force, &pot);
          worst_force = std::max({worst_force, std::fabs(computed.fx[n] - force[0]),
                                  std::fabs(computed.fy[n] - force[1]), std::fabs(computed.fz[n] - force[2])});
          worst_pot = std::max(worst_pot, std::fabs(computed.pot[n] - pot));
        }
  EXPECT_LT(worst_force, 1e-9);
  /* the origin holds the limit of the correction, given to 8 digits */
  EXPECT_LT(worst_pot, 1e-7);
  EXPECT_EQ(computed.fx[0], 0.0);
  EXPECT_EQ(computed.pot[0], 2.8372975);

  /* read back for another box: the same tables in box units */
  out = ewald_init_output(7.5);
  if(ThisTask == 0)
    {
      EXPECT_NE(out.find(std::string("\nreading Ewald tables from file `") + TABLE_FILE + "'\n"), std::string::npos)
          << out;
      EXPECT_EQ(out.find("Recomputing"), std::string::npos);
    }
  EXPECT_DOUBLE_EQ(fac_intp, 2.0 * EWALD_EN / 7.5);
  Tables reread = tables_in_box_units();
  for(size_t n = 0; n < computed.fx.size(); n++)
    {
      ASSERT_NEAR(reread.fx[n], computed.fx[n], 1e-14 * (1 + std::fabs(computed.fx[n])));
      ASSERT_NEAR(reread.fz[n], computed.fz[n], 1e-14 * (1 + std::fabs(computed.fz[n])));
      ASSERT_NEAR(reread.pot[n], computed.pot[n], 1e-14 * (1 + std::fabs(computed.pot[n])));
    }

  /* a file cut short is not trusted: computed anew and replaced whole */
  if(ThisTask == 0)
    {
      ASSERT_EQ(truncate(TABLE_FILE.c_str(), 1000), 0);
    }
  MPI_Barrier(MPI_COMM_WORLD);
  out = ewald_init_output(1.0);
  if(ThisTask == 0)
    {
      EXPECT_NE(out.find("has 1000 bytes instead of"), std::string::npos) << out;
      EXPECT_NE(out.find("Recomputing them..."), std::string::npos) << out;
    }
  MPI_Barrier(MPI_COMM_WORLD);
  EXPECT_EQ(file_size(TABLE_FILE.c_str()), whole);
  EXPECT_TRUE(other_files().empty());
  Tables recomputed = tables_in_box_units();
  EXPECT_TRUE(recomputed.fx == computed.fx && recomputed.pot == computed.pot);

  ewald_init_output(100.0);
}

/* The interpolated corrections at offsets off the grid, of both signs,
 * against the independent sum.  The trilinear interpolation errs by about
 * the square of the grid step times the curvature of the correction. */
TEST(EwaldTables, InterpolatedCorrections)
{
  ScratchDirectory dir("gravity_ewald_interp");
  const double box = 100.0;
  ewald_init_output(box);

  const double tolerance = 1.0 / (EWALD_EN * EWALD_EN); /* in box units, the corrections being of order 1 */
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uni(-0.5, 0.5);
  for(int n = 0; n < 40; n++)
    {
      double x[3] = {uni(rng), uni(rng), uni(rng)};
      double force[3], pot;
      reference_correction(x, force, &pot);

      double corr[3];
      ewald_corr(x[0] * box, x[1] * box, x[2] * box, corr);
      for(int k = 0; k < 3; k++)
        EXPECT_NEAR(corr[k] * box * box, force[k], tolerance) << "offset " << x[0] << " " << x[1] << " " << x[2];
      EXPECT_NEAR(ewald_pot_corr(x[0] * box, x[1] * box, x[2] * box) * box, pot, tolerance);
    }
}

/* ------------------------------------------------------------------------ */
/* the walks that use the tables, and the plain potential of the finder      */

/* One compacting gravity walk through the export/import loop. */
template <int (*Walk)(int, int, int *, int *, int *)>
struct ForceWalkLoop {
  typedef struct gravdata_in in_type;
  typedef struct gravdata_out out_type;

  int first_target() { return FirstActiveParticle; }
  int next_target(int i) { return NextActiveParticle[i]; }
  int walk_local(int i) { return Walk(i, 0, Exportflag, Exportnodecount, Exportindex); }
  void fill_in(struct gravdata_in *in, int i)
  {
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->Type = P[i].Type;
    in->OldAcc = P[i].OldAcc;
  }
  void walk_imported(const struct gravdata_in *in, struct gravdata_out *out, int j)
  {
    GravDataGet = const_cast<struct gravdata_in *>(in) - j;
    GravDataResult = out - j;
    int a = 0, b = 0, c = 0;
    Walk(j, 1, &a, &b, &c);
  }
  void combine(int i, const struct gravdata_out *out)
  {
    for(int k = 0; k < 3; k++)
      P[i].GravAccel[k] += out->Acc[k];
    P[i].Potential += out->Potential;
  }
};

/* One rollback potential walk, its result in `field` of the particles. */
template <int (*Walk)(int, int, int *, int *)>
struct PotentialWalkLoop {
  typedef struct gravdata_in in_type;
  typedef struct potdata_out out_type;

  MyFloat particle_data::*field;

  int first_target() { return FirstActiveParticle; }
  int next_target(int i) { return NextActiveParticle[i]; }
  int walk_local(int i) { return Walk(i, 0, &Nexport, Send_count); }
  void fill_in(struct gravdata_in *in, int i)
  {
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->Type = P[i].Type;
    in->OldAcc = P[i].OldAcc;
  }
  void walk_imported(const struct gravdata_in *in, struct potdata_out *out, int j)
  {
    GravDataGet = const_cast<struct gravdata_in *>(in) - j;
    PotDataResult = out - j;
    int nexport = 0, nsend[1] = {0};
    Walk(j, 1, &nexport, nsend);
  }
  void combine(int i, const struct potdata_out *out) { P[i].*field += out->Potential; }
};

export_import_settings loop_settings(int variant, int tag, int stop_code)
{
  export_import_settings set;
  memset(&set, 0, sizeof set);
  set.kind = "Grav";
  set.variant = variant;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = tag;
  set.tag_results = tag + 1;
  set.divisor = export_divisor_generic(sizeof(struct gravdata_in), sizeof(struct gravdata_out));
  set.rollback_stop_code = stop_code;
  return set;
}

struct Sample {
  MyIDType id;
  double values[5];
};

/* a value per particle from every task, in ID order */
std::vector<Sample> gather_values(const std::function<void(int, double *)> &value)
{
  std::vector<Sample> local(NumPart);
  for(int i = 0; i < NumPart; i++)
    {
      local[i].id = P[i].ID;
      value(i, local[i].values);
    }
  std::vector<Sample> all = gather_sorted_by_id(local);
  return all;
}

/* with every node opened, the unsplit walk plus the correction walk give
 * the periodic force and potential of the set; the potential walks agree
 * with the force walks; the finder's potential is the plain softened sum */
TEST(PeriodicWalks, EveryNodeOpenedAgainstDirectSums)
{
  ScratchDirectory dir("gravity_ewald_walks");
  ewald_init_output(All.BoxSize);

  std::vector<Proto> set = tree_particle_set(TreeSet::Clustered, 600, 17);
  tree_load_and_decompose(set);
  make_all_active();
  force_treebuild(NumPart, nullptr);
  All.TypeOfOpeningCriterion = 0;
  All.ErrTolTheta = 0;
  All.ErrTolThetaLumtrak = 0;
  All.BufferSize = 64;
  set_split_scales(3.0, 18.0, 1.5, 9.0);
  for(int i = 0; i < NumPart; i++)
    P[i].OldAcc = 0;
  TakeLevel = -1;

  ForceWalkLoop<force_treeevaluate> tree_loop;
  ASSERT_EQ(export_import_loop(loop_settings(EXPORT_COMPACTING, 18, 0), tree_loop), 0);
  std::vector<double> tree_pot(NumPart);
  for(int i = 0; i < NumPart; i++)
    tree_pot[i] = P[i].Potential;
  ForceWalkLoop<force_treeevaluate_ewald_correction> corr_loop;
  ASSERT_EQ(export_import_loop(loop_settings(EXPORT_COMPACTING, 18, 0), corr_loop), 0);
  std::vector<Sample> periodic = gather_values([&](int i, double *v) {
    for(int k = 0; k < 3; k++)
      v[k] = P[i].GravAccel[k];
    v[3] = tree_pot[i];
  });

  PotentialWalkLoop<force_treeevaluate_potential> pot_loop;
  pot_loop.field = &particle_data::Potential;
  ASSERT_EQ(export_import_loop(loop_settings(EXPORT_ROLLBACK, 33, 13001), pot_loop), 0);
  std::vector<Sample> potential = gather_values([](int i, double *v) { v[0] = P[i].Potential; });

  PotentialWalkLoop<force_treeevaluate_potential_shortrange> sr_loop;
  sr_loop.field = &particle_data::Potential;
  ASSERT_EQ(export_import_loop(loop_settings(EXPORT_ROLLBACK, 33, 13002), sr_loop), 0);
  std::vector<Sample> shortrange = gather_values([](int i, double *v) { v[0] = P[i].Potential; });

  ForceWalkLoop<force_treeevaluate_shortrange> srforce_loop;
  ASSERT_EQ(export_import_loop(loop_settings(EXPORT_COMPACTING, 18, 0), srforce_loop), 0);
  std::vector<Sample> shortrange_force = gather_values([](int i, double *v) { v[0] = P[i].Potential; });

  PotentialWalkLoop<lumtrak_force_treeevaluate_potential> finder_loop;
  finder_loop.field = &particle_data::DM_Potential;
  for(int i = 0; i < NumPart; i++)
    P[i].DM_Potential = 0;
  ASSERT_EQ(export_import_loop(loop_settings(EXPORT_ROLLBACK, 33, 13001), finder_loop), 0);
  std::vector<Sample> finder = gather_values([](int i, double *v) { v[0] = P[i].DM_Potential; });

  std::vector<GravityResult> all = gather_gravity_results(-1);
  ASSERT_EQ(all.size(), set.size());

  /* the reference: Ewald sums of the point masses, with the spline where
   * pairs are closer than their softening */
  std::vector<PointMass> sources;
  std::vector<std::array<double, 3>> targets;
  for(const GravityResult &g : all)
    {
      sources.push_back(PointMass{{g.pos[0], g.pos[1], g.pos[2]}, g.mass});
      targets.push_back({g.pos[0], g.pos[1], g.pos[2]});
    }
  std::vector<std::array<double, 3>> ref_acc;
  std::vector<double> ref_pot;
  ewald_reference(sources, targets, All.BoxSize, 4.0, 7, &ref_acc, &ref_pot);

  /* the interpolation of the tables limits the agreement: the correction
   * of a unit mass is of order 1/L^2, its interpolation error a part in
   * EWALD_EN^2 of that */
  const double l = All.BoxSize;
  double mtot = 0;
  for(const GravityResult &g : all)
    mtot += g.mass;
  const double corr_tol = 1.0 / (EWALD_EN * EWALD_EN) * mtot;

  for(size_t t = 0; t < all.size(); t++)
    {
      const GravityResult &g = all[t];
      double acc[3] = {ref_acc[t][0], ref_acc[t][1], ref_acc[t][2]}, pot = ref_pot[t];
      double plain = 0, scale = 0;
      for(const GravityResult &q : all)
        {
          double d[3];
          for(int k = 0; k < 3; k++)
            d[k] = q.pos[k] - g.pos[k] - l * std::round((q.pos[k] - g.pos[k]) / l);
          double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
          double f, phi;
          /* the finder's potential: plain sum with the target's softening */
          softened_reference(r, All.ForceSoftening[g.type], &f, &phi);
          plain += q.mass * phi;
          double h = std::max(All.ForceSoftening[g.type], All.ForceSoftening[q.type]);
          softened_reference(r, h, &f, &phi);
          scale += q.mass * f * r;
          if(r == 0)
            pot += q.mass * phi;
          else if(r < h)
            {
              for(int k = 0; k < 3; k++)
                acc[k] += q.mass * (f - 1 / (r * r * r)) * d[k];
              pot += q.mass * (phi + 1 / r);
            }
        }

      for(int k = 0; k < 3; k++)
        ASSERT_NEAR(periodic[t].values[k], acc[k], 1e-6 * scale + corr_tol / (l * l)) << "particle " << g.id;
      ASSERT_NEAR(periodic[t].values[3], pot, 1e-6 * std::fabs(pot) + corr_tol / l) << "particle " << g.id;
      ASSERT_NEAR(potential[t].values[0], periodic[t].values[3], 1e-9 * std::fabs(pot));
      ASSERT_NEAR(shortrange[t].values[0], shortrange_force[t].values[0], 1e-9 * std::fabs(shortrange[t].values[0]));
      /* the reference kernel is tabulated to about 1e-7 */
      ASSERT_NEAR(finder[t].values[0], plain, 1e-6 * std::fabs(plain)) << "particle " << g.id;
    }
}

}  // namespace
