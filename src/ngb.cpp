/* Neighbour searches: the particles within a radius of a point, found by a
 * walk of the local tree at their nearest periodic image.  A search is the
 * walk of an export/import loop: on a local target (mode 0) it also records
 * the top leaves of other tasks that the sphere reaches, on an imported
 * record (mode 1) it covers the subtree below one start node.
 *
 * The gas searches drift every particle and node they touch to the current
 * time; the friends-of-friends searches link the particles where they are. */
#include <cmath>
#include <cstdio>

#include "allvars.h"
#include "export_import.h"
#include "proto.h"

namespace {

constexpr int CPU_MISC = 29;
constexpr int CPU_TREEBUILD = 8;

/* A cube of side len lies inside the sphere of radius (0.5 + this) len
 * around its centre: half the diagonal minus half the side, per unit side. */
constexpr double NODE_SPHERE_FAC = 0.366025403785;

/* half the diagonal of a cube per unit side */
constexpr double CUBE_HALF_DIAGONAL = 0.8660254;

/* stops of a search that meets a pseudo particle on an imported record */
constexpr int ENDRUN_PSEUDO_IN_MODE1 = 12312;
constexpr int ENDRUN_PSEUDO_IN_MODE1_PAIRS = 23131;
constexpr int ENDRUN_PSEUDO_IN_MODE1_FOF_NEAREST = 123192;

/* stops of the rollback searches whose first target of a pass does not fit */
constexpr int ENDRUN_TABLE_VARIABLE = 13004;
constexpr int ENDRUN_TABLE_PAIRS = 13003;
constexpr int ENDRUN_TABLE_FOF = 13005;
constexpr int ENDRUN_TABLE_VELDISP = 13006;

inline double periodic_distance(double a, double b)
{
  double d = fabs(a - b);
  if(d > boxHalf)
    d = boxSize - d;
  return d;
}

/* Axis by axis first, so that most particles are rejected by one
 * subtraction; a particle exactly at the radius is accepted. */
inline bool point_within(const MyDouble *pos, const MyDouble *center, double radius)
{
  double dx = periodic_distance(pos[0], center[0]);
  if(dx > radius)
    return false;
  double dy = periodic_distance(pos[1], center[1]);
  if(dy > radius)
    return false;
  double dz = periodic_distance(pos[2], center[2]);
  if(dz > radius)
    return false;
  return dx * dx + dy * dy + dz * dz <= radius * radius;
}

/* Whether the sphere of the search may reach node no: its cube grown by the
 * radius, then the sphere that encloses the cube grown by the radius.  The
 * squared distance of the centres is left in *r2. */
inline bool node_reached(int no, const MyDouble *center, double radius, double *r2)
{
  const struct NODE *node = &Nodes[no];
  double reach = radius + 0.5 * node->len;

  double dx = periodic_distance(node->center[0], center[0]);
  if(dx > reach)
    return false;
  double dy = periodic_distance(node->center[1], center[1]);
  if(dy > reach)
    return false;
  double dz = periodic_distance(node->center[2], center[2]);
  if(dz > reach)
    return false;

  double sphere = reach + NODE_SPHERE_FAC * node->len;
  *r2 = dx * dx + dy * dy + dz * dz;
  return *r2 <= sphere * sphere;
}

inline bool is_tree_node(int no)
{
  return no >= All.MaxPart && no < All.MaxPart + MaxNodes;
}

[[noreturn]] void stop_at_pseudo_particle(int no, int code)
{
  printf("task %d: a search of an imported record reached pseudo particle %d\n", ThisTask, no);
  fflush(stdout);
  endrun(code);
}

/* The two ways of recording an export when the sphere reaches another
 * task's top leaf. */
struct compacting_exports {
  int *exportflag, *exportnodecount, *exportindex;

  int record(int target, int no)
  {
    return export_record_compacting(target, no, exportflag, exportnodecount, exportindex);
  }
};

struct rollback_exports {
  int *nexport, *nsend_local;
  int nexport_saved; /* the count on entry: a full table withdraws this call's records */
  int stop_code;

