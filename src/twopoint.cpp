/* The two-point correlation function of all particles of a stored snapshot
 * (run mode 5).
 *
 * About two million randomly chosen particles serve as sphere centres, each
 * with a radius drawn uniform in 1/r and raised to the outer edge of its
 * logarithmic bin, so that every bin a sphere reaches is covered whole.  The
 * tree walk counts the particles around each centre per bin, taking a whole
 * node at once when it lies inside one bin and inside the sphere.  Centres
 * whose sphere reaches other tasks travel there in a one-way export loop;
 * the counts stay on the task that made them and are summed at the end.
 *
 * The draws come from the run's generator, reseeded per task so that tasks
 * draw different centres; its state is saved and put back, so the run goes
 * on as if nothing had been drawn. */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <mpi.h>

#include "allvars.h"
#include "export_import.h"
#include "proto.h"

namespace {

/* centres wanted in all */
constexpr double TWOPOINT_CENTRES = 2.0e6;

/* bytes reserved per export: a data_index, a data_nodelist, and an outgoing
 * and an incoming record */
constexpr double TWOPOINT_BYTES_PER_EXPORT = 172;

constexpr int TAG_TWOPOINT = 22;

constexpr int ENDRUN_TWOPOINT_TABLE = 13004;
constexpr int ENDRUN_PSEUDO_IN_MODE1 = 12312;
constexpr int ENDRUN_TWOPOINT_FILE = 1323;

/* a cube of side len lies within (0.5 + this) len of its centre */
constexpr double NODE_SPHERE_FAC = 0.366025403785;
/* half the diagonal of a cube per unit side */
constexpr double CUBE_HALF_DIAGONAL = 0.8660254;

constexpr double FOUR_PI_THIRDS = 4.1887902047863905;

double R0, R1, logR0, binfac;
double PartMass;
double *RsList;

/* A sphere centre sent to another task (tag 22); its counts stay there. */
struct twopointdata_in {
  MyDouble Pos[3];
  MyDouble Rs;
  int NodeList[EXPORT_NODE_SLOTS];
};
static_assert(sizeof(struct twopointdata_in) == 64, "twopointdata_in is the 64-byte wire record");

/* the imported centres of the current pass */
const struct twopointdata_in *TwoPointDataGet;

inline double nearest_image(double a, double b)
{
  double d = fabs(a - b);
  if(d > boxHalf)
    d = boxSize - d;
  return d;
}

inline int radial_bin(double r)
{
  return (int) ((log(r) - logR0) * binfac);
}

}  // namespace

/* Counts the particles around searchcenter within rsearch into Count, from
 * *startnode on; a sphere that reaches another task's top leaf records an
 * export for it in mode 0.  Returns 0 with *startnode -1 when done, -1 when
 * the export table is full (the records of this walk withdrawn). */
int twopoint_ngb_treefind_variable(const MyDouble *searchcenter, MyFloat rsearch, int target, int *startnode, int mode,
                                   int *nexport, int *nsend_local)
{
  const int nexport_saved = *nexport;
  const double rs = rsearch;
  const double rs2 = rs * rs, r02 = R0 * R0, r12 = R1 * R1;

  int no = *startnode;
  while(no >= 0)
    {
      if(no < All.MaxPart)
        {
          int p = no;
          no = Nextnode[p];

          double dx = nearest_image(P[p].Pos[0], searchcenter[0]);
          double dy = nearest_image(P[p].Pos[1], searchcenter[1]);
          double dz = nearest_image(P[p].Pos[2], searchcenter[2]);
          double r2 = dx * dx + dy * dy + dz * dz;

          if(r2 >= r02 && r2 < r12 && r2 < rs2)
            {
              int bin = radial_bin(sqrt(r2));
              if(bin < TWOPOINT_BINS)
                Count[bin]++;
            }
        }
      else if(no < All.MaxPart + MaxNodes)
        {
          const struct NODE *node = &Nodes[no];

          /* an imported centre covers only the subtree below its start node */
          if(mode == 1 && (node->u.d.bitflags & BITFLAG_TOPLEVEL))
            break;

          int current = no;
          no = node->u.d.sibling;

          double len = node->len;
          double reach = rs + 0.5 * len;
          double dx = nearest_image(node->center[0], searchcenter[0]);
          if(dx > reach)
            continue;
          double dy = nearest_image(node->center[1], searchcenter[1]);
          if(dy > reach)
            continue;
          double dz = nearest_image(node->center[2], searchcenter[2]);
          if(dz > reach)
            continue;
          double r2 = dx * dx + dy * dy + dz * dz;
          double sphere = reach + NODE_SPHERE_FAC * len;
          if(r2 > sphere * sphere)
            continue;

          /* a node whose whole cube lies in one bin and inside the sphere
           * counts as its mass in mean particles, rounded: the mass sum and
           * the mean mass round differently, and a node of n particles may
           * come out a hair below n */
          double r = sqrt(r2);
          double r_in = r - CUBE_HALF_DIAGONAL * len;
          double r_out = r + CUBE_HALF_DIAGONAL * len;
          if(r_in >= R0 && r_out < R1 && r_out < rs)
            {
              int bin_in = radial_bin(r_in);
              if(bin_in == radial_bin(r_out) && bin_in < TWOPOINT_BINS)
                {
                  Count[bin_in] += llround(node->u.d.mass / PartMass);
                  continue;
                }
            }

          no = Nodes[current].u.d.nextnode;
        }
      else
        {
          if(mode == 1)
            {
              printf("task %d: the walk of an imported sphere centre reached pseudo particle %d\n", ThisTask, no);
              fflush(stdout);
              endrun(ENDRUN_PSEUDO_IN_MODE1);
            }

          if(export_record_rollback(target, no, nexport, nsend_local, nexport_saved, ENDRUN_TWOPOINT_TABLE) < 0)
            return -1;

          no = Nextnode[no - MaxNodes];
        }
    }

  *startnode = -1;
  return 0;
}

