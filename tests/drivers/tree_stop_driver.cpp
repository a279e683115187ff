/* Drives the tree and the export/import loop into their stops, named on the
 * command line with the output directory:
 *   dump        coincident particles without softening never separate: the
 *               node space grows past its limit and the particle dump is written
 *   compacting  an export table without room for one record (12998)
 *   rollback    the same in the rollback form (the search's own code, 13004)
 *   memory      the memory check fails on every retry (its stop code, 281020130) */
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <mpi.h>

#include "allvars.h"
#include "export_import.h"
#include "proto.h"

namespace {

void settings(const char *outdir)
{
  All.MaxMemSize = 256;
  mymalloc_init();
  All.BoxSize = 100;
  All.ComovingIntegrationOn = 0;
  All.Timebase_interval = 1e-3;
  All.Ti_Current = 0;
  All.PartAllocFactor = 1.5;
  All.TopNodeAllocFactor = 0.008;
  All.TreeAllocFactor = 0.7;
  All.HighestActiveTimeBin = All.HighestOccupiedTimeBin = 10;
  GrNr = -1;
  snprintf(All.OutputDir, sizeof All.OutputDir, "%s", outdir);
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    All.ForceSoftening[t] = 0.1;
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = 1;
  std::mt19937 rng(99);
  for(int i = 0; i < RANDOM_TABLE_LENGTH; i++)
    RndTable[i] = (rng() % 100000) / 100000.0;
}

/* n uniform dark-matter particles over all tasks plus ncoincident at one
 * point on task 0 */
void load(int n, int ncoincident)
{
  All.MaxPart = n + ncoincident + 100;
  All.MaxPartSph = All.MaxPartMet = All.MaxPartBH = 1;
  allocate_memory();
  NumPart = N_gas = N_stars = N_BHs = Stars_converted = 0;

  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uni(0.0, 100.0);
  for(int j = 0; j < n + ncoincident; j++)
    {
      double pos[3];
      for(int k = 0; k < 3; k++)
        pos[k] = j < n ? uni(rng) : 50.0;
      if(j % NTask != ThisTask)
        continue;
      int i = NumPart++;
      memset(&P[i], 0, sizeof P[i]);
      P[i].ID = 1 + (MyIDType) j;
      P[i].Type = PARTTYPE_DM;
      P[i].Mass = 1;
      P[i].TimeBin = 10;
      P[i].GrNr = GRNR_NONE;
      for(int k = 0; k < 3; k++)
        P[i].Pos[k] = pos[k];
    }
  All.TotNumPart = n + ncoincident;
  All.TotN_gas = All.TotN_stars = All.TotBHs = 0;

  domain_Decomposition(1, 0);
  force_treebuild(NumPart, nullptr);

  FirstActiveParticle = NumPart > 0 ? 0 : -1;
  for(int i = 0; i < NumPart; i++)
    NextActiveParticle[i] = i + 1 < NumPart ? i + 1 : -1;
}

struct record_in {
  double x;
  int NodeList[EXPORT_NODE_SLOTS];
};
struct record_out {
  double y;
};

/* Every target is sent to the first top leaf of another task in walk
 * order, or, in the "all" form, to every one. */
struct ExportEverywhere {
  typedef record_in in_type;
  typedef record_out out_type;
  int variant;
  bool all;

  int first_target() { return FirstActiveParticle; }
  int next_target(int i) { return NextActiveParticle[i]; }
  int walk_local(int i)
  {
    int saved = Nexport;
    for(int no = All.MaxPart; no >= 0;)
      {
        if(no < All.MaxPart)
          no = Nextnode[no];
        else if(no < All.MaxPart + MaxNodes)
          no = Nodes[no].u.d.nextnode;
        else
          {
            int ret = variant == EXPORT_COMPACTING
                          ? export_record_compacting(i, no, Exportflag, Exportnodecount, Exportindex)
                          : export_record_rollback(i, no, &Nexport, Send_count, saved, 13004);
            if(ret < 0)
              return -1;
            if(!all)
              break;
            no = Nextnode[no - MaxNodes];
          }
      }
    return 0;
  }
  void fill_in(record_in *in, int i) { in->x = P[i].Pos[0]; }
  void walk_imported(const record_in *in, record_out *out, int) { out->y = in->x; }
  void combine(int, const record_out *) {}
};

export_import_settings loop_settings(int variant)
{
  export_import_settings set;
  memset(&set, 0, sizeof set);
  set.kind = "Stop";
  set.variant = variant;
  set.tag_records = 35;
  set.tag_results = 36;
  set.divisor = export_divisor_generic(sizeof(record_in), sizeof(record_out));
  set.rollback_stop_code = 13004;
  return set;
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  if(argc < 3)
    {
      printf("usage: tree_stop_driver <mode> <outdir>\n");
      MPI_Abort(MPI_COMM_WORLD, 2);
    }
  std::string mode = argv[1];
  settings(argv[2]);

  if(mode == "dump")
    {
      for(int t = 0; t < PARTTYPE_COUNT; t++)
        All.ForceSoftening[t] = 0;
      load(300, 200);
    }
  else if(mode == "compacting" || mode == "rollback")
    {
      load(400, 0);
      All.BufferSize = 1e-6; /* no room for one record */
      ExportEverywhere inst{mode == "compacting" ? EXPORT_COMPACTING : EXPORT_ROLLBACK, true};
      export_import_loop(loop_settings(inst.variant), inst);
    }
  else if(mode == "memory")
    {
      load(400, 0);
      /* a table that still holds records after 16 halvings, and before
       * every try an arena that leaves only the tables and the sort */
      All.BufferSize = 64;
      export_memory_check check = {0, " not enough memory in gravtree: requred = %g GBytes, available= %g Gbytes, "
                                      "iter= %d BunchSize= %d\n",
                                   " Something major is wrong in gravtree, I'll better stop", 281020130};
      export_import_settings set = loop_settings(EXPORT_COMPACTING);
      ExportEverywhere inst{EXPORT_COMPACTING, false};
      export_import_loop(set, inst);
      size_t nexport_all = Nexport; /* one pass holds all of this task's records */

      set.memory_check = &check;
      for(int retry = 0;; retry++)
        {
          check.retry = retry;
          set.divisor = export_divisor_retry(sizeof(record_in), sizeof(record_out), retry);
          size_t bunch = export_bunchsize(set.divisor);
          size_t nsort = bunch < nexport_all ? bunch : nexport_all;
          size_t keep = 8 * (bunch * 44 / 8 + 2) + 8 * (nsort * 12 / 8 + 1) + 64;
          void *filler = mymalloc("filler", FreeBytes - keep);
          int ret = export_import_loop(set, inst);
          myfree(filler);
          if(ret == 0)
            break;
        }
    }

  printf("driver finished mode %s\n", mode.c_str());
  fflush(stdout);
  MPI_Finalize();
  return 0;
}
