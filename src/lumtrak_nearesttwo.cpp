/* The two nearest denser neighbours of every particle of a group within its
 * link radius, named by global particle index (task * 2^32 + position among
 * that task's group particles).  A slot keeps the neighbour that filled it
 * until a strictly closer one replaces the farther of the two slots. */
#include <cstdio>
#include <cstring>

#include <mpi.h>

#include "allvars.h"
#include "export_import.h"
#include "lumtrak.h"
#include "proto.h"

namespace {

// Same tags and stop code as the link-radius search.
constexpr int TAG_RECORDS = 35;
constexpr int TAG_RESULTS = 36;
constexpr int ENDRUN_TABLE_FIRST_TARGET = 13004;

const struct nearestdata_in *NearestDataGet;
struct nearestdata_out *NearestDataResult;

/* the slots of one target while they are filled */
struct two_slots {
  // Global index: task shifted left 32 bits plus the position among that task's group particles.
  long long index[2];
  MyDouble dist[2];
  // Slots filled so far, 0 to 2; they are filled in order.
  int count;
};

/* slot 1 is the farther one when dist[0] <= dist[1] */
inline int farther_slot(const two_slots &s)
{
  // On equal distances slot 1 counts as farther, e.g. (4, 4) gives slot 1.
  return s.dist[0] <= s.dist[1] ? 1 : 0;
}

inline void offer(two_slots &s, long long index, MyDouble dist)
{
  // Free slots are filled first; after that only a strictly closer neighbour replaces the farther
  // slot. Example with slots (1, 3): offering 2 gives (1, 2), and offering 3 then changes nothing.
  if(s.count < 2)
    {
      s.index[s.count] = index;
      s.dist[s.count] = dist;
      s.count++;
      return;
    }
  int far = farther_slot(s);
  if(dist < s.dist[far])
    {
      s.index[far] = index;
      s.dist[far] = dist;
    }
}

inline bool duplicate(const two_slots &s)
{
  return s.count == 2 && s.index[0] == s.index[1];
}

/* Takes the neighbours of the last walk in list order: those denser than
 * the target, other than the target itself. */
void take_neighbours(two_slots &s, int numngb, MyIDType id, MyDouble density)
{
  for(int n = 0; n < numngb; n++)
    {
      // Dist2list holds squared distances, so the slots compare r2, which ranks neighbours the
      // same way as distance.
      int j = Ngblist[n];
      // The target is excluded by ID, not by index, so an imported target also excludes itself.
      if(P[j].ID != id && P[j].DM_Density > density)
        offer(s, ((long long) ThisTask << 32) + j, Dist2list[n]);
    }
}

struct nearesttwo_loop {
  typedef nearestdata_in in_type;
  typedef nearestdata_out out_type;

  // Every group particle is a target exactly once; there is no iteration.
  int first_target() { return NumPartGroup > 0 ? 0 : -1; }
  int next_target(int i) { return i + 1 < NumPartGroup ? i + 1 : -1; }

  int walk_local(int i) { return lumtrak_nearesttwo_evaluate(i, 0, &Nexport, Send_count); }

  void fill_in(nearestdata_in *in, int i)
  {
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->ID = P[i].ID;
    in->Hsml = P[i].DM_Hsml;
    in->Density = P[i].DM_Density;
    // The current slots travel with the record, so a remote walk continues from them.
    in->Count = NgbLoc[i].count;
    for(int k = 0; k < NgbLoc[i].count; k++)
      {
        in->Dist[k] = R2Loc[i].dist[k];
        in->Index[k] = NgbLoc[i].index[k];
      }
  }

  void walk_imported(const nearestdata_in *in, nearestdata_out *result, int j)
  {
    NearestDataGet = in - j;
    NearestDataResult = result - j;
    lumtrak_nearesttwo_evaluate(j, 1, nullptr, nullptr);
  }

  /* entries that the target already holds are skipped */
  void combine(int i, const nearestdata_out *out)
  {
    // The remote result started from the target's own slots and may repeat them, hence the skip
    // test below.
    two_slots s;
    s.count = NgbLoc[i].count;
    for(int k = 0; k < s.count; k++)
      {
        s.index[k] = NgbLoc[i].index[k];
        s.dist[k] = R2Loc[i].dist[k];
      }
    for(int k = 0; k < out->Count; k++)
      {
        if((s.count >= 1 && out->Index[k] == s.index[0]) || (s.count == 2 && out->Index[k] == s.index[1]))
          continue;
        offer(s, out->Index[k], out->Dist[k]);
        if(duplicate(s))
          endrun(112);
      }
    NgbLoc[i].count = s.count;
    for(int k = 0; k < s.count; k++)
      {
        NgbLoc[i].index[k] = s.index[k];
        R2Loc[i].dist[k] = s.dist[k];
      }
  }
};

}  // namespace