/* The walk for one sphere: around local particle target from the root
 * (mode 0), or below the start nodes of imported centre target (mode 1).
 * Returns -1, with Count as it was before the walk, when the export table
 * overflowed. */
int twopoint_count_local(int target, int mode, int *nexport, int *nsend_local)
{
  const MyDouble *pos;
  double rs;
  const int *nodelist = nullptr;
  int startnode;

  if(mode == 0)
    {
      pos = P[target].Pos;
      rs = RsList[target];
      startnode = All.MaxPart;
    }
  else
    {
      const struct twopointdata_in *in = &TwoPointDataGet[target];
      pos = in->Pos;
      rs = in->Rs;
      nodelist = in->NodeList;
      startnode = export_startnode(nodelist, 0);
    }

  int slot = 0;
  while(startnode >= 0)
    {
      if(twopoint_ngb_treefind_variable(pos, rs, target, &startnode, mode, nexport, nsend_local) < 0)
        {
          memcpy(Count, Count_bak, sizeof(Count));
          return -1;
        }
      if(mode == 1)
        startnode = export_startnode(nodelist, ++slot);
    }

  return 0;
}

namespace {

/* The sphere walks as a one-way instance of the export/import loop: every
 * local particle is visited once, and becomes a centre with probability
 * p_centre.  A centre whose exports do not fit is visited again in the next
 * pass with fresh draws. */
struct twopoint_loop {
  typedef twopointdata_in in_type;
  typedef export_no_result out_type;

  double p_centre;

  int first_target() { return NumPart > 0 ? 0 : -1; }
  int next_target(int i) { return i + 1 < NumPart ? i + 1 : -1; }

  int walk_local(int i)
  {
    if(gsl_rng_uniform(random_generator) >= p_centre)
      return 0;

    /* uniform in 1/r between the limits, then up to the outer edge of the bin */
    double u = gsl_rng_uniform(random_generator);
    double rs = 1 / (1 / R0 + u * (1 / R1 - 1 / R0));
    int b = radial_bin(rs);
    if(b > TWOPOINT_BINS - 1) /* rs is below R1, but the logarithm may round up */
      b = TWOPOINT_BINS - 1;
    RsList[i] = exp((b + 1) / binfac + logR0);

    memcpy(Count_bak, Count, sizeof(Count));
    if(twopoint_count_local(i, 0, &Nexport, Send_count) < 0)
      return -1;

    for(int k = 0; k <= b; k++)
      CountSpheres[k]++;
    return 0;
  }

  void fill_in(twopointdata_in *in, int i)
  {
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->Rs = RsList[i];
  }