  int record(int target, int no)
  {
    return export_record_rollback(target, no, nexport, nsend_local, nexport_saved, stop_code);
  }
};

/* The walk of the radius searches: the particles of the local tree that
 * lie within a radius of searchcenter, in walk order, into ngblist.  A walk
 * of a local target (mode 0) records the top leaves of other tasks that the
 * sphere reaches; one of an imported record (mode 1) stays below its start
 * node.  The walk ends at element end (-1: the end of the tree).  What
 * differs between the searches comes from Search:
 *   takes(p)                whether particle p is of the searched kind
 *   drifts                  particles and nodes are drifted to the current
 *                           time before they are tested (the gas searches;
 *                           a node of a single particle is then passed
 *                           through to its particle untested)
 *   particle_radius(p, h)   the radius within which p is accepted
 *   node_radius(no, h)      the radius within which node no is opened
 *   exports_for(target)     whether a reached top leaf is recorded
 * and from Exports, the way an export is recorded. */
template <typename Search, typename Exports>
int radius_walk(const Search &search, const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode,
                int end, int mode, Exports &exports, int pseudo_stop_code, int *ngblist)
{
  int numngb = 0;
  int no = *startnode;

  while(no >= 0 && no != end)
    {
      if(no < All.MaxPart)
        {
          int p = no;
          no = Nextnode[p];

          if(!search.takes(p))
            continue;

          if(Search::drifts && P[p].Ti_current != All.Ti_Current)
            drift_particle(p, All.Ti_Current);

          if(point_within(P[p].Pos, searchcenter, search.particle_radius(p, hsml)))
            ngblist[numngb++] = p;
        }
      else if(is_tree_node(no))
        {
          const struct NODE *node = &Nodes[no];

          /* an imported record covers only the subtree below its start node */
          if(mode == 1 && (node->u.d.bitflags & BITFLAG_TOPLEVEL))
            break;

          if(Search::drifts)
            {
              if(node->Ti_current != All.Ti_Current)
                force_drift_node(no, All.Ti_Current);

              /* a single particle is tested by itself, no need to test its node */
              if(!(node->u.d.bitflags & BITFLAG_MULTIPLEPARTS) && node->u.d.mass != 0)
                {
                  no = node->u.d.nextnode;
                  continue;
                }
            }

          double r2;
          no = node_reached(no, searchcenter, search.node_radius(no, hsml), &r2) ? node->u.d.nextnode
                                                                                 : node->u.d.sibling;
        }
      else
        {
          if(mode == 1)
            stop_at_pseudo_particle(no, pseudo_stop_code);

          if(search.exports_for(target))
            if(exports.record(target, no) < 0)
              return -1;

          no = Nextnode[no - MaxNodes];
        }
    }

  *startnode = -1;
  return numngb;
}

/* The gas searches.  The radius search accepts gas within hsml; the pair
 * search accepts gas whose own sphere holds the centre too, and so opens a
 * node when either hsml or the node's hmax reaches it.  Exports are
 * recorded only for targets >= 0 unless export_any_target. */
template <bool pairs>
struct gas_search {
  bool export_any_target;

  static constexpr bool drifts = true;
  bool takes(int p) const { return P[p].Type == PARTTYPE_GAS; }
  double particle_radius(int p, double hsml) const
  {
    double radius = hsml;
    if(pairs && P[p].Hsml > radius)
      radius = P[p].Hsml;
    return radius;
  }
  double node_radius(int no, double hsml) const
  {
    double radius = hsml;
    if(pairs && Extnodes[no].hmax > radius)
      radius = Extnodes[no].hmax;
    return radius;
  }
  bool exports_for(int target) const { return target >= 0 || export_any_target; }
};

/* Particles of the types in typemask within hsml, taken where they were
 * last drifted. */
struct type_search {
  int typemask;