int lumtrak_nearesttwo_evaluate(int target, int mode, int *nexport, int *nsend_local)
{
  MyDouble pos[3], h, density;
  MyIDType id;
  two_slots s;
  const int *nodelist = nullptr;

  if(mode == 0)
    {
      for(int k = 0; k < 3; k++)
        pos[k] = P[target].Pos[k];
      id = P[target].ID;
      h = P[target].DM_Hsml;
      density = P[target].DM_Density;
      s.count = NgbLoc[target].count;
      for(int k = 0; k < s.count; k++)
        {
          s.index[k] = NgbLoc[target].index[k];
          s.dist[k] = R2Loc[target].dist[k];
        }
    }
  else
    {
      const struct nearestdata_in *in = &NearestDataGet[target];
      for(int k = 0; k < 3; k++)
        pos[k] = in->Pos[k];
      id = in->ID;
      h = in->Hsml;
      density = in->Density;
      s.count = in->Count;
      for(int k = 0; k < s.count; k++)
        {
          s.index[k] = in->Index[k];
          s.dist[k] = in->Dist[k];
        }
      nodelist = in->NodeList;
    }

  // A target must not arrive with one neighbour in both slots.
  if(duplicate(s))
    endrun(1232);

  if(mode == 0)
    {
      int startnode = All.MaxPart;
      int numngb = lumtrak_ngb_treefind_nearesttwo(pos, h, target, &startnode, 0, nexport, nsend_local);
      if(numngb < 0)
        return -1;
      // Neighbours outside the density species never reach the list, because the walk filters
      // them.
      take_neighbours(s, numngb, id, density);
      if(duplicate(s))
        endrun(2);
      NgbLoc[target].count = s.count;
      for(int k = 0; k < s.count; k++)
        {
          NgbLoc[target].index[k] = s.index[k];
          R2Loc[target].dist[k] = s.dist[k];
        }
      return 0;
    }

  // Mode 1 ends the run on a pseudo particle instead of exporting, so numngb is never negative
  // here.
  for(int slot = 0; slot < EXPORT_NODE_SLOTS; slot++)
    {
      int startnode = export_startnode(nodelist, slot);
      if(startnode < 0)
        break;
      int numngb = lumtrak_ngb_treefind_nearesttwo(pos, h, target, &startnode, 1, nullptr, nullptr);
      take_neighbours(s, numngb, id, density);
    }
  if(duplicate(s))
    endrun(22);

  struct nearestdata_out *out = &NearestDataResult[target];
  // Zeroes the result, so the slots beyond Count stay zero.
  memset(out, 0, sizeof *out);
  out->Count = s.count;
  for(int k = 0; k < s.count; k++)
    {
      out->Index[k] = s.index[k];
      out->Dist[k] = s.dist[k];
    }
  return 0;
}

void lumtrak_find_nearesttwo(void)
{
  if(ThisTask == 0)
    {
      printf("Start finding nearest two (%d particles on task=%d)\n", NumPartGroup, 0);
      fflush(stdout);
    }

  int *ngblist_saved = Ngblist;
  MyDouble *dist2list_saved = Dist2list;
  Ngblist = (int *) mymalloc("Ngblist", sizemax(NumPartGroup, 1) * sizeof(int));
  Dist2list = (MyDouble *) mymalloc("Dist2list", sizemax(NumPartGroup, 1) * sizeof(MyDouble));

  // Every particle starts with empty slots before the single pass.
  for(int i = 0; i < NumPartGroup; i++)
    NgbLoc[i].count = 0;

  struct export_import_settings set = {};
  set.kind = "Nearest";
  set.variant = EXPORT_ROLLBACK;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = TAG_RECORDS;
  set.tag_results = TAG_RESULTS;
  set.divisor = (double) (sizemax(sizeof(struct nearestdata_in), sizeof(struct nearestdata_out)) + 204);
  set.rollback_stop_code = ENDRUN_TABLE_FIRST_TARGET;
  set.standard_sort = 0;

  // One pass of the export loop over all group particles fills the slots.
  nearesttwo_loop loop;
  export_import_loop(set, loop);

  // Restores the shared neighbour lists that were replaced above.
  myfree(Dist2list);
  myfree(Ngblist);
  Dist2list = dist2list_saved;
  Ngblist = ngblist_saved;
}
