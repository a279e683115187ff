/* The periodic particle mesh: the long-range part of gravity on a PMGRID^3
 * mesh over the whole box, and the power spectrum of a stored snapshot.
 *
 * The first half of this file is the slab machinery that both meshes share
 * (this one and the isolated mesh of the high-resolution region): the
 * transform library splits a mesh into x-slabs over the tasks, while the
 * particles stay where the domain decomposition put them.  Each particle
 * gives eight cloud-in-cell records; the records are sorted by global cell
 * index so that the distinct cells of each owning task form one run, and
 * only distinct cells travel: deposit sends masses to the slab owners, fetch
 * brings mesh values back.  The machinery is generic over the width of the
 * global cell index, which fits 32 bits on this mesh but not on the isolated
 * one. */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <mpi.h>
#include <srfftw_mpi.h>

#include "allvars.h"
#include "proto.h"

static_assert(std::is_same<fftw_real, float>::value, "mesh values are single-precision floats");

namespace {

constexpr double MB = 1048576.0;

/* message tags of the mesh exchanges */
constexpr int TAG_PM_TRANSPOSE = 14;
constexpr int TAG_PM_VALUES = 29;  /* deposited masses, and the answers of a fetch */
constexpr int TAG_PM_INDICES = 30; /* cell indices of a deposit */
constexpr int TAG_PM_REQUEST = 31; /* cell indices asked for by a fetch */
constexpr int TAG_PM_FOLD = 55;    /* particle records of the folded power spectrum */

/* Stop codes of the size checks: beyond these sizes a count no longer fits
 * the ints of the transform library or of MPI. */
constexpr int STOP_MESH_STORAGE = 7301;
constexpr int STOP_MESSAGE_SIZE = 7302;
constexpr int STOP_RECORD_COUNT = 7303;
constexpr int STOP_SOFTENING = 7304;

/* Bytes of one message of count elements of size bytes, as the int that MPI
 * takes.  Counts are formed in 64 bits so that a large mesh on few tasks is
 * refused with a message instead of sending a wrapped-around count. */
int pm_message_bytes(long long count, size_t size, int partner)
{
  long long bytes = count * (long long) size;
  if(bytes > INT_MAX)
    {
      printf("task %d: a mesh exchange with task %d would carry %lld bytes in one message, more than an MPI count "
             "can hold (%d); run on more tasks.\n",
             ThisTask, partner, bytes, INT_MAX);
      endrun(STOP_MESSAGE_SIZE);
    }
  return (int) bytes;
}

/* Cell and fractional offset of particle i along each axis.  On the periodic
 * mesh the position is wrapped into the box first, so that a particle that
 * has drifted slightly outside still lands in a valid cell; a scaled value
 * of exactly N (a particle at BoxSize after rounding) is cell 0.  On the
 * non-periodic mesh only particles inside [corner, upper_corner) get cells;
 * the result says whether the particle is on the mesh. */
template <typename large_array_offset>
inline int pm_cell_of_particle(const pm_slab_mesh<large_array_offset> *mesh, int i, int cell[3], double frac[3])
{
  if(mesh->periodic)
    {
      for(int a = 0; a < 3; a++)
        {
          double u = mesh->to_slab_fac * pm_wrap_into_box(P[i].Pos[a]);
          cell[a] = (int) u;
          frac[a] = u - cell[a];
          if(cell[a] >= mesh->N)
            cell[a] -= mesh->N;
        }
      return 1;
    }

  for(int a = 0; a < 3; a++)
    if(!(P[i].Pos[a] >= mesh->corner[a] && P[i].Pos[a] < mesh->upper_corner[a]))
      return 0;
  for(int a = 0; a < 3; a++)
    {
      double u = mesh->to_slab_fac * (P[i].Pos[a] - mesh->corner[a]);
      cell[a] = (int) u;
      frac[a] = u - cell[a];
    }
  return 1;
}

/* cloud-in-cell weight of corner c = 4 a + 2 b + d */
inline double pm_corner_weight(int c, const double frac[3])
{
  double wx = (c & 4) ? frac[0] : 1 - frac[0];
  double wy = (c & 2) ? frac[1] : 1 - frac[1];
  double wz = (c & 1) ? frac[2] : 1 - frac[2];
  return wx * wy * wz;
}

/* place of a global cell index in this task's part of the real mesh */
template <typename large_array_offset>
inline size_t pm_local_cell(const pm_slab_mesh<large_array_offset> *mesh, large_array_offset globalindex)
{
  return (size_t) ((long long) globalindex -
                   (long long) mesh->first_slab_of_task[ThisTask] * mesh->N * (long long) mesh->N2);
}

}  // namespace

double pm_wrap_into_box(double x)
{
  double box = All.BoxSize;
  if(x >= 0 && x < box)
    return x;
  x = fmod(x, box);
  if(x < 0)
    x += box;
  if(x >= box) /* a tiny negative x plus box rounds to box */
    x = 0;
  return x;
}

/* Refuses, before any plan is made, a mesh whose local transform storage
 * would not fit the int sizes of the transform library on this task count
 * (the library gives each task at most ceil(N / NTask) planes). */
void pm_slab_check_size(int N, int N2)
{
  long long nslab_max = ((long long) N + NTask - 1) / NTask;
  long long local_floats = nslab_max * N * (long long) N2;
  if(local_floats > INT_MAX)
    {
      if(ThisTask == 0)
        printf("The mesh of %d^3 cells needs %lld floats of transform storage per task on %d tasks, more than the "
               "transform library can index (%d); run on more tasks.\n",
               N, local_floats, NTask, INT_MAX);
      endrun_collective(STOP_MESH_STORAGE);
    }
}

/* The slab tables of a mesh from the local sizes the transform library
 * reported: the owner of every x-plane, every task's planes and the largest
 * local storage, which sizes every mesh work array. */
