/* The exchange in steps and the retries of the top-level tree: a tight
 * arena (many steps, receivers over capacity in between) and a tiny node
 * space (repeated attempts) must end in exactly what a roomy run gives. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "domain.h"
#include "domain_decomp_store.h"
#include "proto.h"

namespace {

class DecompEnvironment : public testing::Environment {
  void SetUp() override { setup_decomposition_environment(256); }
};
testing::Environment *const decomp_env = testing::AddGlobalTestEnvironment(new DecompEnvironment);

const int PER_TASK = 3000;

/* The task that starts with a particle is the block of its index; tasks of
 * even number start with gas only, the others with dark matter only.  Gas
 * costs the exchange almost three times the bytes of dark matter, so the gas
 * tasks receive faster than they can send. */
std::vector<Proto> lopsided_particles(void)
{
  std::vector<Proto> all = clustered_particles(77, PER_TASK * NTask, 0, 0, 0, 0);
  for(size_t i = 0; i < all.size(); i++)
    all[i].type = (i / PER_TASK) % 2 == 0 ? PARTTYPE_GAS : PARTTYPE_DM;
  return all;
}

void load_lopsided(const std::vector<Proto> &all)
{
  int capacity = PER_TASK + PER_TASK / 8;
  bind_capacities(capacity, capacity, 16, 16);
  load_particles(all, [](size_t index, const Proto &) { return (int) (index / PER_TASK); });
}

size_t r8(size_t n)
{
  return n < 8 ? 8 : (n + 7) / 8 * 8;
}

/* what the decomposition holds in the arena while it exchanges particles */
size_t arena_use_during_exchange(void)
{
  size_t maxtopnodes = (size_t) (All.MaxPart * All.TopNodeAllocFactor + 1);
  size_t ntask = NTask;
  return 2 * r8(ntask * MULTIPLEDOMAINS * sizeof(int)) +
         r8(maxtopnodes * (sizeof(topnode_data) + sizeof(int))) + r8(All.MaxPart * sizeof(peanokey)) +
         16 * r8(ntask * sizeof(int)) + 2 * r8(ntask * sizeof(double)) + 6 * r8(maxtopnodes * 4) +
         r8(maxtopnodes * sizeof(local_topnode_data));
}

struct Outcome {
  std::vector<Fingerprint> mine; /* this task's particles, by ID */
  std::vector<long long> division;
  std::string output;
};

/* One decomposition of the lopsided set; with a free-byte target the arena
 * is filled up to leave about that much for the exchange. */
Outcome decompose(double topnode_factor, size_t free_bytes_at_exchange)
{
  All.TopNodeAllocFactor = topnode_factor;
  std::vector<Proto> all = lopsided_particles();
  load_lopsided(all);

  size_t arena_before = AllocatedBytes;
  void *filler = nullptr;
  if(free_bytes_at_exchange)
    {
      size_t keep = arena_use_during_exchange() + free_bytes_at_exchange;
      filler = mymalloc("filler", FreeBytes > keep ? FreeBytes - keep : 8);
    }

  Outcome o;
  o.output = capture_task0_output([] { domain_Decomposition(0, 0); });
  EXPECT_TRUE(layout_fault().empty()) << "task " << ThisTask << ": " << layout_fault();
  for(int i = 0; i < NumPart; i++)
    EXPECT_EQ(DomainTask[top_leaf_of_key(key_of_position(P[i].Pos))], ThisTask) << "particle ID " << P[i].ID;

  o.mine = local_fingerprints();
  std::sort(o.mine.begin(), o.mine.end(), [](const Fingerprint &a, const Fingerprint &b) { return a.id < b.id; });
  o.division = division_signature();

  force_treefree();
  domain_free();
  if(filler)
    myfree(filler);
  EXPECT_EQ(AllocatedBytes, arena_before);
  return o;
}

void expect_same_outcome(const Outcome &a, const Outcome &b)
{
  int same = a.mine == b.mine && a.division == b.division, all_same;
  MPI_Allreduce(&same, &all_same, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  EXPECT_TRUE(a.mine == b.mine) << "task " << ThisTask << " ends with other particles";
  EXPECT_TRUE(a.division == b.division) << "task " << ThisTask << " ends with another division";
  EXPECT_EQ(all_same, 1);
}

TEST(DomainExchange, TightArenaEndsLikeARoomyOne)
{
  Outcome roomy = decompose(4.0, 0);
  EXPECT_EQ(count_lines_starting(roomy.output, "iter="), 1) << roomy.output;
  EXPECT_EQ(count_lines_starting(roomy.output, "iter=0 exchange of "), 1) << roomy.output;
  EXPECT_NE(roomy.output.find("(ret=0)"), std::string::npos) << roomy.output;
  EXPECT_EQ(roomy.output.find("exchange needs to be modified"), std::string::npos) << roomy.output;

  Outcome tight = decompose(4.0, 120 * 1024);
  expect_same_outcome(roomy, tight);

  if(NTask > 1)
    {
      EXPECT_GE(count_lines_starting(tight.output, "iter="), 4) << tight.output;
      EXPECT_GE(count_lines_starting(tight.output, "exchange needs to be modified because I can't receive "), 1)
          << tight.output;
      EXPECT_GE(count_lines_starting(tight.output, "flagsum = "), 2) << tight.output;
    }
}

TEST(DomainExchange, TinyNodeSpaceRetriesToTheSameDivision)
{
  Outcome roomy = decompose(4.0, 0);
  Outcome tiny = decompose(1.0e-4, 0);
  expect_same_outcome(roomy, tiny);
  EXPECT_GE(count_lines_starting(tiny.output, "Increasing TopNodeAllocFactor=0.0001  new value=0.00013"), 1)
      << tiny.output;
  EXPECT_GT(All.TopNodeAllocFactor, 1.0e-4 * 1.3 * 1.3) << "the grown factor is kept";
}

}  // namespace
