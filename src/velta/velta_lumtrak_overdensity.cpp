/* Spherical-overdensity radii and masses of the groups, for seven
 * overdensities relative to the mean matter density, and the tagging of
 * particles outside groups that lie inside a group's largest sphere.
 *
 * Each radius is bisected: the mass inside a trial sphere about the
 * group's centre comes from one walk of the tree of all particles, with
 * the parts of the sphere on other tasks walked there through the
 * export/import loop.  Nodes wholly inside the sphere add their mass
 * without being opened. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <mpi.h>

#include "../allvars.h"
#include "../export_import.h"
#include "../fof.h"
#include "../lumtrak.h"
#include "../lumtrak_walk.h"
#include "../proto.h"

namespace {

// TAG_RECORDS and TAG_RESULTS are the message tags of the record and result exchanges of the
// export loop. velta_lumtrak_find_so_particles reuses TAG_RECORDS for its sphere exchange.
constexpr int TAG_RECORDS = 35;
constexpr int TAG_RESULTS = 36;
// The index d runs over the same seven definitions in overdensities, in store and in the outer
// loop of velta_lumtrak_overdensity. Slots 0 to 2 are the mean ones, 3 the top-hat one and 4 to 6
// the critical ones.
constexpr int NUM_DEFINITIONS = 7;
// The run is stopped once iter exceeds MAX_ITERATIONS. From iteration REPORT_ITERATIONS on, every
// unconverged group prints its bracket, which shows which groups fail to settle.
constexpr int MAX_ITERATIONS = 150;
constexpr int REPORT_ITERATIONS = 140;

// A group's trial sphere as sent to another task: its centre, its trial radius and the node list
// where the walk resumes there. The static_assert pins the exchanged layout at 64 bytes.
struct SOdens_in {
  MyDouble Pos[3];
  MyDouble R200;
  int NodeList[EXPORT_NODE_SLOTS];
};
static_assert(sizeof(struct SOdens_in) == 64, "SOdens_in is a 64-byte record");

struct SOdens_out {
  MyDouble Mass;
};
static_assert(sizeof(struct SOdens_out) == 8, "SOdens_out is an 8-byte record");

struct so_pos {
  int GrNr;
  MyDouble R;
  MyDouble Pos[3];
};
static_assert(sizeof(struct so_pos) == 40, "so_pos is a 40-byte record");

// walk_imported sets SOdensGet and SOdensResult so that index j addresses the imported record and
// its result slot.
const struct SOdens_in *SOdensGet;
struct so_pos *SOGet; /* the tagging spheres of all groups in task order */
struct SOdens_out *SOdensResult;

/* work arrays of one call, one entry per local group */
double *Left, *Right, *R200, *M200;
unsigned char *Active;

bool is_node(int no)
{
  // Node indices occupy [All.MaxPart, All.MaxPart + MaxNodes). Lower indices are particles and
  // higher ones pseudo particles.
  return no >= All.MaxPart && no < All.MaxPart + MaxNodes;
}

/* whether particle p lies in the sphere, both bounds inclusive; *r2 its squared distance */
bool particle_inside(int p, const MyDouble *c, double R, double *r2)
{
  // The && short-circuits, so the squared distance is compared with R*R only after the cube test
  // has passed.
  return lumtrak_within_cube(P[p].Pos, c, R, r2) && *r2 <= R * R;
}

/* The overdensities of the seven definitions at the current time. */
void overdensities(double *delta)
{
  // zp1 is 1/a and omega_m is the matter fraction at time a. Example: Omega0 = 0.3, OmegaLambda =
  // 0.7 and a = 0.5 give zp1_3 = 8, a numerator of 2.4 and a denominator of 2.4 + 0 + 0.7, so
  // omega_m ≈ 0.774.
  double zp1 = 1.0 / All.Time;
  double zp1_3 = zp1 * zp1 * zp1;
  double omega_m = All.Omega0 * zp1_3 / (All.Omega0 * zp1_3 + (1 - All.Omega0 - All.OmegaLambda) * zp1 * zp1 +
                                         All.OmegaLambda);
  double x = omega_m - 1;
  delta[0] = 200;
  delta[1] = 500;
  delta[2] = 2500;
  // With x = omega_m − 1 this is the polynomial itself when omega_m = 1. In the example x ≈
  // −0.226, so the sum is about 157.15 and delta[3] ≈ 203.
  delta[3] = (177.65287921960845 + 82 * x - 39 * x * x) / omega_m;
  // Dividing by omega_m re-expresses a value relative to the mean matter density, which is what
  // rhoback in the caller is. In the example delta[4] ≈ 258.3.
  delta[4] = 200 / omega_m;
  delta[5] = 500 / omega_m;
  delta[6] = 2500 / omega_m;
}