template <typename large_array_offset>
void pm_slab_setup(pm_slab_mesh<large_array_offset> *mesh, int *slab_to_task_table, int nslab_x, int slabstart_x,
                   int nslab_y, int slabstart_y, int fftsize)
{
  mesh->nslab_x = nslab_x;
  mesh->slabstart_x = slabstart_x;
  mesh->nslab_y = nslab_y;
  mesh->slabstart_y = slabstart_y;
  mesh->fftsize = fftsize;
  mesh->slab_to_task = slab_to_task_table;

  for(int i = 0; i < mesh->N; i++)
    mesh->slab_to_task[i] = 0;
  for(int i = slabstart_x; i < slabstart_x + nslab_x; i++)
    mesh->slab_to_task[i] = ThisTask;
  MPI_Allreduce(MPI_IN_PLACE, mesh->slab_to_task, mesh->N, MPI_INT, MPI_SUM, MPI_COMM_WORLD);

  mesh->slabs_per_task = (int *) mymalloc("slabs_per_task", NTask * sizeof(int));
  MPI_Allgather(&nslab_x, 1, MPI_INT, mesh->slabs_per_task, 1, MPI_INT, MPI_COMM_WORLD);
  mesh->first_slab_of_task = (int *) mymalloc("first_slab_of_task", NTask * sizeof(int));
  MPI_Allgather(&slabstart_x, 1, MPI_INT, mesh->first_slab_of_task, 1, MPI_INT, MPI_COMM_WORLD);

  MPI_Allreduce(&mesh->fftsize, &mesh->maxfftsize, 1, MPI_LONG_LONG, MPI_MAX, MPI_COMM_WORLD);

  /* The exchanges rely on tasks holding consecutive planes in task order:
   * then the distinct cells of each owner are one run of the sorted list. */
  int next_slab = 0;
  for(int t = 0; t < NTask; t++)
    if(mesh->slabs_per_task[t] > 0)
      {
        myassert(mesh->first_slab_of_task[t] == next_slab);
        next_slab += mesh->slabs_per_task[t];
      }
  myassert(next_slab == mesh->N);

  /* A transpose sends one block of nslab_x(a) x nslab_x(b) rows to each
   * partner; planes need not be equal in number, but the largest block must
   * fit one MPI count. */
  int nslab_max = 0;
  for(int t = 0; t < NTask; t++)
    if(mesh->slabs_per_task[t] > nslab_max)
      nslab_max = mesh->slabs_per_task[t];
  long long transpose_bytes = (long long) nslab_max * nslab_max * mesh->M * (long long) sizeof(float);
  if(transpose_bytes > INT_MAX)
    {
      if(ThisTask == 0)
        printf("A transpose of the mesh of %d^3 cells would send %lld bytes in one message on %d tasks, more than "
               "an MPI count can hold (%d); run on more tasks.\n",
               mesh->N, transpose_bytes, NTask, INT_MAX);
      endrun_collective(STOP_MESSAGE_SIZE);
    }
}

/* Eight records per particle that gets cells (all particles, or those whose
 * type is flagged in typelist), in particle order and corner order. */
template <typename large_array_offset>
void pm_slab_build_cells(pm_slab_mesh<large_array_offset> *mesh, const int *typelist)
{
  if(8LL * NumPart > INT_MAX)
    {
      printf("task %d: the %d particles of this task give more mesh records than an int can count; run on more "
             "tasks.\n",
             ThisTask, NumPart);
      endrun(STOP_RECORD_COUNT);
    }

  const int N = mesh->N;
  int k = 0;
  for(int i = 0; i < NumPart; i++)
    {
      if(typelist && !typelist[P[i].Type])
        continue;

      int cell[3];
      double frac[3];
      if(!pm_cell_of_particle(mesh, i, cell, frac))
        continue;

      int upper[3];
      for(int a = 0; a < 3; a++)
        {
          upper[a] = cell[a] + 1;
          if(mesh->periodic && upper[a] >= N)
            upper[a] = 0;
        }

      for(int c = 0; c < 8; c++, k++)
        {
          large_array_offset x = (c & 4) ? upper[0] : cell[0];
          large_array_offset y = (c & 2) ? upper[1] : cell[1];
          large_array_offset z = (c & 1) ? upper[2] : cell[2];
          mesh->part[k].globalindex = (x * N + y) * mesh->N2 + z;
          mesh->part[k].partindex = 8 * i + c;
          mesh->part_sortindex[k] = k;
        }
    }
  mesh->num_on_grid = k;
}

/* Orders the record numbers in b by global cell index, stably: records of
 * the same cell keep their order, i.e. particle order.  A least-significant
 * digit radix sort over the index range of the mesh, with t (n ints) as the
 * other buffer: a few passes over the records instead of the log2(n)
 * passes of a merge sort, most of which would chase the records through
 * memory in random order. */
template <typename large_array_offset>
void pm_slab_sort_records(const pm_slab_mesh<large_array_offset> *mesh, int *b, size_t n, int *t)
{
  constexpr int DIGIT_BITS = 11;
  constexpr size_t NBUCKETS = size_t(1) << DIGIT_BITS;
  const part_slab_data<large_array_offset> *part = mesh->part;

  unsigned long long max_key = (unsigned long long) mesh->N * mesh->N * mesh->N2 - 1;
  int key_bits = 0;
  while(key_bits < 64 && (max_key >> key_bits) > 0)
    key_bits++;

  /* after the first pass the records are visited in digit order, i.e. all
   * over memory: fetch them a little ahead */
  constexpr size_t AHEAD = 16;
  size_t offset[NBUCKETS];
  int *src = b, *dst = t;
  for(int shift = 0; shift < key_bits; shift += DIGIT_BITS)
    {
      for(size_t d = 0; d < NBUCKETS; d++)
        offset[d] = 0;
      for(size_t k = 0; k < n; k++)
        {
          if(k + AHEAD < n)
            __builtin_prefetch(&part[src[k + AHEAD]]);
          offset[((unsigned long long) part[src[k]].globalindex >> shift) & (NBUCKETS - 1)]++;
        }
      size_t start = 0;
      for(size_t d = 0; d < NBUCKETS; d++)
        {
          size_t count = offset[d];
          offset[d] = start;
          start += count;
        }
      for(size_t k = 0; k < n; k++)
        {
          if(k + AHEAD < n)
            __builtin_prefetch(&part[src[k + AHEAD]]);
          dst[offset[((unsigned long long) part[src[k]].globalindex >> shift) & (NBUCKETS - 1)]++] = src[k];
        }
      std::swap(src, dst);
    }
  if(src != b)
    memcpy(b, src, n * sizeof(int));
}

/* The distinct cells of the sorted records, their owners and the run of
 * each owner in the list. */