  static constexpr bool drifts = false;
  bool takes(int p) const { return (1 << P[p].Type) & typemask; }
  double particle_radius(int, double hsml) const { return hsml; }
  double node_radius(int, double hsml) const { return hsml; }
  bool exports_for(int) const { return true; }
};

/* The next element in walk order after element no. */
inline int walk_successor(int no)
{
  if(no < All.MaxPart)
    return Nextnode[no];
  if(is_tree_node(no))
    return Nodes[no].u.d.nextnode;
  return Nextnode[no - MaxNodes];
}

/* The first particle of a type in the mask in the subtree of node no, or
 * -1.  The scan ends where the subtree ends, at the node's sibling. */
int first_linkable_particle_below(int no, int typemask)
{
  int end = Nodes[no].u.d.sibling;
  for(int q = Nodes[no].u.d.nextnode; q >= 0 && q != end; q = walk_successor(q))
    if(q < All.MaxPart && ((1 << P[q].Type) & typemask))
      return q;
  return -1;
}

/* The smallest node of the tree whose cube holds the whole cube around a
 * sphere (with a margin for rounding), looked for from the node found last
 * time, since consecutive searches lie close together; the root when the
 * sphere crosses a face of the box.  No particle outside that node lies
 * within the sphere. */
int smallest_node_holding(const MyDouble *center, double radius)
{
  static int last = -1;
  const int root = All.MaxPart;
  for(int k = 0; k < 3; k++)
    if(center[k] - radius < 0 || center[k] + radius >= boxSize)
      return root;

  auto holds = [center, radius](int no) {
    const struct NODE *node = &Nodes[no];
    double half = 0.5 * node->len * (1 - 1e-9);
    for(int k = 0; k < 3; k++)
      if(fabs(center[k] - node->center[k]) + radius > half)
        return false;
    return true;
  };

  int no = last >= root && last < root + Numnodestree ? last : root;
  while(no != root && !holds(no))
    no = Nodes[no].u.d.father;

  while(1)
    {
      int end = Nodes[no].u.d.sibling, inner = -1;
      for(int c = Nodes[no].u.d.nextnode; c >= 0 && c != end;)
        {
          if(c < All.MaxPart)
            c = Nextnode[c];
          else if(is_tree_node(c))
            {
              if(holds(c))
                {
                  inner = c;
                  break;
                }
              c = Nodes[c].u.d.sibling;
            }
          else
            c = Nextnode[c - MaxNodes];
        }
      if(inner < 0)
        break;
      no = inner;
    }

  last = no;
  return no;
}

}  // namespace

int ngb_treefind_variable_threads(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                                  int *exportflag, int *exportnodecount, int *exportindex, int *ngblist)
{
  compacting_exports exports = {exportflag, exportnodecount, exportindex};
  return radius_walk(gas_search<false>{false}, searchcenter, hsml, target, startnode, -1, mode, exports,
                     ENDRUN_PSEUDO_IN_MODE1, ngblist);
}

int ngb_treefind_pairs_threads(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                               int *exportflag, int *exportnodecount, int *exportindex, int *ngblist)
{
  compacting_exports exports = {exportflag, exportnodecount, exportindex};
  return radius_walk(gas_search<true>{false}, searchcenter, hsml, target, startnode, -1, mode, exports,
                     ENDRUN_PSEUDO_IN_MODE1, ngblist);
}

/* The gas within hsml in the rollback form, for walks that stop with codes of
 * their own: table_stop_code when a target does not fit into an empty export
 * table, pseudo_stop_code when an imported record reaches a pseudo particle. */
int ngb_treefind_variable_stopcodes(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                                    int *nexport, int *nsend_local, int table_stop_code, int pseudo_stop_code)
{
  rollback_exports exports = {nexport, nsend_local, *nexport, table_stop_code};
  return radius_walk(gas_search<false>{false}, searchcenter, hsml, target, startnode, -1, mode, exports,
                     pseudo_stop_code, Ngblist);
}