void store(struct group_properties *g, int d, double m, double r)
{
  // d follows the order of delta. Any d of 6 or more falls to the default case.
  switch(d)
    {
      case 0:
        g->M_Mean200 = m;
        g->R_Mean200 = r;
        break;
      case 1:
        g->M_Mean500 = m;
        g->R_Mean500 = r;
        break;
      case 2:
        g->M_Mean2500 = m;
        g->R_Mean2500 = r;
        break;
      case 3:
        g->M_TopHat200 = m;
        g->R_TopHat200 = r;
        break;
      case 4:
        g->M_Crit200 = m;
        g->R_Crit200 = r;
        break;
      case 5:
        g->M_Crit500 = m;
        g->R_Crit500 = r;
        break;
      default:
        g->M_Crit2500 = m;
        g->R_Crit2500 = r;
        break;
    }
}

struct overdensity_loop {
  typedef SOdens_in in_type;
  typedef SOdens_out out_type;

  // from returns the first active group at or after i, or −1 when there is none. first_target and
  // next_target therefore make the export loop visit only the groups whose bracket is still open.
  int from(int i)
  {
    for(; i < Ngroups; i++)
      if(Active[i])
        return i;
    return -1;
  }
  int first_target() { return from(0); }
  int next_target(int i) { return from(i + 1); }

  // The result is negative when the walk could not finish, which the export loop uses to roll
  // back.
  int walk_local(int i) { return lumtrak_overdensity_evaluate(i, 0, &Nexport, Send_count); }

  void fill_in(SOdens_in *in, int i)
  {
    // Zeroing the whole record clears NodeList and any padding, so the 64 bytes that are sent hold
    // no leftover data.
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      in->Pos[k] = Group[i].Pos[k];
    in->R200 = R200[i];
  }

  void walk_imported(const SOdens_in *in, SOdens_out *result, int j)
  {
    // Shifting both pointers by −j makes SOdensGet[j] and SOdensResult[j] the imported record and
    // its slot. evaluate can then index them by target as it does for local groups.
    SOdensGet = in - j;
    SOdensResult = result - j;
    lumtrak_overdensity_evaluate(j, 1, nullptr, nullptr);
  }

  // Only remote masses accumulate here. A local walk in mode 0 assigns M200[target] instead of
  // adding to it, so any remote mass combined before a later local walk of the same group would be
  // overwritten.
  void combine(int i, const SOdens_out *out) { M200[i] += out->Mass; }
};

}  // namespace

/* The mass within hsml of the centre; a node wholly inside the sphere
 * (and neither top-level nor local) adds its mass without being opened. */
double lumtrak_ovderdens_treefind(MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                                  int *nexport, int *nsend_local)
{
  // The mass is the sum of the particles the walk reports inside the sphere, plus whole nodes
  // accepted by the second lambda.
  const double R = hsml;
  double mass = 0;
  auto particle = [&](int p) { mass += P[p].Mass; };
  auto whole = [&](const struct NODE *node, double r2) {
    // inner is R reduced by 0.8660254 times the node's length. Example: R = 1 and len = 0.4 give
    // inner ≈ 0.654, so the r2 passed by the walk must be below about 0.427 for the node to count
    // whole.
    double inner = R - 0.8660254 * node->len;
    // Nodes flagged top-level or local are always opened, even when they lie well inside the
    // sphere.
    if(!(node->u.d.bitflags & (BITFLAG_TOPLEVEL | BITFLAG_LOCAL)) && inner > 0 && r2 < inner * inner)
      {
        mass += node->u.d.mass;
        return true;
      }
    return false;
  };
  // A negative result from the walk makes this return −1 and drops the mass gathered so far.
  if(lumtrak_sphere_walk(searchcenter, R, target, startnode, mode, nexport, nsend_local, particle, whole) < 0)
    return -1;
  return mass;
}

