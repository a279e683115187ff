/* The slab machinery shared by both meshes, on a 16^3 mesh of its own: the
 * cloud-in-cell deposit through the distinct-cell exchange against a serial
 * deposit of all particles, the fetch and interpolation against a serial
 * interpolation, and the two transposes against the layout they promise.
 * Both index widths are exercised, and with 3 tasks the planes are unequal
 * in number (6, 6, 4). */
#include <gtest/gtest.h>
#include <mpi.h>
#include <srfftw_mpi.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "allvars.h"
#include "proto.h"

namespace {

constexpr int NMESH = 16;
constexpr double BOX = 10.0;

/* the geometry a test wants; the slab layout comes from the transform
 * library's own distribution of a NMESH^3 mesh */
template <typename T>
void make_layout(pm_slab_mesh<T> *mesh, std::vector<int> *table, int M)
{
  mesh->N = NMESH;
  mesh->N2 = 2 * (NMESH / 2 + 1);
  mesh->M = M;
  rfftwnd_mpi_plan plan =
      rfftw3d_mpi_create_plan(MPI_COMM_WORLD, NMESH, NMESH, NMESH, FFTW_REAL_TO_COMPLEX, FFTW_ESTIMATE | FFTW_IN_PLACE);
  int nslab_x, slabstart_x, nslab_y, slabstart_y, fftsize;
  rfftwnd_mpi_local_sizes(plan, &nslab_x, &slabstart_x, &nslab_y, &slabstart_y, &fftsize);
  rfftwnd_mpi_destroy_plan(plan);
  table->assign(NMESH, -1);
  pm_slab_setup(mesh, table->data(), nslab_x, slabstart_x, nslab_y, slabstart_y, fftsize);
}

/* Three meshes whose layout blocks stay at the bottom of the arena for the
 * life of the process, as the real meshes' do. */
pm_slab_mesh<uint32_t> Mesh32, MeshFull32;
pm_slab_mesh<int64_t> Mesh64;
std::vector<int> Table32, Table64, TableFull32;

void init_once()
{
  static bool done = false;
  if(done)
    return;
  done = true;
  All.MaxMemSize = 64;
  All.BoxSize = BOX;
  mymalloc_init();
  make_layout(&Mesh32, &Table32, NMESH);
  make_layout(&Mesh64, &Table64, NMESH / 2);
  make_layout(&MeshFull32, &TableFull32, NMESH);
}

struct Particle {
  double pos[3];
  double mass;
};

/* The same set on every task.  Besides random particles: one at BoxSize
 * exactly, one in the last cell, two slightly outside the box, and a clump
 * of particles within one cell. */
std::vector<Particle> particle_set(int n)
{
  std::mt19937_64 rng(4711);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Particle> set;
  for(int k = 0; k < n; k++)
    set.push_back({{BOX * unit(rng), BOX * unit(rng), BOX * unit(rng)}, 0.5 + unit(rng)});
  set.push_back({{BOX, 0.3, BOX - 1e-9}, 1.25});
  set.push_back({{BOX * (NMESH - 0.5) / NMESH, BOX * (NMESH - 0.25) / NMESH, 0.1}, 0.75});
  set.push_back({{-0.2, BOX + 0.4, 3.0}, 2.0});
  set.push_back({{-BOX - 0.3, 2.0 * BOX + 0.1, 5.5}, 1.5});
  for(int k = 0; k < 10; k++)
    set.push_back({{2.01 + 0.05 * k, 3.02, 7.03 - 0.03 * k}, 0.1 * (k + 1)});
  /* on the lower corner of the isolated-style region, and on its upper limit */
  set.push_back({{1.0, 0.5, 4.0}, 0.9});
  set.push_back({{4.5, 2.0, 5.0}, 1.1});
  return set;
}

/* Loads this task's share of the set into P: particle k goes to task k mod
 * NTask, except that with more than one task the last task gets none. */
void load_particles(const std::vector<Particle> &set)
{
  int holders = NTask > 1 ? NTask - 1 : 1;
  NumPart = 0;
  P = (particle_data *) mymalloc("P", (set.size() + 1) * sizeof(particle_data));
  for(size_t k = 0; k < set.size(); k++)
    if(ThisTask < holders && (int) (k % holders) == ThisTask)
      {
        P[NumPart] = particle_data{};
        for(int a = 0; a < 3; a++)
          P[NumPart].Pos[a] = set[k].pos[a];
        P[NumPart].Mass = set[k].mass;
        P[NumPart].Type = PARTTYPE_DM;
        NumPart++;
      }
}

/* Serial cloud-in-cell geometry, written independently of the mesh code. */
struct Geometry {
  int periodic;
  double fac;
  double corner[3], upper[3];