  void walk_imported(const twopointdata_in *in, int j)
  {
    TwoPointDataGet = in - j; /* the loop hands over element j of its import array */
    twopoint_count_local(j, 1, &Nexport, Send_count);
  }
};

/* Sums a per-task array of bins over all tasks, on every task. */
void twopoint_sum_over_tasks(long long *bins)
{
  long long *countbuf = (long long *) mymalloc("countbuf", (size_t) NTask * TWOPOINT_BINS * sizeof(long long));
  MPI_Allgather(bins, TWOPOINT_BINS * sizeof(long long), MPI_BYTE, countbuf, TWOPOINT_BINS * sizeof(long long),
                MPI_BYTE, MPI_COMM_WORLD);
  for(int k = 0; k < TWOPOINT_BINS; k++)
    {
      bins[k] = 0;
      for(int t = 0; t < NTask; t++)
        bins[k] += countbuf[(size_t) t * TWOPOINT_BINS + k];
    }
  myfree(countbuf);
}

}  // namespace

void twopoint(void)
{
  if(ThisTask == 0)
    {
      printf("begin two-point correlation function...\n");
      fflush(stdout);
    }
  double tstart = second();

  R0 = All.SofteningTable[1];
  R1 = 0.5 * All.BoxSize;
  logR0 = log(R0);
  binfac = TWOPOINT_BINS / (log(R1) - log(R0));

  twopoint_loop loop;
  loop.p_centre = TWOPOINT_CENTRES / (double) All.TotNumPart;

  double mass = 0, masstot;
  for(int i = 0; i < NumPart; i++)
    mass += P[i].Mass;
  MPI_Allreduce(&mass, &masstot, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  PartMass = masstot / (double) All.TotNumPart;

  for(int k = 0; k < TWOPOINT_BINS; k++)
    Count[k] = CountSpheres[k] = 0;

  RsList = (double *) mymalloc("RsList", (size_t) NumPart * sizeof(double));

  /* Each task draws its own centres.  A task without particles draws
   * nothing, but has no first ID to seed from: its task number serves. */
  size_t state_size = gsl_rng_size(random_generator);
  void *state_buffer = mymalloc("state_buffer", state_size);
  memcpy(state_buffer, gsl_rng_state(random_generator), state_size);
  unsigned long seed = NumPart > 0 ? (unsigned long) (P[0].ID + (MyIDType) ThisTask) : (unsigned long) ThisTask;
  gsl_rng_set(random_generator, seed);

  struct export_import_settings set = {};
  set.kind = "TwoPoint";
  set.variant = EXPORT_ROLLBACK;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = TAG_TWOPOINT;
  set.tag_results = TAG_TWOPOINT;
  set.divisor = TWOPOINT_BYTES_PER_EXPORT;
  set.rollback_stop_code = ENDRUN_TWOPOINT_TABLE;
  export_import_loop(set, loop);
  TwoPointDataGet = nullptr;

  memcpy(gsl_rng_state(random_generator), state_buffer, state_size);
  myfree(state_buffer);
  myfree(RsList);

  twopoint_sum_over_tasks(Count);
  twopoint_sum_over_tasks(CountSpheres);

  const double mean_density = (double) All.TotNumPart / (All.BoxSize * All.BoxSize * All.BoxSize);
  for(int k = 0; k < TWOPOINT_BINS; k++)
    {
      double r_lo = exp(k / binfac + logR0), r_hi = exp((k + 1) / binfac + logR0);
      double vol = FOUR_PI_THIRDS * (r_hi * r_hi * r_hi - r_lo * r_lo * r_lo);

      if(CountSpheres[k] < 1)
        Xi[k] = 0;
      else
        Xi[k] = ((double) Count[k] / (double) CountSpheres[k]) / mean_density / vol - 1;

      Rbin[k] = exp((k + 0.5) / binfac + logR0);
    }

  twopoint_save();

  if(ThisTask == 0)
    {
      printf("end two-point: Took=%g seconds.\n", timediff(tstart, second()));
      fflush(stdout);
    }
}

void twopoint_save(void)
{
  if(ThisTask != 0)
    return;

  std::string buf = string_printf("%s/correl_%03d.txt", All.OutputDir, RestartSnapNum);
  FILE *fd = fopen(buf.c_str(), "w");
  if(!fd)
    {
      printf("can't open file `%s`\n", buf.c_str());
      fflush(stdout);
      endrun(ENDRUN_TWOPOINT_FILE);
    }

  fprintf(fd, "%g\n", All.Time);
  fprintf(fd, "%d\n", TWOPOINT_BINS);
  for(int k = 0; k < TWOPOINT_BINS; k++)
    fprintf(fd, "%g %g %g %g\n", Rbin[k], Xi[k], (double) Count[k], (double) CountSpheres[k]);
  fclose(fd);
}