int ngb_treefind_variable(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                          int *nexport, int *nsend_local)
{
  rollback_exports exports = {nexport, nsend_local, *nexport, ENDRUN_TABLE_VARIABLE};
  return radius_walk(gas_search<false>{false}, searchcenter, hsml, target, startnode, -1, mode, exports,
                     ENDRUN_PSEUDO_IN_MODE1, Ngblist);
}

int ngb_treefind_pairs(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                       int *nexport, int *nsend_local)
{
  rollback_exports exports = {nexport, nsend_local, *nexport, ENDRUN_TABLE_PAIRS};
  return radius_walk(gas_search<true>{true}, searchcenter, hsml, target, startnode, -1, mode, exports,
                     ENDRUN_PSEUDO_IN_MODE1_PAIRS, Ngblist);
}

/* The dark matter (type 1 only) within hsml of a feedback star, for the
 * velocity dispersion of its host.  Particles and nodes are taken where
 * they were last drifted: the dispersion is a property of the halo, not of
 * this tick. */
int ngb_treefind_veldisp(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                         int *nexport, int *nsend_local)
{
  rollback_exports exports = {nexport, nsend_local, *nexport, ENDRUN_TABLE_VELDISP};
  return radius_walk(type_search{1 << PARTTYPE_DM}, searchcenter, hsml, target, startnode, -1, mode, exports,
                     ENDRUN_PSEUDO_IN_MODE1, Ngblist);
}

/* Linking of friends-of-friends groups, in three modes: 0 only records the
 * other tasks that the sphere reaches, -1 collects the local particles and
 * only notes (*nexport = 1) that other tasks are reached, 1 searches below
 * the start node of an imported record.
 *
 * A node of local particles that lies wholly inside the linking sphere of a
 * local particle is marked: its particles all end up in one fragment, since
 * the caller links every particle returned.  (Once the local linking is
 * over, the caller may mark every node whose particles lie in one fragment.)
 * A later search takes one particle of a marked node that reaches into its
 * sphere: the first particle found within the sphere, which stands for the
 * whole node, since linking it joins or labels the node's fragment.  Given
 * nothing_to_link, which tells whether the fragment of local particle p
 * needs nothing from this search (it is the searching particle's own, or
 * already carries a label as low as the imported one), the search skips a
 * marked node whose first particle needs nothing. */