int lumtrak_overdensity_evaluate(int target, int mode, int *nexport, int *nsend_local)
{
  // Mode 1 reads the imported record. Mode 0 reads the local group's centre and its current trial
  // radius.
  const struct SOdens_in *in = mode == 1 ? &SOdensGet[target] : nullptr;
  const MyDouble *pos = in ? in->Pos : Group[target].Pos;
  double R = in ? in->R200 : R200[target];

  double mass = 0;
  /* each walk adds up its mass itself and leaves no neighbour list */
  auto search = [&](int *startnode) {
    double m = lumtrak_ovderdens_treefind((MyDouble *) pos, R, target, startnode, mode, nexport, nsend_local);
    if(m < 0)
      return -1;
    mass += m;
    return 0;
  };
  if(visit_neighbours(mode, in ? in->NodeList : nullptr, nullptr, search, [](int) {}) < 0)
    return -1;

  // Mode 0 stores the local part directly. Mode 1 fills the result slot that is returned to the
  // group's home task.
  if(mode == 0)
    M200[target] = mass;
  else
    SOdensResult[target].Mass = mass;
  return 0;
}

void velta_lumtrak_overdensity(void)
{
  // rhoback is built from Omega0, the present Hubble constant and G, with no dependence on
  // All.Time.
  const double rhoback = 3 * All.Omega0 * All.Hubble * All.Hubble / (25.132741228718345 * All.G);
  double delta[NUM_DEFINITIONS];
  overdensities(delta);

  // At least one element is allocated, so a task without groups never requests a zero-size block.
  size_t n = (size_t) (Ngroups > 0 ? Ngroups : 1);
  Left = (double *) mymalloc("Left", n * sizeof(double));
  Right = (double *) mymalloc("Right", n * sizeof(double));
  R200 = (double *) mymalloc("R200", n * sizeof(double));
  M200 = (double *) mymalloc("M200", n * sizeof(double));
  Active = (unsigned char *) mymalloc("Active", n);

  struct export_import_settings set = {};
  set.kind = "SOdens";
  // This configures a rollback export whose counts are shared by allgather. The divisor comes from
  // the sizes of both record types.
  set.variant = EXPORT_ROLLBACK;
  set.counts = EXPORT_COUNTS_ALLGATHER;
  set.tag_records = TAG_RECORDS;
  set.tag_results = TAG_RESULTS;
  set.divisor = export_divisor_generic(sizeof(struct SOdens_in), sizeof(struct SOdens_out));
  set.rollback_stop_code = 13005;
  set.standard_sort = 1;

  for(int d = 0; d < NUM_DEFINITIONS; d++)
    {
      for(int i = 0; i < Ngroups; i++)
        {
          // Both values are zeroed for every group and every definition, so groups without
          // subhaloes end with zeros.
          R200[i] = M200[i] = 0;
          if(Group[i].Nsubs < 1)
            Active[i] = 0;
          else
            {
              Left[i] = 0;
              // The bracket starts at [0, 3·cbrt(G·M/(100·H²))]. Each iteration halves it about
              // the midpoint.
              Right[i] = 3 * cbrt(All.G * Group[i].Mass / (100 * All.Hubble * All.Hubble));
              Active[i] = 1;
            }
        }

      int iter = 0;
      while(true)
        {
          double t0 = second();
          for(int i = 0; i < Ngroups; i++)
            if(Active[i])
              {
                // The midpoint is the trial radius. M200 is zeroed so that the export loop alone
                // fills it.
                R200[i] = 0.5 * (Left[i] + Right[i]);
                M200[i] = 0;
              }

          overdensity_loop loop;
          export_import_loop(set, loop);

          int unfinished = 0;
          for(int i = 0; i < Ngroups; i++)
            if(Active[i])
              {
                double rho = M200[i] / (4.1887902047863905 * R200[i] * R200[i] * R200[i]);
                // Convergence means the bracket width is at most 1e-4 of Left. Example: Left = 2.0
                // and Right = 2.00015 give a width of 1.5e-4 ≤ 2e-4. The group then keeps the R200
                // and M200 of the midpoint just measured.
                if(Right[i] - Left[i] <= 1.0e-4 * Left[i])
                  {
                    Active[i] = 0;
                    continue;
                  }
                unfinished++;
                // A trial sphere denser than delta times rhoback is too small, so Left rises.
                // Otherwise Right falls.
                if(rho / rhoback > delta[d])
                  Left[i] = R200[i];
                else
                  Right[i] = R200[i];
                if(iter >= REPORT_ITERATIONS)
                  {
                    printf("gr=%d task=%d  R200=%g Left=%g Right=%g Menclosed=%g Right-Left=%g\n   pos=(%g|%g|%g)\n", i,
                           ThisTask, R200[i], Left[i], Right[i], M200[i], Right[i] - Left[i], Group[i].Pos[0],
                           Group[i].Pos[1], Group[i].Pos[2]);
                    fflush(stdout);
                  }
              }

          long long ntot;
          // Summing over all tasks makes every task leave the loop in the same iteration, which
          // the collective export loop needs.
          sumup_large_ints(1, &unfinished, &ntot);
          if(ntot == 0)
            break;

          iter++;
          if(ThisTask == 0)
            {
              printf("SO iteration %d: need to repeat for %d%09d particles. (took %g sec)\n", iter,
                     (int) (ntot / 1000000000), (int) (ntot % 1000000000), timediff(t0, second()));
              fflush(stdout);
            }
          // The run stops collectively once iter passes 150.
          if(iter > MAX_ITERATIONS)
            {
              printf_at_collective_stop("failed to converge in neighbour iteration in lumtrak_overdensity()\n");
              endrun_collective(1155);
            }
        }

      for(int i = 0; i < Ngroups; i++)
        {
          double m = M200[i], r = R200[i];
          if(Group[i].Nsubs < 1)
            m = r = 0;
          else
            {
              double rho = r > 0 ? m / (4.1887902047863905 * r * r * r) : 0;
              // A result is rejected when its density exceeds delta by more than 10% or its mass
              // is below five mean particle masses of the group. Example: delta = 200 and
              // rho/rhoback = 221 give 21 > 20, so the result is rejected. For a group of 1000
              // particles with mass 10, any m below 0.05 is rejected.
              if(rho / rhoback - delta[d] > 0.1 * delta[d] || m < 5 * Group[i].Mass / Group[i].Len)
                m = r = 0;
            }
          store(&Group[i], d, m, r);
        }
    }

  myfree(Active);
  myfree(M200);
  myfree(R200);
  myfree(Right);
  myfree(Left);
}

