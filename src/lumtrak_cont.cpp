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
#include "lumtrak_walk.h"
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
    }
  else
    {
      pos = ContamDataGet[target].Pos;
      R = ContamDataGet[target].R200;
      nodelist = ContamDataGet[target].NodeList;
    }

  int len = 0;
  double mass = 0;
  /* each walk counts its particles itself and leaves no neighbour list */
  auto search = [&](int *startnode) {
    int n = lumtrak_contamination_treefind((MyDouble *) pos, R, target, startnode, mode, nexport, nsend_local, &mass);
    if(n < 0)
      return -1;
    len += n;
    return 0;
  };
  if(visit_neighbours(mode, nodelist, nullptr, search, [](int) {}) < 0)
    return -1;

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
  int count = 0;
  double found = 0;
  auto particle = [&](int p) {
    if(is_lowres(P[p].Type))
      {
        count++;
        found += P[p].Mass;
      }
  };
  auto never_whole = [](const struct NODE *, double) { return false; };
  if(lumtrak_sphere_walk(searchcenter, hsml, target, startnode, mode, nexport, nsend_local, particle, never_whole) < 0)
    return -1;

  *Mass += found;
  return count;
}