template <typename large_array_offset>
void pm_slab_distinct_cells(pm_slab_mesh<large_array_offset> *mesh)
{
  const part_slab_data<large_array_offset> *part = mesh->part;
  const int *sortindex = mesh->part_sortindex;
  const long long slab_cells = (long long) mesh->N * mesh->N2;

  /* the sorted records lie all over memory: fetch them a little ahead */
  constexpr int AHEAD = 16;
  int num_field_points = 0;
  large_array_offset previous = 0;
  for(int k = 0; k < mesh->num_on_grid; k++)
    {
      if(k + AHEAD < mesh->num_on_grid)
        __builtin_prefetch(&part[sortindex[k + AHEAD]]);
      large_array_offset globalindex = part[sortindex[k]].globalindex;
      if(k == 0 || globalindex != previous)
        num_field_points++;
      previous = globalindex;
    }
  mesh->num_field_points = num_field_points;

  mesh->localfield_globalindex = (large_array_offset *) mymalloc(
      "localfield_globalindex", (size_t) num_field_points * sizeof(large_array_offset));
  mesh->localfield_data = (float *) mymalloc("localfield_d_data", (size_t) num_field_points * sizeof(float));
  mesh->localfield_first = (int *) mymalloc("localfield_first", NTask * sizeof(int));
  mesh->localfield_count = (int *) mymalloc("localfield_count", NTask * sizeof(int));
  mesh->localfield_offset = (int *) mymalloc("localfield_offset", NTask * sizeof(int));
  mesh->localfield_togo = (int *) mymalloc("localfield_togo", (size_t) NTask * NTask * sizeof(int));

  for(int t = 0; t < NTask; t++)
    {
      mesh->localfield_first[t] = 0;
      mesh->localfield_count[t] = 0;
    }

  int cell = 0;
  for(int k = 0; k < mesh->num_on_grid; k++)
    {
      if(k + AHEAD < mesh->num_on_grid)
        __builtin_prefetch(&part[sortindex[k + AHEAD]], 1);
      large_array_offset globalindex = part[sortindex[k]].globalindex;
      if(k == 0 || globalindex != previous)
        {
          if(k > 0)
            cell++;
          mesh->localfield_globalindex[cell] = globalindex;
          int owner = mesh->slab_to_task[(long long) globalindex / slab_cells];
          if(mesh->localfield_count[owner] == 0)
            mesh->localfield_first[owner] = cell;
          mesh->localfield_count[owner]++;
        }
      mesh->part[sortindex[k]].localindex = cell;
      previous = globalindex;
    }

  mesh->localfield_offset[0] = 0;
  for(int t = 1; t < NTask; t++)
    mesh->localfield_offset[t] = mesh->localfield_offset[t - 1] + mesh->localfield_count[t - 1];
}

/* Cloud-in-cell deposit of the particle masses: each task sums its corners
 * into its distinct cells, then every distinct cell travels once to the
 * owner of its slab, which adds it into its part of the real mesh. */