  bool on_mesh(const double *pos) const
  {
    if(periodic)
      return true;
    for(int a = 0; a < 3; a++)
      if(pos[a] < corner[a] || pos[a] >= upper[a])
        return false;
    return true;
  }
  /* lower cell and weight of the upper neighbour along each axis */
  void cell(const double *pos, int c[3], double w[3]) const
  {
    for(int a = 0; a < 3; a++)
      {
        double x = pos[a];
        if(periodic)
          x = x - BOX * std::floor(x / BOX);
        double u = periodic ? x * fac : (x - corner[a]) * fac;
        double fl = std::floor(u);
        c[a] = (int) fl;
        w[a] = u - fl;
        if(periodic)
          c[a] %= NMESH;
      }
  }
  int wrap(int c) const { return periodic ? (c + NMESH) % NMESH : c; }
};

std::vector<double> serial_deposit(const std::vector<Particle> &set, const Geometry &g)
{
  std::vector<double> mesh(NMESH * NMESH * NMESH, 0.0);
  for(const Particle &p : set)
    {
      if(!g.on_mesh(p.pos))
        continue;
      int c[3];
      double w[3];
      g.cell(p.pos, c, w);
      for(int a = 0; a < 2; a++)
        for(int b = 0; b < 2; b++)
          for(int d = 0; d < 2; d++)
            {
              double weight = (a ? w[0] : 1 - w[0]) * (b ? w[1] : 1 - w[1]) * (d ? w[2] : 1 - w[2]);
              mesh[(g.wrap(c[0] + a) * NMESH + g.wrap(c[1] + b)) * NMESH + g.wrap(c[2] + d)] += p.mass * weight;
            }
    }
  return mesh;
}

/* a smooth field with distinct values in every cell */
double field_value(int x, int y, int z)
{
  return 1.0 + 0.5 * std::sin(0.7 * x + 0.3) + 0.25 * std::cos(1.1 * y) + 0.125 * std::sin(0.4 * z + 1.3 * x);
}

template <typename T>
struct Case {
  pm_slab_mesh<T> *mesh;
  Geometry geometry;
};

/* Runs the cell lists and the deposit for the particles in P into a fresh
 * field of maxfftsize floats. */
template <typename T>
float *deposit(pm_slab_mesh<T> *mesh, std::vector<int> *records_cells)
{
  float *field = (float *) mymalloc("field", mesh->maxfftsize * sizeof(float));
  mesh->part = (part_slab_data<T> *) mymalloc("part", 8 * (size_t) (NumPart + 1) * sizeof(part_slab_data<T>));
  mesh->part_sortindex = (int *) mymalloc("part_sortindex", 8 * (size_t) (NumPart + 1) * sizeof(int));
  pm_slab_build_cells(mesh, nullptr);
  int *tmp = (int *) mymalloc("tmp", 8 * (size_t) (NumPart + 1) * sizeof(int));
  pm_slab_sort_records(mesh, mesh->part_sortindex, mesh->num_on_grid, tmp);
  myfree(tmp);

  /* a stable order by cell: records of one cell in record order */
  std::vector<int> seen(mesh->num_on_grid, 0);
  for(int k = 0; k < mesh->num_on_grid; k++)
    {
      int r = mesh->part_sortindex[k];
      EXPECT_TRUE(r >= 0 && r < mesh->num_on_grid && !seen[r]++) << "not a permutation at " << k;
      if(k > 0)
        {
          int q = mesh->part_sortindex[k - 1];
          EXPECT_TRUE(mesh->part[q].globalindex < mesh->part[r].globalindex ||
                      (mesh->part[q].globalindex == mesh->part[r].globalindex && q < r))
              << "records " << q << " and " << r << " out of order";
        }
    }
  if(records_cells)
    for(int k = 0; k < mesh->num_on_grid; k++)
      records_cells->push_back((int) mesh->part[k].globalindex);
  pm_slab_distinct_cells(mesh);
  pm_slab_deposit(mesh, field);
  return field;
}

template <typename T>
void release(pm_slab_mesh<T> *mesh, float *field)
{
  pm_slab_free_cells(mesh);
  myfree(mesh->part_sortindex);
  myfree(mesh->part);
  myfree(field);
  myfree(P);
}

Geometry periodic_geometry()
{
  return Geometry{1, NMESH / BOX, {0, 0, 0}, {0, 0, 0}};
}

/* an isolated-style mesh: cells counted from a corner, particles beyond
 * upper_corner left off */
template <typename T>
Geometry isolated_geometry(pm_slab_mesh<T> *mesh)
{
  Geometry g{0, 2.0, {1.0, 0.5, 4.0}, {0, 0, 0}};
  for(int a = 0; a < 3; a++)
    {
      g.upper[a] = g.corner[a] + (NMESH / 2 - 1) / g.fac;
      mesh->corner[a] = g.corner[a];
      mesh->upper_corner[a] = g.upper[a];
    }
  mesh->periodic = 0;
  mesh->to_slab_fac = g.fac;
  return g;
}

template <typename T>
void check_deposit(pm_slab_mesh<T> *mesh, const Geometry &g)
{
  std::vector<Particle> set = particle_set(400);
  load_particles(set);
  std::vector<int> record_cells;
  float *field = deposit(mesh, &record_cells);

  std::vector<double> ref = serial_deposit(set, g);
  double total_ref = 0, local_sum = 0;
  for(double v : ref)
    total_ref += v;

  for(int s = 0; s < mesh->nslab_x; s++)
    for(int y = 0; y < NMESH; y++)
      for(int z = 0; z < NMESH; z++)
        {
          int x = mesh->slabstart_x + s;
          float v = field[((size_t) s * NMESH + y) * mesh->N2 + z];
          local_sum += v;
          ASSERT_NEAR(v, ref[(x * NMESH + y) * NMESH + z], 1e-5 * (1 + std::fabs(ref[(x * NMESH + y) * NMESH + z])))
              << "cell " << x << " " << y << " " << z << " on task " << ThisTask;
        }

  /* the mass that reached the mesh: all of it, or what lies in the region */
  double total = 0;
  MPI_Allreduce(&local_sum, &total, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  EXPECT_NEAR(total, total_ref, 1e-5 * total_ref);
  if(g.periodic)
    {
      double mass = 0;
      for(const Particle &p : set)
        mass += p.mass;
      EXPECT_NEAR(total, mass, 1e-5 * mass);
    }

  /* every distinct cell once, whatever the number of corners in it */
  std::set<int> distinct(record_cells.begin(), record_cells.end());
  EXPECT_EQ(mesh->num_field_points, (int) distinct.size());
  EXPECT_EQ(mesh->num_on_grid % 8, 0);

  release(mesh, field);
}

TEST(PmSlabDeposit, MatchesSerialCloudInCellWith32BitIndices)
{
  init_once();
  Mesh32.periodic = 1;
  Mesh32.to_slab_fac = NMESH / BOX;
  check_deposit(&Mesh32, periodic_geometry());
}

TEST(PmSlabDeposit, MatchesSerialCloudInCellWith64BitIndices)
{
  init_once();
  Mesh64.periodic = 1;
  Mesh64.to_slab_fac = NMESH / BOX;
  check_deposit(&Mesh64, periodic_geometry());
}

TEST(PmSlabDeposit, NonPeriodicMeshTakesOnlyParticlesInsideItsRegion)
{
  init_once();
  Geometry g = isolated_geometry(&Mesh64);
  check_deposit(&Mesh64, g);
}

/* fetch the smooth field from its owners and interpolate it to every local
 * particle; compare with the serial interpolation of the same field */
template <typename T>
void check_fetch(pm_slab_mesh<T> *mesh, const Geometry &g)
{
  std::vector<Particle> set = particle_set(300);
  load_particles(set);
  float *field = deposit(mesh, nullptr);

  for(int s = 0; s < mesh->nslab_x; s++)
    for(int y = 0; y < NMESH; y++)
      for(int z = 0; z < NMESH; z++)
        field[((size_t) s * NMESH + y) * mesh->N2 + z] = (float) field_value(mesh->slabstart_x + s, y, z);

  pm_slab_fetch(mesh, field);

  int cursor = 0, checked = 0;
  for(int i = 0; i < NumPart; i++)
    {
      if(!g.on_mesh(P[i].Pos))
        continue;
      double value = pm_slab_interpolate(mesh, i, &cursor);

      int c[3];
      double w[3];
      g.cell(P[i].Pos, c, w);
      double ref = 0;
      for(int a = 0; a < 2; a++)
        for(int b = 0; b < 2; b++)
          for(int d = 0; d < 2; d++)
            ref += (a ? w[0] : 1 - w[0]) * (b ? w[1] : 1 - w[1]) * (d ? w[2] : 1 - w[2]) *
                   (float) field_value(g.wrap(c[0] + a), g.wrap(c[1] + b), g.wrap(c[2] + d));
      EXPECT_NEAR(value, ref, 1e-6) << "particle " << i << " on task " << ThisTask;
      checked++;
    }
  if(NumPart > 0)
    {
      EXPECT_GT(checked, 0);
    }

  release(mesh, field);
}

TEST(PmSlabFetch, InterpolationMatchesSerialInterpolation)
{
  init_once();
  Mesh32.periodic = 1;
  Mesh32.to_slab_fac = NMESH / BOX;
  check_fetch(&Mesh32, periodic_geometry());

  Geometry g = isolated_geometry(&Mesh64);
  check_fetch(&Mesh64, g);
}

/* code of cell (x, y, z); floats stay exact up to 2^24 */
float cell_code(int x, int y, int z)
{
  return (float) ((x * 32 + y) * 32 + z);
}

template <typename T>
void check_transposes(pm_slab_mesh<T> *mesh)
{
  float *field = (float *) mymalloc("field", mesh->maxfftsize * sizeof(float));
  float *scratch = (float *) mymalloc("scratch", mesh->maxfftsize * sizeof(float));

  for(long long k = 0; k < mesh->maxfftsize; k++)
    field[k] = -1;
  for(int s = 0; s < mesh->nslab_x; s++)
    for(int y = 0; y < NMESH; y++)
      for(int z = 0; z < mesh->N2; z++)
        field[((size_t) s * NMESH + y) * mesh->N2 + z] = cell_code(mesh->slabstart_x + s, y, z);

  pm_slab_transposeA(mesh, field, scratch);

  /* every x, the y of this task's own slab range, z below M */
  for(int x = 0; x < NMESH; x++)
    for(int y = mesh->slabstart_x; y < mesh->slabstart_x + mesh->nslab_x; y++)
      for(int z = 0; z < mesh->M; z++)
        ASSERT_EQ(field[((size_t) x * mesh->nslab_x + y - mesh->slabstart_x) * mesh->M + z], cell_code(x, y, z))
            << x << " " << y << " " << z << " on task " << ThisTask;

  /* B must bring back the cells below M and leave the other floats of
   * every row (padding included) as they were before it */
  std::vector<float> before(field, field + mesh->maxfftsize);

  pm_slab_transposeB(mesh, field, scratch);

  for(int s = 0; s < mesh->nslab_x; s++)
    for(int y = 0; y < NMESH; y++)
      for(int z = 0; z < mesh->N2; z++)
        {
          size_t k = ((size_t) s * NMESH + y) * mesh->N2 + z;
          ASSERT_EQ(field[k], z < mesh->M ? cell_code(mesh->slabstart_x + s, y, z) : before[k])
              << mesh->slabstart_x + s << " " << y << " " << z << " on task " << ThisTask;
        }

  myfree(scratch);
  myfree(field);
}

TEST(PmSlabTranspose, FullRowsGoToTheTransposedLayoutAndBack)
{
  init_once();
  check_transposes(&MeshFull32);
}

TEST(PmSlabTranspose, HalfRowsGoToTheTransposedLayoutAndBack)
{
  init_once();
  check_transposes(&Mesh64);
}

TEST(PmSlabLayout, EveryPlaneHasOneOwnerInTaskOrder)
{
  init_once();
  int planes = 0;
  for(int t = 0; t < NTask; t++)
    {
      for(int s = 0; s < Mesh32.slabs_per_task[t]; s++)
        EXPECT_EQ(Mesh32.slab_to_task[Mesh32.first_slab_of_task[t] + s], t);
      planes += Mesh32.slabs_per_task[t];
    }
  EXPECT_EQ(planes, NMESH);
  long long fftsize = Mesh32.fftsize, maxfftsize = 0;
  MPI_Allreduce(&fftsize, &maxfftsize, 1, MPI_LONG_LONG, MPI_MAX, MPI_COMM_WORLD);
  EXPECT_EQ(Mesh32.maxfftsize, maxfftsize);
  EXPECT_GE(Mesh32.fftsize, (long long) Mesh32.nslab_x * NMESH * Mesh32.N2);
}

}  // namespace