/* Tags every particle of no group that lies strictly inside the largest
 * of a group's mean, critical and top-hat spheres with minus that group's
 * number; the first sphere in the table wins. */
void velta_lumtrak_find_so_particles(void)
{
  // counts holds the number of groups per task and offsets its exclusive prefix sum. Example:
  // counts {3,0,2} give offsets {0,3,3} and a total of 5.
  int *counts = (int *) mymalloc("counts", NTask * sizeof(int));
  int *offsets = (int *) mymalloc("offsets", NTask * sizeof(int));
  MPI_Allgather(&Ngroups, 1, MPI_INT, counts, 1, MPI_INT, MPI_COMM_WORLD);
  int total = 0;
  for(int t = 0; t < NTask; t++)
    {
      offsets[t] = total;
      total += counts[t];
    }

  struct so_pos *SOIn = (struct so_pos *) mymalloc("SOIn", (size_t) (Ngroups > 0 ? Ngroups : 1) * sizeof(struct so_pos));
  SOGet = (struct so_pos *) mymalloc("SOGet", (size_t) (total > 0 ? total : 1) * sizeof(struct so_pos));
  for(int i = 0; i < Ngroups; i++)
    {
      memset(&SOIn[i], 0, sizeof SOIn[i]);
      SOIn[i].GrNr = Group[i].GrNr;
      SOIn[i].R = std::max(Group[i].R_Mean200, std::max(Group[i].R_Crit200, Group[i].R_TopHat200));
      for(int k = 0; k < 3; k++)
        SOIn[i].Pos[k] = Group[i].Pos[k];
    }
  if(Ngroups > 0)
    memcpy(&SOGet[offsets[ThisTask]], SOIn, Ngroups * sizeof(struct so_pos));

  int *send_count = (int *) mymalloc("send_count", NTask * sizeof(int));
  int *send_offset = (int *) mymalloc("send_offset", NTask * sizeof(int));
  for(int t = 0; t < NTask; t++)
    {
      // Each task sends its Ngroups records to every other task and none to itself, and receives
      // counts[t] records at offsets[t]. Together with the memcpy above, SOGet then holds every
      // group in task order.
      send_count[t] = t == ThisTask ? 0 : Ngroups;
      send_offset[t] = 0;
    }
  int *recv_count = (int *) mymalloc("recv_count", NTask * sizeof(int));
  for(int t = 0; t < NTask; t++)
    recv_count[t] = t == ThisTask ? 0 : counts[t];
  export_exchange_records(SOIn, SOGet, sizeof(struct so_pos), send_count, send_offset, recv_count, offsets,
                          TAG_RECORDS);
  myfree(recv_count);
  myfree(send_offset);
  myfree(send_count);

  Ngblist = (int *) mymalloc("Ngblist", (size_t) (NumPart > 0 ? NumPart : 1) * sizeof(int));
  // Every task tests every sphere against its own particles only.
  for(int e = 0; e < total; e++)
    if(SOGet[e].R > 0)
      velta_lumtrak_find_so_particles_evaluate(e);
  myfree(Ngblist);

  myfree(SOGet);
  myfree(SOIn);
  myfree(offsets);
  myfree(counts);
}