template <typename large_array_offset>
void pm_slab_deposit(pm_slab_mesh<large_array_offset> *mesh, float *field)
{
  for(int k = 0; k < mesh->num_field_points; k++)
    mesh->localfield_data[k] = 0;

  for(int k = 0; k < mesh->num_on_grid; k += 8)
    {
      int i = mesh->part[k].partindex / 8;
      int cell[3];
      double frac[3];
      pm_cell_of_particle(mesh, i, cell, frac);
      for(int c = 0; c < 8; c++)
        mesh->localfield_data[mesh->part[k + c].localindex] += P[i].Mass * pm_corner_weight(c, frac);
    }

  for(long long k = 0; k < mesh->fftsize; k++)
    field[k] = 0;

  MPI_Allgather(mesh->localfield_count, NTask, MPI_INT, mesh->localfield_togo, NTask, MPI_INT, MPI_COMM_WORLD);

  for(int level = 0; level < (1 << PTask); level++)
    {
      int partner = ThisTask ^ level;
      if(partner >= NTask)
        continue;

      float *import_d_data;
      large_array_offset *import_globalindex;
      int nimport = mesh->localfield_togo[partner * NTask + ThisTask];

      if(level == 0)
        {
          import_d_data = mesh->localfield_data + mesh->localfield_offset[ThisTask];
          import_globalindex = mesh->localfield_globalindex + mesh->localfield_offset[ThisTask];
        }
      else
        {
          int nexport = mesh->localfield_togo[ThisTask * NTask + partner];
          import_d_data = (float *) mymalloc("import_d_data", (size_t) nimport * sizeof(float));
          import_globalindex =
              (large_array_offset *) mymalloc("import_globalindex", (size_t) nimport * sizeof(large_array_offset));

          if(nimport > 0 || nexport > 0)
            {
              MPI_Sendrecv(mesh->localfield_data + mesh->localfield_offset[partner],
                           pm_message_bytes(nexport, sizeof(float), partner), MPI_BYTE, partner, TAG_PM_VALUES,
                           import_d_data, pm_message_bytes(nimport, sizeof(float), partner), MPI_BYTE, partner,
                           TAG_PM_VALUES, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
              MPI_Sendrecv(mesh->localfield_globalindex + mesh->localfield_offset[partner],
                           pm_message_bytes(nexport, sizeof(large_array_offset), partner), MPI_BYTE, partner,
                           TAG_PM_INDICES, import_globalindex,
                           pm_message_bytes(nimport, sizeof(large_array_offset), partner), MPI_BYTE, partner,
                           TAG_PM_INDICES, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            }
        }

      for(int k = 0; k < nimport; k++)
        field[pm_local_cell(mesh, import_globalindex[k])] += import_d_data[k];

      if(level > 0)
        {
          myfree(import_globalindex);
          myfree(import_d_data);
        }
    }
}

/* Brings the mesh value of every distinct cell of this task from the owner
 * of its slab into localfield_data.  The answers are exchanged at every
 * level, also when both sides ask for nothing, so that all pairs step
 * through the levels together. */
template <typename large_array_offset>
void pm_slab_fetch(pm_slab_mesh<large_array_offset> *mesh, const float *field)
{
  for(int level = 0; level < (1 << PTask); level++)
    {
      int partner = ThisTask ^ level;
      if(partner >= NTask)
        continue;

      float *import_data;
      large_array_offset *import_globalindex;
      int nimport = mesh->localfield_togo[partner * NTask + ThisTask];
      int nexport = mesh->localfield_togo[ThisTask * NTask + partner];

      if(level == 0)
        {
          import_data = mesh->localfield_data + mesh->localfield_offset[ThisTask];
          import_globalindex = mesh->localfield_globalindex + mesh->localfield_offset[ThisTask];
        }
      else
        {
          import_data = (float *) mymalloc("import_data", (size_t) nimport * sizeof(float));
          import_globalindex =
              (large_array_offset *) mymalloc("import_globalindex", (size_t) nimport * sizeof(large_array_offset));

          if(nimport > 0 || nexport > 0)
            MPI_Sendrecv(mesh->localfield_globalindex + mesh->localfield_offset[partner],
                         pm_message_bytes(nexport, sizeof(large_array_offset), partner), MPI_BYTE, partner,
                         TAG_PM_REQUEST, import_globalindex,
                         pm_message_bytes(nimport, sizeof(large_array_offset), partner), MPI_BYTE, partner,
                         TAG_PM_REQUEST, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        }

      for(int k = 0; k < nimport; k++)
        import_data[k] = field[pm_local_cell(mesh, import_globalindex[k])];

      if(level > 0)
        {
          MPI_Sendrecv(import_data, pm_message_bytes(nimport, sizeof(float), partner), MPI_BYTE, partner,
                       TAG_PM_VALUES, mesh->localfield_data + mesh->localfield_offset[partner],
                       pm_message_bytes(nexport, sizeof(float), partner), MPI_BYTE, partner, TAG_PM_VALUES,
                       MPI_COMM_WORLD, MPI_STATUS_IGNORE);
          myfree(import_globalindex);
          myfree(import_data);
        }
    }
}

/* Cloud-in-cell value of the fetched mesh at particle i.  Callers visit
 * their particles in index order with one cursor per pass, which then only
 * moves forward through the records. */
template <typename large_array_offset>
double pm_slab_interpolate(const pm_slab_mesh<large_array_offset> *mesh, int i, int *cursor)
{
  int j = *cursor;
  while(j < mesh->num_on_grid && mesh->part[j].partindex / 8 != i)
    j++;
  myassert(j < mesh->num_on_grid);
  *cursor = j;

  int cell[3];
  double frac[3];
  pm_cell_of_particle(mesh, i, cell, frac);

  double value = 0;
  for(int c = 0; c < 8; c++)
    value += mesh->localfield_data[mesh->part[j + c].localindex] * pm_corner_weight(c, frac);
  return value;
}

template <typename large_array_offset>
void pm_slab_free_cells(pm_slab_mesh<large_array_offset> *mesh)
{
  myfree(mesh->localfield_togo);
  myfree(mesh->localfield_offset);
  myfree(mesh->localfield_count);
  myfree(mesh->localfield_first);
  myfree(mesh->localfield_data);
  myfree(mesh->localfield_globalindex);
}

/* The pair exchange of both transposes: to every task, the block of rows
 * that belongs to its y-range (to itself as well, as a message). */
template <typename large_array_offset>
static void pm_slab_transpose_exchange(const pm_slab_mesh<large_array_offset> *mesh, float *from, float *to)
{
  for(int level = 0; level < (1 << PTask); level++)
    {
      int partner = ThisTask ^ level;
      if(partner >= NTask)
        continue;

      size_t offset = (size_t) mesh->first_slab_of_task[partner] * mesh->nslab_x * mesh->M;
      int bytes = pm_message_bytes((long long) mesh->nslab_x * mesh->M * mesh->slabs_per_task[partner],
                                   sizeof(float), partner);
      MPI_Sendrecv(from + offset, bytes, MPI_BYTE, partner, TAG_PM_TRANSPOSE, to + offset, bytes, MPI_BYTE, partner,
                   TAG_PM_TRANSPOSE, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
}

/* position of row (plane s of this task, y) of the real mesh in the scratch
 * blocks of a transpose: block of the task holding y, rows in (s, y) order */
template <typename large_array_offset>
static inline size_t pm_transposed_row(const pm_slab_mesh<large_array_offset> *mesh, int t, int s, int y)
{
  int first = mesh->first_slab_of_task[t];
  return ((size_t) first * mesh->nslab_x + (size_t) s * mesh->slabs_per_task[t] + (y - first)) * mesh->M;
}

/* From the x-slab layout to the transposed layout, in which this task holds
 * every x for the y of its own slab range, element (x nslab_x + y -
 * slabstart_x) M + z: a difference along x then needs no neighbours. */
template <typename large_array_offset>
void pm_slab_transposeA(const pm_slab_mesh<large_array_offset> *mesh, float *field, float *scratch)
{
  for(int t = 0; t < NTask; t++)
    for(int s = 0; s < mesh->nslab_x; s++)
      for(int y = mesh->first_slab_of_task[t]; y < mesh->first_slab_of_task[t] + mesh->slabs_per_task[t]; y++)
        memcpy(scratch + pm_transposed_row(mesh, t, s, y), field + ((size_t) s * mesh->N + y) * mesh->N2,
               mesh->M * sizeof(float));

  pm_slab_transpose_exchange(mesh, scratch, field);
}

/* The inverse of pm_slab_transposeA; floats of the rows from z = M on are
 * left as they were. */
template <typename large_array_offset>
void pm_slab_transposeB(const pm_slab_mesh<large_array_offset> *mesh, float *field, float *scratch)
{
  pm_slab_transpose_exchange(mesh, field, scratch);

  for(int t = 0; t < NTask; t++)
    for(int s = 0; s < mesh->nslab_x; s++)
      for(int y = mesh->first_slab_of_task[t]; y < mesh->first_slab_of_task[t] + mesh->slabs_per_task[t]; y++)
        memcpy(field + ((size_t) s * mesh->N + y) * mesh->N2, scratch + pm_transposed_row(mesh, t, s, y),
               mesh->M * sizeof(float));
}

#define PM_SLAB_INSTANTIATE(T)                                                                                     \
  template void pm_slab_setup<T>(pm_slab_mesh<T> *, int *, int, int, int, int, int);                              \
  template void pm_slab_build_cells<T>(pm_slab_mesh<T> *, const int *);                                           \
  template void pm_slab_sort_records<T>(const pm_slab_mesh<T> *, int *, size_t, int *);                          \
  template void pm_slab_distinct_cells<T>(pm_slab_mesh<T> *);                                                     \
  template void pm_slab_deposit<T>(pm_slab_mesh<T> *, float *);                                                   \
  template void pm_slab_fetch<T>(pm_slab_mesh<T> *, const float *);                                               \
  template double pm_slab_interpolate<T>(const pm_slab_mesh<T> *, int, int *);                                    \
  template void pm_slab_free_cells<T>(pm_slab_mesh<T> *);                                                         \
  template void pm_slab_transposeA<T>(const pm_slab_mesh<T> *, float *, float *);                                 \
  template void pm_slab_transposeB<T>(const pm_slab_mesh<T> *, float *, float *);

PM_SLAB_INSTANTIATE(uint32_t)
PM_SLAB_INSTANTIATE(int64_t)

/* ------------------------------------------------------------------------ */
/* The periodic mesh                                                          */
/* ------------------------------------------------------------------------ */

namespace {

/* The largest global index of this mesh, PMGRID^2 (PMGRID + 2) - 1, fits 32
 * bits, which keeps its records at 12 bytes. */
typedef uint32_t large_array_offset;
static_assert((double) PMGRID * PMGRID * (2 * (PMGRID / 2 + 1)) - 1 <= 4294967295.0,
              "the global index of the periodic mesh must fit 32 bits");

rfftwnd_mpi_plan fft_forward_plan, fft_inverse_plan;
pm_slab_mesh<large_array_offset> PM;
int slab_to_task[PMGRID];

fftw_real *rhogrid, *forcegrid, *workspace;
fftw_complex *fft_of_rhogrid;

constexpr int PMGRID2 = 2 * (PMGRID / 2 + 1); /* floats per padded row of the real mesh */

}  // namespace

/* Takes a mesh work array from the arena; the arena stops the run itself
 * when it is full, so the message guards only against an empty block. */
void *pm_take(const char *varname, size_t bytes, const char *label)
{
  void *block = mymalloc(varname, bytes);
  if(!block)
    {
      printf("failed to allocate memory for `%s' (%g MB).\n", label, bytes / MB);
      endrun(1);
    }
  return block;
}

/* Split scale and cut-off of the periodic mesh, its transform plans and
 * slab layout; once per start of the program. */
void pm_init_periodic(void)
{
  All.Asmth[0] = ASMTH * All.BoxSize * (1.0 / PMGRID);
  All.Rcut[0] = RCUT * All.Asmth[0];

  PM.N = PMGRID;
  PM.N2 = PMGRID2;
  PM.M = PMGRID;
  PM.periodic = 1;
  pm_slab_check_size(PM.N, PM.N2);

  fft_forward_plan = rfftw3d_mpi_create_plan(MPI_COMM_WORLD, PMGRID, PMGRID, PMGRID, FFTW_REAL_TO_COMPLEX,
                                             FFTW_ESTIMATE | FFTW_IN_PLACE);
  fft_inverse_plan = rfftw3d_mpi_create_plan(MPI_COMM_WORLD, PMGRID, PMGRID, PMGRID, FFTW_COMPLEX_TO_REAL,
                                             FFTW_ESTIMATE | FFTW_IN_PLACE);

  int nslab_x, slabstart_x, nslab_y, slabstart_y, fftsize;
  rfftwnd_mpi_local_sizes(fft_forward_plan, &nslab_x, &slabstart_x, &nslab_y, &slabstart_y, &fftsize);
  pm_slab_setup(&PM, slab_to_task, nslab_x, slabstart_x, nslab_y, slabstart_y, fftsize);

  PM.to_slab_fac = PMGRID / All.BoxSize;
}

void pm_init_periodic_allocate(void)
{
  size_t mesh_bytes = (size_t) PM.maxfftsize * sizeof(fftw_real);
  size_t part_bytes = 8 * (size_t) NumPart * sizeof(part_slab_data<large_array_offset>);
  size_t sortindex_bytes = 8 * (size_t) NumPart * sizeof(int);

  rhogrid = (fftw_real *) pm_take("rhogrid", mesh_bytes, "FFT-rhogrid");
  forcegrid = (fftw_real *) pm_take("forcegrid", mesh_bytes, "FFT-forcegrid");
  PM.part = (part_slab_data<large_array_offset> *) pm_take("part", part_bytes, "part");
  PM.part_sortindex = (int *) pm_take("part_sortindex", sortindex_bytes, "part_sortindex");

  if(ThisTask == 0)
    printf("Using %g MByte for periodic FFT computation. (presently allocated=%g MB)\n",
           (2 * mesh_bytes + part_bytes + 2 * sortindex_bytes) / MB, AllocatedBytes / MB);

  workspace = forcegrid;
  fft_of_rhogrid = (fftw_complex *) rhogrid;
}

void pm_init_periodic_free(void)
{
  myfree(PM.part_sortindex);
  myfree(PM.part);
  myfree(forcegrid);
  myfree(rhogrid);
}

void mysort_pmperiodic(int *b, size_t n, size_t s)
{
  int *tmp = (int *) mymalloc("int *tmp", n * s);
  pm_slab_sort_records(&PM, b, n, tmp);
  myfree(tmp);
}

void pm_periodic_transposeA(float *field, float *scratch)
{
  pm_slab_transposeA(&PM, field, scratch);
}

void pm_periodic_transposeB(float *field, float *scratch)
{
  pm_slab_transposeB(&PM, field, scratch);
}

namespace {

/* signed wave number of mesh index n: index PMGRID/2 counts as +PMGRID/2 */
inline int pm_wave_number(int n)
{
  return n <= PMGRID / 2 ? n : n - PMGRID;
}

/* Per-axis factor of the cloud-in-cell window, sin(pi k/N)/(pi k/N); the
 * deconvolution divides by it twice per axis, once for the assignment and
 * once for the interpolation. */
void pm_window_table(double *window)
{
  for(int n = 0; n < PMGRID; n++)
    {
      int k = pm_wave_number(n);
      window[n] = 1;
      if(k != 0)
        {
          double arg = PI * k / PMGRID;
          window[n] = sin(arg) / arg;
        }
    }
}

/* Multiplies every mode this task holds by the long-range Green's function
 * -exp(-k^2 r_s^2)/k^2 times norm (the force path leaves the constants to
 * its differences and sets norm to 1) and the CIC deconvolution, and clears
 * the zero mode: the mean density has no force. */
void pm_periodic_green_function(double asmth2, double norm)
{
  double window[PMGRID];
  pm_window_table(window);

  for(int y = PM.slabstart_y; y < PM.slabstart_y + PM.nslab_y; y++)
    for(int x = 0; x < PMGRID; x++)
      for(int z = 0; z < PMGRID / 2 + 1; z++)
        {
          int kx = pm_wave_number(x), ky = pm_wave_number(y), kz = z;
          double k2 = (double) kx * kx + (double) ky * ky + (double) kz * kz;
          if(k2 == 0)
            continue;

          double smth = -norm * exp(-k2 * asmth2) / k2;
          double ff = 1 / (window[x] * window[y] * window[z]);
          smth *= ff * ff * ff * ff;

          size_t ip = ((size_t) (y - PM.slabstart_y) * PMGRID + x) * (PMGRID / 2 + 1) + z;
          fft_of_rhogrid[ip].re *= smth;
          fft_of_rhogrid[ip].im *= smth;
        }

  if(PM.nslab_y > 0 && PM.slabstart_y == 0)
    fft_of_rhogrid[0].re = fft_of_rhogrid[0].im = 0;
}

/* Fourth-order central difference -dphi/dx (times the cell size, which fac
 * takes out) at cell c of a line of the mesh that starts at base and whose
 * cells lie stride floats apart; the line wraps after PMGRID cells. */
inline float pm_difference(const fftw_real *phi, size_t base, size_t stride, int c, double fac)
{
  int cm1 = (c + PMGRID - 1) % PMGRID, cp1 = (c + 1) % PMGRID;
  int cm2 = (c + PMGRID - 2) % PMGRID, cp2 = (c + 2) % PMGRID;
  fftw_real d1 = phi[base + cm1 * stride] - phi[base + cp1 * stride];
  fftw_real d2 = phi[base + cm2 * stride] - phi[base + cp2 * stride];
  return (float) (fac * ((4.0 / 3) * d1 - (1.0 / 6) * d2));
}

/* force component dim of every cell of this task's planes into forcegrid;
 * dims 2 and 1 from the x-slab potential, dim 0 from the transposed one */
void pm_periodic_force_component(int dim, double fac)
{
  if(dim == 2)
    {
      for(int s = 0; s < PM.nslab_x; s++)
        for(int y = 0; y < PMGRID; y++)
          {
            size_t row = ((size_t) s * PMGRID + y) * PMGRID2;
            for(int z = 0; z < PMGRID; z++)
              forcegrid[row + z] = pm_difference(rhogrid, row, 1, z, fac);
          }
    }
  else if(dim == 1)
    {
      for(int s = 0; s < PM.nslab_x; s++)
        for(int y = 0; y < PMGRID; y++)
          {
            size_t plane = (size_t) s * PMGRID * PMGRID2;
            for(int z = 0; z < PMGRID; z++)
              forcegrid[plane + (size_t) y * PMGRID2 + z] = pm_difference(rhogrid, plane + z, PMGRID2, y, fac);
          }
    }
  else
    {
      for(int x = 0; x < PMGRID; x++)
        for(int yl = 0; yl < PM.nslab_x; yl++)
          for(int z = 0; z < PMGRID; z++)
            {
              size_t base = (size_t) yl * PMGRID + z;
              size_t stride = (size_t) PM.nslab_x * PMGRID;
              forcegrid[base + x * stride] = pm_difference(rhogrid, base, stride, x, fac);
            }
    }
}

/* Takes the work arrays, deposits the particle masses and solves for the
 * long-range potential, times norm: rhogrid then holds it in the x-slab
 * layout and the cell lists are ready for the fetches. */
void pm_periodic_potential_mesh(double norm, const char *memory_label)
{
  double asmth2 = (2 * PI * All.Asmth[0] / All.BoxSize) * (2 * PI * All.Asmth[0] / All.BoxSize);

  pm_init_periodic_allocate();

  pm_slab_build_cells(&PM, nullptr);
  mysort_pmperiodic(PM.part_sortindex, PM.num_on_grid, sizeof(int));
  pm_slab_distinct_cells(&PM);
  pm_slab_deposit(&PM, rhogrid);

  report_detailed_memory_usage_of_largest_task(&HighMark_pmperiodic, memory_label, __func__, __FILE__, __LINE__);

  rfftwnd_mpi(fft_forward_plan, 1, rhogrid, workspace, FFTW_TRANSPOSED_ORDER);
  pm_periodic_green_function(asmth2, norm);
  rfftwnd_mpi(fft_inverse_plan, 1, rhogrid, workspace, FFTW_TRANSPOSED_ORDER);
}

void pm_periodic_long_range_force(void)
{
  double fac = All.G / (PI * All.BoxSize) * (1 / (2 * All.BoxSize / PMGRID));

  pm_periodic_potential_mesh(1, "PM_PERIODIC");

  pm_slab_fetch(&PM, rhogrid);
  int cursor = 0;
  for(int i = 0; i < NumPart; i++)
    P[i].PM_Potential += pm_slab_interpolate(&PM, i, &cursor) * fac * 2 * All.BoxSize / PMGRID;

  /* dim 0 comes last: its transposes overwrite the potential in rhogrid */
  for(int dim = 2; dim >= 0; dim--)
    {
      if(dim == 0)
        pm_periodic_transposeA(rhogrid, forcegrid);

      pm_periodic_force_component(dim, fac);

      if(dim == 0)
        pm_periodic_transposeB(forcegrid, rhogrid);

      pm_slab_fetch(&PM, forcegrid);
      cursor = 0;
      for(int i = 0; i < NumPart; i++)
        P[i].GravPM[dim] += pm_slab_interpolate(&PM, i, &cursor);
    }

  pm_slab_free_cells(&PM);
  pm_init_periodic_free();
}

void pm_periodic_power_spectrum(int *typelist)
{
  pm_init_periodic_allocate();

  pm_slab_build_cells(&PM, typelist);
  mysort_pmperiodic(PM.part_sortindex, PM.num_on_grid, sizeof(int));
  pm_slab_distinct_cells(&PM);

  foldonitself(typelist);
  powerspec(0, typelist);

  pm_slab_deposit(&PM, rhogrid);
  report_detailed_memory_usage_of_largest_task(&HighMark_pmperiodic, "PM_PERIODIC", __func__, __FILE__, __LINE__);
  rfftwnd_mpi(fft_forward_plan, 1, rhogrid, workspace, FFTW_TRANSPOSED_ORDER);
  powerspec(1, typelist);

  pm_slab_free_cells(&PM);
  pm_init_periodic_free();
}

}  // namespace

/* Mode 0 adds the periodic long-range acceleration and potential to GravPM
 * and PM_Potential of every particle; mode 1 measures the power spectra of
 * the particles whose types are flagged in typelist. */
void pmforce_periodic(int mode, int *typelist)
{
  if(mode == 0)
    {
      if(ThisTask == 0)
        {
          printf("Starting periodic PM calculation.  (presently allocated=%g MB)\n", AllocatedBytes / MB);
          fflush(stdout);
        }
      pm_periodic_long_range_force();
    }
  else
    pm_periodic_power_spectrum(typelist);

  if(ThisTask == 0)
    {
      printf("done PM.\n");
      fflush(stdout);
    }
}

/* Only the periodic long-range potential, added to Potential: the potential
 * normalisation G/(pi BoxSize) goes into the Green's function. */
void pmpotential_periodic(void)
{
  if(ThisTask == 0)
    {
      printf("Starting periodic PM-potential calculation.  (presently allocated=%g MB)\n", AllocatedBytes / MB);
      fflush(stdout);
    }

  pm_periodic_potential_mesh(All.G / (PI * All.BoxSize), "PM_PERIODIC_POTENTIAL");

  pm_slab_fetch(&PM, rhogrid);
  int cursor = 0;
  for(int i = 0; i < NumPart; i++)
    P[i].Potential += pm_slab_interpolate(&PM, i, &cursor);

  pm_slab_free_cells(&PM);
  pm_init_periodic_free();

  if(ThisTask == 0)
    {
      printf("done PM-Potential.\n");
      fflush(stdout);
    }
}

/* ------------------------------------------------------------------------ */
/* Power spectrum                                                             */
/* ------------------------------------------------------------------------ */

namespace {

/* The folded estimate folds the box onto itself this many times per axis, so
 * that the mesh reaches this many times smaller scales. */
constexpr int POWERSPEC_FOLDFAC = 32;
constexpr int BINS_PS = 2000;

long long CountModes[2][BINS_PS];
double SumPower[2][BINS_PS];
double SumPowerUncorrected[2][BINS_PS];
double Power[2][BINS_PS];
double PowerUncorrected[2][BINS_PS];
double Delta[2][BINS_PS];
double DeltaUncorrected[2][BINS_PS];
double ShotLimit[2][BINS_PS];
double Kbin[BINS_PS];
double K0, K1, binfac;
double power_spec_totmass;
long long power_spec_totnumpart;
char power_spec_fname[500];

/* a particle as it travels to the slab owners of the folded mesh */
struct fold_record {
  double pos[3];
  double mass;
};
static_assert(sizeof(fold_record) == 32, "folding records travel as 32 raw bytes");

/* lower and upper x-plane of the folded mesh of a coordinate */
inline void pm_folded_planes(double x, double to_slab_fac_folded, int *lower, int *upper, double *frac)
{
  double u = to_slab_fac_folded * pm_wrap_into_box(x);
  int s = (int) u;
  *frac = u - s;
  *lower = s % PMGRID;
  *upper = (s + 1) % PMGRID;
}

/* adds the CIC corners of one record whose x-plane this task holds */
void pm_fold_bin_record(const fold_record *rec, double to_slab_fac_folded)
{
  int lower[3], upper[3];
  double frac[3];
  for(int a = 0; a < 3; a++)
    pm_folded_planes(rec->pos[a], to_slab_fac_folded, &lower[a], &upper[a], &frac[a]);

  float mass = (float) rec->mass;
  for(int c = 0; c < 8; c++)
    {
      int x = (c & 4) ? upper[0] : lower[0];
      if(x < PM.slabstart_x || x >= PM.slabstart_x + PM.nslab_x)
        continue;
      int y = (c & 2) ? upper[1] : lower[1];
      int z = (c & 1) ? upper[2] : lower[2];
      rhogrid[((size_t) (x - PM.slabstart_x) * PMGRID + y) * PMGRID2 + z] += mass * pm_corner_weight(c, frac);
    }
}

}  // namespace

double PowerSpec_Efstathiou(double k)
{
  double u = 3.085678e24 / All.UnitLength_in_cm; /* internal length units per Mpc */
  double a = 30.476190476190478 * u;
  double b = 14.285714285714286 * u;
  double c = 8.095238095238095 * u;
  return k / pow(1 + pow(a * k + pow(b * k, 1.5) + c * k * c * k, 1.13), 1.7699115044247788);
}

/* The particles of the listed types on the mesh of a box 32 times smaller
 * per axis.  Particles travel whole (four doubles) to the owners of their
 * two x-planes, in passes as large as half of forcegrid allows, which serves
 * as send and receive buffer. */
void foldonitself(int *typelist)
{
  if(ThisTask == 0)
    {
      printf("begin folding for power spectrum estimation...\n");
      fflush(stdout);
    }
  double t0 = second();

  int *nsend_local = (int *) mymalloc("nsend_local", NTask * sizeof(int));
  int *nsend_offset = (int *) mymalloc("nsend_offset", NTask * sizeof(int));
  int *nsend = (int *) mymalloc("nsend", (size_t) NTask * NTask * sizeof(int));

  double to_slab_fac_folded = PM.to_slab_fac * POWERSPEC_FOLDFAC;
  for(long long k = 0; k < PM.fftsize; k++)
    rhogrid[k] = 0;

  long long buf_capacity = (PM.maxfftsize / 8) / 2;
  myassert(buf_capacity >= 2);
  fold_record *pos_sendbuf = (fold_record *) forcegrid;
  fold_record *pos_recvbuf = pos_sendbuf + buf_capacity;

  int istart = 0, iter = 0, max_rest;
  do
    {
      double t1 = second();

      /* which particles fit this pass: a particle takes one entry, or two
       * when its two planes have different owners */
      for(int t = 0; t < NTask; t++)
        nsend_local[t] = 0;
      long long nentries = 0;
      int iend = istart;
      for(; iend < NumPart; iend++)
        {
          if(!typelist[P[iend].Type])
            continue;
          if(nentries + 1 >= buf_capacity)
            break;
          int lower, upper;
          double frac;
          pm_folded_planes(P[iend].Pos[0], to_slab_fac_folded, &lower, &upper, &frac);
          nsend_local[slab_to_task[lower]]++;
          nentries++;
          if(slab_to_task[upper] != slab_to_task[lower])
            {
              nsend_local[slab_to_task[upper]]++;
              nentries++;
            }
        }

      nsend_offset[0] = 0;
      for(int t = 1; t < NTask; t++)
        nsend_offset[t] = nsend_offset[t - 1] + nsend_local[t - 1];
      for(int t = 0; t < NTask; t++)
        nsend_local[t] = 0;

      for(int i = istart; i < iend; i++)
        {
          if(!typelist[P[i].Type])
            continue;
          int lower, upper;
          double frac;
          pm_folded_planes(P[i].Pos[0], to_slab_fac_folded, &lower, &upper, &frac);
          fold_record rec = {{P[i].Pos[0], P[i].Pos[1], P[i].Pos[2]}, P[i].Mass};
          int owner = slab_to_task[lower];
          pos_sendbuf[nsend_offset[owner] + nsend_local[owner]++] = rec;
          if(slab_to_task[upper] != owner)
            {
              owner = slab_to_task[upper];
              pos_sendbuf[nsend_offset[owner] + nsend_local[owner]++] = rec;
            }
        }
      istart = iend;

      MPI_Allgather(nsend_local, NTask, MPI_INT, nsend, NTask, MPI_INT, MPI_COMM_WORLD);
      if(ThisTask == 0)
        printf("buffer filled (took %g sec)\n", timediff(t1, second()));

      for(int level = 0; level < (1 << PTask); level++)
        {
          int partner = ThisTask ^ level;
          if(partner >= NTask)
            continue;

          const fold_record *received;
          int nrecv;
          if(partner == ThisTask)
            {
              received = pos_sendbuf + nsend_offset[ThisTask];
              nrecv = nsend_local[ThisTask];
            }
          else
            {
              nrecv = nsend[partner * NTask + ThisTask];
              MPI_Sendrecv(pos_sendbuf + nsend_offset[partner],
                           pm_message_bytes(nsend_local[partner], sizeof(fold_record), partner), MPI_BYTE, partner,
                           TAG_PM_FOLD, pos_recvbuf, pm_message_bytes(nrecv, sizeof(fold_record), partner),
                           MPI_BYTE, partner, TAG_PM_FOLD, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
              received = pos_recvbuf;
            }

          for(int k = 0; k < nrecv; k++)
            pm_fold_bin_record(&received[k], to_slab_fac_folded);
        }

      int rest = NumPart - istart;
      MPI_Allreduce(&rest, &max_rest, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
      iter++;
      if(ThisTask == 0)
        printf("particles exchanged and binned. (took %g sec) max-rest=%d\n", timediff(t1, second()), max_rest);
    }
  while(max_rest > 0);

  if(ThisTask == 0)
    printf("folded density field assembled (took %g seconds, iter=%d)\n", timediff(t0, second()), iter);

  double t2 = second();
  rfftwnd_mpi(fft_forward_plan, 1, rhogrid, workspace, FFTW_TRANSPOSED_ORDER);
  if(ThisTask == 0)
    printf("FFT for folded density done (took %g seconds)\n", timediff(t2, second()));

  myfree(nsend);
  myfree(nsend_offset);
  myfree(nsend_local);
}

/* Bins the power of the transformed mesh into estimate flag (0 folded, 1
 * unfolded).  Each mode's power is divided by the reference spectrum while
 * binning and the bin mean multiplied back by it at the bin centre, which
 * takes out most of the slope of the spectrum across a bin. */
void powerspec(int flag, int *typeflag)
{
  if(ThisTask == 0)
    printf("begin power spectrum. (step=%d)  POWERSPEC_FOLDFAC=%d\n", flag, POWERSPEC_FOLDFAC);
  double t0 = second();

  double mass = 0;
  for(int i = 0; i < NumPart; i++)
    if(typeflag[P[i].Type])
      mass += P[i].Mass;
  MPI_Allreduce(&mass, &power_spec_totmass, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);

  K0 = 2 * PI / All.BoxSize;
  K1 = K0 * All.BoxSize / All.SofteningTable[1];
  binfac = BINS_PS / (log(K1) - log(K0));

  if(flag == 0)
    for(int f = 0; f < 2; f++)
      for(int b = 0; b < BINS_PS; b++)
        {
          CountModes[f][b] = 0;
          SumPower[f][b] = 0;
          SumPowerUncorrected[f][b] = 0;
        }

  double window[PMGRID];
  pm_window_table(window);

  for(int y = PM.slabstart_y; y < PM.slabstart_y + PM.nslab_y; y++)
    for(int x = 0; x < PMGRID; x++)
      for(int z = 0; z < PMGRID / 2 + 1; z++)
        {
          int kx = pm_wave_number(x), ky = pm_wave_number(y), kz = z;
          long long k2 = (long long) kx * kx + (long long) ky * ky + (long long) kz * kz;
          if(k2 <= 0 || k2 >= (long long) (PMGRID / 2) * (PMGRID / 2))
            continue;

          double k = 2 * PI * sqrt((double) k2) / All.BoxSize;
          if(flag == 0)
            k *= POWERSPEC_FOLDFAC;

          double ff = 1 / (window[x] * window[y] * window[z]);
          size_t ip = ((size_t) (y - PM.slabstart_y) * PMGRID + x) * (PMGRID / 2 + 1) + z;
          float re = fft_of_rhogrid[ip].re, im = fft_of_rhogrid[ip].im;
          float re2_im2 = re * re + im * im;
          double po = re2_im2 * (ff * ff * ff * ff) / (power_spec_totmass * power_spec_totmass);

          if(k >= K0 && k < K1)
            {
              int bin = (int) (log(k / K0) * binfac);
              if(bin >= BINS_PS) /* ln(k/K0) binfac can round up to BINS_PS just below K1 */
                bin = BINS_PS - 1;
              CountModes[flag][bin]++;
              SumPower[flag][bin] += po / PowerSpec_Efstathiou(k);
              SumPowerUncorrected[flag][bin] += po;
            }
        }

  /* sums over tasks, the same on every task */
  long long *countbuf = (long long *) mymalloc("countbuf", (size_t) NTask * BINS_PS * sizeof(long long));
  double *powerbuf = (double *) mymalloc("powerbuf", (size_t) NTask * BINS_PS * sizeof(double));

  MPI_Allgather(CountModes[flag], BINS_PS * sizeof(long long), MPI_BYTE, countbuf, BINS_PS * sizeof(long long),
                MPI_BYTE, MPI_COMM_WORLD);
  for(int b = 0; b < BINS_PS; b++)
    {
      CountModes[flag][b] = 0;
      for(int t = 0; t < NTask; t++)
        CountModes[flag][b] += countbuf[t * BINS_PS + b];
    }

  double *sums[2] = {SumPower[flag], SumPowerUncorrected[flag]};
  for(double *sum : sums)
    {
      MPI_Allgather(sum, BINS_PS * sizeof(double), MPI_BYTE, powerbuf, BINS_PS * sizeof(double), MPI_BYTE,
                    MPI_COMM_WORLD);
      for(int b = 0; b < BINS_PS; b++)
        {
          sum[b] = 0;
          for(int t = 0; t < NTask; t++)
            sum[b] += powerbuf[t * BINS_PS + b];
        }
    }

  myfree(powerbuf);
  myfree(countbuf);

  for(int b = 0; b < BINS_PS; b++)
    {
      Kbin[b] = exp((b + 0.5) / binfac + log(K0));
      if(CountModes[flag][b] > 0)
        {
          Power[flag][b] = PowerSpec_Efstathiou(Kbin[b]) * SumPower[flag][b] / CountModes[flag][b];
          PowerUncorrected[flag][b] = SumPowerUncorrected[flag][b] / CountModes[flag][b];
        }
      else
        {
          Power[flag][b] = 0;
          PowerUncorrected[flag][b] = 0;
        }

      /* 4 pi k^3 in units of the k-space volume of one mode: turns P(k) into the dimensionless Delta^2(k) */
      double shell_volume = 4 * PI * pow(Kbin[b], 3) / pow(2 * PI / All.BoxSize, 3);
      Delta[flag][b] = shell_volume * Power[flag][b];
      DeltaUncorrected[flag][b] = shell_volume * PowerUncorrected[flag][b];
      ShotLimit[flag][b] = shell_volume / power_spec_totnumpart;
    }

  if(flag == 1)
    powerspec_save();

  if(ThisTask == 0)
    printf("end power spectrum. (step=%d) took %g seconds\n", flag, timediff(t0, second()));
}

void powerspec_save(void)
{
  if(ThisTask != 0)
    return;

  FILE *fd = fopen(power_spec_fname, "w");
  if(!fd)
    {
      char text[600];
      snprintf(text, sizeof(text), "can't open file `%s`\n", power_spec_fname);
      terminate_assertion(text, __func__, __FILE__, __LINE__);
    }

  for(int f = 0; f < 2; f++)
    {
      fprintf(fd, "%g\n", All.Time);
      fprintf(fd, "%d\n", BINS_PS);
      fprintf(fd, "%g\n", power_spec_totmass);
      fprintf(fd, "%d%09d\n", (int) (power_spec_totnumpart / 1000000000), (int) (power_spec_totnumpart % 1000000000));

      for(int b = 0; b < BINS_PS; b++)
        fprintf(fd, "%g %g %g %g %g %g %g %g %g %g\n", Kbin[b], Delta[f][b], ShotLimit[f][b], Power[f][b],
                (double) CountModes[f][b], DeltaUncorrected[f][b], PowerUncorrected[f][b],
                PowerSpec_Efstathiou(Kbin[b]), SumPower[f][b], 4 * PI * pow(Kbin[b], 3) / pow(2 * PI / All.BoxSize, 3));
    }
  fclose(fd);
}

/* Run mode 5: the power spectra of all particles of a stored snapshot into
 * "powerspec_<num>.txt" in the output directory. */
void calculate_power_spectra(int num, long long *ntot_type_all)
{
  /* the binned range ends at the wave number of the softening length */
  if(!(All.SofteningTable[1] > 0))
    {
      if(ThisTask == 0)
        printf("The power spectrum needs a positive softening length of type 1 (found %g) to bound its wave "
               "numbers.\n",
               All.SofteningTable[1]);
      endrun_collective(STOP_SOFTENING);
    }

  int typelist[PARTTYPE_COUNT];
  power_spec_totnumpart = 0;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    {
      typelist[t] = 1;
      power_spec_totnumpart += ntot_type_all[t];
    }

  int len = snprintf(power_spec_fname, sizeof(power_spec_fname), "%s/powerspec_%03d.txt", All.OutputDir, num);
  myassert(len >= 0 && len < (int) sizeof(power_spec_fname));

  pmforce_periodic(1, typelist);
}