int ngb_treefind_fof_primary(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                             int *nexport, int *nsend_local, int MyFOF_PRIMARY_LINK_TYPES,
                             bool (*nothing_to_link)(int p))
{
  int nexport_saved = *nexport;
  int numngb = 0;
  int no = *startnode;

  /* while inside a marked node: the element after it */
  bool in_marked = false;
  int marked_end = -1;

  while(no >= 0)
    {
      if(in_marked && no == marked_end)
        in_marked = false;

      if(no < All.MaxPart)
        {
          int p = no;
          no = Nextnode[p];

          if(mode == 0 || !((1 << P[p].Type) & MyFOF_PRIMARY_LINK_TYPES))
            continue;
          if(point_within(P[p].Pos, searchcenter, hsml))
            {
              Ngblist[numngb++] = p;
              if(in_marked)
                {
                  no = marked_end;
                  in_marked = false;
                }
            }
        }
      else if(is_tree_node(no))
        {
          struct NODE *node = &Nodes[no];
          unsigned int bitflags = node->u.d.bitflags;

          if(mode == 1 && (bitflags & BITFLAG_TOPLEVEL))
            break;

          /* mode 0 looks only for other tasks, which hang below the top
           * level, and not below a top leaf of this task */
          if(mode == 0 && (!(bitflags & BITFLAG_TOPLEVEL) ||
                           ((bitflags & BITFLAG_LOCAL) && !(bitflags & BITFLAG_INTERNAL_TOPLEVEL))))
            {
              no = node->u.d.sibling;
              continue;
            }

          double r2;
          if(!node_reached(no, searchcenter, hsml, &r2))
            {
              no = node->u.d.sibling;
              continue;
            }

          if(!(bitflags & (BITFLAG_TOPLEVEL | BITFLAG_LOCAL)))
            {
              double inner = hsml - CUBE_HALF_DIAGONAL * node->len;
              bool whole = inner > 0 && r2 < inner * inner;

              if(bitflags & BITFLAG_INSIDE_LINKINGLENGTH)
                {
                  if(whole || nothing_to_link)
                    {
                      int p = first_linkable_particle_below(no, MyFOF_PRIMARY_LINK_TYPES);
                      if(nothing_to_link && p >= 0 && nothing_to_link(p))
                        {
                          no = node->u.d.sibling;
                          continue;
                        }
                      if(whole)
                        {
                          no = node->u.d.sibling;
                          if(p >= 0 && point_within(P[p].Pos, searchcenter, hsml))
                            {
                              Ngblist[numngb++] = p;
                              if(in_marked)
                                {
                                  no = marked_end;
                                  in_marked = false;
                                }
                            }
                          continue;
                        }
                    }
                  if(!in_marked)
                    {
                      in_marked = true;
                      marked_end = node->u.d.sibling;
                    }
                }
              /* only a local particle joins the whole node to its own
               * fragment; inside the sphere of an imported one the node
               * may still hold several fragments */
              else if(whole && mode == -1)
                node->u.d.bitflags |= BITFLAG_INSIDE_LINKINGLENGTH;
            }

          no = node->u.d.nextnode;
        }
      else
        {
          if(mode == 1)
            stop_at_pseudo_particle(no, ENDRUN_PSEUDO_IN_MODE1);

          if(mode == 0)
            {
              if(export_record_rollback(target, no, nexport, nsend_local, nexport_saved, ENDRUN_TABLE_FOF) < 0)
                return -1;
            }
          else if(mode == -1)
            *nexport = 1;

          no = Nextnode[no - MaxNodes];
        }
    }

  *startnode = -1;
  return numngb;
}

/* The nearest primary particles of the secondary friends-of-friends types:
 * every particle of the mask within hsml, every node tested.  A search of a
 * local target from the root walks only the smallest node that holds its
 * sphere (the same particles, in the same order; the top leaves of other
 * tasks it leaves out hold nothing within the sphere). */
int ngb_treefind_fof_nearest(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                             int *nexport, int *nsend_local, int MyFOF_PRIMARY_LINK_TYPES)
{
  rollback_exports exports = {nexport, nsend_local, *nexport, ENDRUN_TABLE_FOF};
  int end = -1;
  if(mode == 0 && *startnode == All.MaxPart)
    {
      *startnode = smallest_node_holding(searchcenter, hsml);
      end = Nodes[*startnode].u.d.sibling;
    }
  return radius_walk(type_search{MyFOF_PRIMARY_LINK_TYPES}, searchcenter, hsml, target, startnode, end, mode,
                     exports, ENDRUN_PSEUDO_IN_MODE1_FOF_NEAREST, Ngblist);
}

/* The neighbours of a black hole: particles of every type within hsml, for
 * the marking and swallowing of the black-hole step.  Nothing is drifted:
 * the step reads the neighbours where the last drift left them. */
int ngb_treefind_blackhole(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                           int *nexport, int *nsend_local)
{
  rollback_exports exports = {nexport, nsend_local, *nexport, ENDRUN_TABLE_VARIABLE};
  return radius_walk(type_search{~0}, searchcenter, hsml, target, startnode, -1, mode, exports,
                     ENDRUN_PSEUDO_IN_MODE1, Ngblist);
}

void ngb_treebuild(void)
{
  if(ThisTask == 0)
    {
      printf("Begin Ngb-tree construction.\n");
      fflush(stdout);
    }

  CPU_Step[CPU_MISC] += measure_time();

  force_treebuild(NumPart, nullptr);

  CPU_Step[CPU_TREEBUILD] += measure_time();

  if(ThisTask == 0)
    {
      printf("Ngb-Tree contruction finished \n");
      fflush(stdout);
    }
}
