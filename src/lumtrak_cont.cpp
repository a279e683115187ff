/* Contamination of the groups of a zoom simulation: the number and mass of
 * low-resolution particles (types 2 and 3) within R_Mean200 of each group's
 * position.  The gravity tree is rebuilt over the low-resolution particles
 * alone, so a walk meets nothing else; spheres that reach other tasks are
 * finished there through the export/import loop. */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "allvars.h"
#include "export_import.h"
#include "fof.h"
#include "lumtrak.h"
#include "proto.h"

namespace {

constexpr int TAG_RECORDS = 35;
constexpr int TAG_RESULTS = 36;

struct contamdata_in {
  MyDouble Pos[3];
  MyDouble R200;
  int NodeList[EXPORT_NODE_SLOTS];
};
static_assert(sizeof(struct contamdata_in) == 64, "contamdata_in is a 64-byte record");

struct contamdata_out {
  MyDouble ContaminationMass;
  int ContaminationLen;
};
static_assert(sizeof(struct contamdata_out) == 16, "contamdata_out is a 16-byte record");

const struct contamdata_in *ContamDataGet;
struct contamdata_out *ContamDataResult;

bool is_lowres(int type)
{
  return type == PARTTYPE_LOWRES_NEAR || type == PARTTYPE_LOWRES_FAR;
}

double nearest(double d)
{
  if(d > boxHalf)
    d -= boxSize;
  else if(d < -boxHalf)
    d += boxSize;
  return d;
}

struct contamination_loop {
  typedef contamdata_in in_type;
  typedef contamdata_out out_type;

  int first_target() { return Ngroups > 0 ? 0 : -1; }
  int next_target(int i) { return i + 1 < Ngroups ? i + 1 : -1; }

  int walk_local(int i) { return lumtrak_contamination_evaluate(i, 0, &Nexport, Send_count); }

  void fill_in(contamdata_in *in, int i)
  {
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      in->Pos[k] = Group[i].Pos[k];
    in->R200 = Group[i].R_Mean200;
  }

  void walk_imported(const contamdata_in *in, contamdata_out *result, int j)
  {
    ContamDataGet = in - j;
    ContamDataResult = result - j;
    lumtrak_contamination_evaluate(j, 1, nullptr, nullptr);
  }

  void combine(int i, const contamdata_out *out)
  {
    Group[i].ContaminationLen += out->ContaminationLen;
    Group[i].ContaminationMass += out->ContaminationMass;
  }
};

}  // namespace

void lumtrak_contamination(void)
{
  struct unbind_data *list =
      (struct unbind_data *) mymalloc("list", (size_t) (NumPart > 0 ? NumPart : 1) * sizeof(struct unbind_data));
  int count = 0;
  for(int i = 0; i < NumPart; i++)
    if(is_lowres(P[i].Type))
      list[count++].index = i;
  force_treebuild(count, list);
  myfree(list);

  struct export_import_settings set = {};
  set.kind = "Contam";
  set.variant = EXPORT_ROLLBACK;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = TAG_RECORDS;
  set.tag_results = TAG_RESULTS;
  set.divisor = export_divisor_generic(sizeof(struct contamdata_in), sizeof(struct contamdata_out));
  set.rollback_stop_code = 13005;
  set.standard_sort = 0;

  contamination_loop loop;
  export_import_loop(set, loop);
}

int lumtrak_contamination_evaluate(int target, int mode, int *nexport, int *nsend_local)
{
  const MyDouble *pos;
  double R;
  const int *nodelist = nullptr;
  int startnode;

  if(mode == 0)
    {
      if(Group[target].R_Mean200 <= 0)
        {
          Group[target].ContaminationLen = 0;
          Group[target].ContaminationMass = 0;
          return 0;
        }
      pos = Group[target].Pos;
      R = Group[target].R_Mean200;
      startnode = All.MaxPart;
    }
  else
    {
      pos = ContamDataGet[target].Pos;
      R = ContamDataGet[target].R200;
      nodelist = ContamDataGet[target].NodeList;
      startnode = export_startnode(nodelist, 0);
    }

  int len = 0, slot = 0;
  double mass = 0;
  while(startnode >= 0)
    {
      while(startnode >= 0)
        {
          int n = lumtrak_contamination_treefind((MyDouble *) pos, R, target, &startnode, mode, nexport, nsend_local,
                                                 &mass);
          if(n < 0)
            return -1;
          len += n;
        }
      if(mode == 1)
        startnode = export_startnode(nodelist, ++slot);
    }

  if(mode == 0)
    {
      Group[target].ContaminationLen = len;
      Group[target].ContaminationMass = mass;
    }
  else
    {
      ContamDataResult[target].ContaminationLen = len;
      ContamDataResult[target].ContaminationMass = mass;
    }
  return 0;
}

/* Counts the low-resolution particles within hsml of the centre (both
 * bounds inclusive) and adds their mass; a node is entered unless its
 * cube, or the sphere about its centre through its corners, misses the
 * search sphere. */
int lumtrak_contamination_treefind(MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                                   int *nexport, int *nsend_local, double *Mass)
{
  int nexport_saved = mode == 0 ? *nexport : 0;
  int count = 0;
  double found = 0;
  int no = *startnode;

  while(no >= 0)
    {
      if(no < All.MaxPart)
        {
          int p = no;
          no = Nextnode[p];
          if(!is_lowres(P[p].Type))
            continue;

          double dx = nearest(P[p].Pos[0] - searchcenter[0]);
          if(dx < -hsml || dx > hsml)
            continue;
          double dy = nearest(P[p].Pos[1] - searchcenter[1]);
          if(dy < -hsml || dy > hsml)
            continue;
          double dz = nearest(P[p].Pos[2] - searchcenter[2]);
          if(dz < -hsml || dz > hsml)
            continue;
          if(dx * dx + dy * dy + dz * dz <= hsml * hsml)
            {
              count++;
              found += P[p].Mass;
            }
        }
      else if(no < All.MaxPart + MaxNodes)
        {
          const struct NODE *node = &Nodes[no];
          if(mode == 1 && (node->u.d.bitflags & BITFLAG_TOPLEVEL))
            break;

          double half = 0.5 * node->len, reach = hsml + half;
          double dx = nearest(node->center[0] - searchcenter[0]);
          double dy = nearest(node->center[1] - searchcenter[1]);
          double dz = nearest(node->center[2] - searchcenter[2]);
          double outer = reach + 0.366025403785 * node->len;
          if(std::fabs(dx) > reach || std::fabs(dy) > reach || std::fabs(dz) > reach ||
             dx * dx + dy * dy + dz * dz > outer * outer)
            no = node->u.d.sibling;
          else
            no = node->u.d.nextnode;
        }
      else
        {
          if(mode == 1)
            endrun(12312);

          if(export_record_rollback(target, no, nexport, nsend_local, nexport_saved, 13005) < 0)
            return -1;

          no = Nextnode[no - MaxNodes];
        }
    }

  *startnode = -1;
  *Mass += found;
  return count;
}