void velta_lumtrak_find_so_particles_evaluate(int target)
{
  const int grnr = SOGet[target].GrNr;
  const MyDouble *pos = SOGet[target].Pos;
  const double R = SOGet[target].R;
  // The walk starts at All.MaxPart, the first node index.
  int startnode = All.MaxPart;
  int n = velta_ngb_treefind_variable_all((MyDouble *) pos, R, &startnode);
  for(int j = 0; j < n; j++)
    {
      int p = Ngblist[j];
      // A particle that belongs to a group, or was tagged by an earlier sphere, is skipped. This
      // is how the first sphere wins.
      if(P[p].GrNr != GRNR_NONE)
        continue;
      double r2;
      // particle_inside includes the boundary. The extra strict test leaves out particles exactly
      // at distance R.
      if(particle_inside(p, pos, R, &r2) && r2 < R * R)
        P[p].GrNr = -grnr;
    }
}

/* The local particles of any type within hsml of the centre; pseudo
 * particles of other tasks are passed over. */
int velta_ngb_treefind_variable_all(MyDouble *searchcenter, double hsml, int *startnode)
{
  int numngb = 0;
  int no = *startnode;
  while(no >= 0)
    {
      // A particle's successor is read before the test, so the walk goes on whether or not the
      // particle is kept.
      if(no < All.MaxPart)
        {
          int p = no;
          no = Nextnode[p];
          double r2;
          if(particle_inside(p, searchcenter, hsml, &r2))
            Ngblist[numngb++] = p;
        }
      else if(is_node(no))
        {
          const struct NODE *node = &Nodes[no];
          double r2;
          // A node that the sphere misses is skipped through its sibling. Otherwise the walk
          // descends through nextnode.
          no = lumtrak_node_missed(node, searchcenter, hsml, &r2) ? node->u.d.sibling : node->u.d.nextnode;
        }
      else
        no = Nextnode[no - MaxNodes];
    }
  *startnode = -1;
  // *startnode has been set to −1, which marks the walk as complete.
  return numngb;
}
