/* The assignment of files to contiguous groups of tasks (distribute_file),
 * which the reader and the snapshot writer share: a table of exact
 * assignments, and the properties every assignment must have, checked by
 * asking the routine as each task in turn. */
#include <gtest/gtest.h>

#include <vector>

#include "allvars.h"
#include "proto.h"

namespace {

struct Assignment {
  int filenr, master, last;
};

/* What distribute_file answers on every task 0 .. ntask-1; tasks outside
 * the range keep the sentinel -7. */
std::vector<Assignment> ask_every_task(int nfiles, int firstfile, int firsttask, int lasttask, int ntask)
{
  int this_task = ThisTask;
  std::vector<Assignment> result;
  for(int task = 0; task < ntask; task++)
    {
      ThisTask = task;
      Assignment a = {-7, -7, -7};
      distribute_file(nfiles, firstfile, firsttask, lasttask, &a.filenr, &a.master, &a.last);
      result.push_back(a);
    }
  ThisTask = this_task;
  return result;
}

struct ExactCase {
  int nfiles, firstfile, firsttask, lasttask, ntask;
  std::vector<Assignment> expected; /* per task 0 .. ntask-1 */
};

TEST(DistributeFile, ExactAssignments)
{
  const ExactCase cases[] = {
      /* 4 of 8 tasks get (int)(4/8 * 3) = 1 file, the other half 2 */
      {3, 0, 0, 7, 8, {{0, 0, 3}, {0, 0, 3}, {0, 0, 3}, {0, 0, 3}, {1, 4, 5}, {1, 4, 5}, {2, 6, 7}, {2, 6, 7}}},
      {1, 0, 0, 3, 4, {{0, 0, 3}, {0, 0, 3}, {0, 0, 3}, {0, 0, 3}}},
      {4, 0, 0, 3, 4, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}},
      /* (int)(1/3 * 2) is 0 and is raised to one file for the single left task */
      {2, 0, 0, 2, 3, {{0, 0, 0}, {1, 1, 2}, {1, 1, 2}}},
      {2, 0, 0, 1, 2, {{0, 0, 0}, {1, 1, 1}}},
      /* a sub-range: files from 5, tasks 2 to 5; tasks 0, 1 and 6 untouched */
      {2, 5, 2, 5, 7, {{-7, -7, -7}, {-7, -7, -7}, {5, 2, 3}, {5, 2, 3}, {6, 4, 5}, {6, 4, 5}, {-7, -7, -7}}},
      /* 5 files on 8 tasks: 2 on tasks 0-3, 3 on tasks 4-7 */
      {5, 0, 0, 7, 8, {{0, 0, 1}, {0, 0, 1}, {1, 2, 3}, {1, 2, 3}, {2, 4, 5}, {2, 4, 5}, {3, 6, 6}, {4, 7, 7}}},
  };

  for(const ExactCase &c : cases)
    {
      std::vector<Assignment> got = ask_every_task(c.nfiles, c.firstfile, c.firsttask, c.lasttask, c.ntask);
      for(int task = 0; task < c.ntask; task++)
        {
          SCOPED_TRACE("nfiles " + std::to_string(c.nfiles) + " tasks " + std::to_string(c.firsttask) + "-" +
                       std::to_string(c.lasttask) + ", task " + std::to_string(task));
          EXPECT_EQ(got[task].filenr, c.expected[task].filenr);
          EXPECT_EQ(got[task].master, c.expected[task].master);
          EXPECT_EQ(got[task].last, c.expected[task].last);
        }
    }
}

/* For every number of files up to the number of tasks: each file is read by
 * one contiguous group, whose first task is its master and whose members
 * all name the group's first and last task; file numbers ascend with the
 * tasks. */
TEST(DistributeFile, EveryFileOneContiguousGroup)
{
  for(int ntask = 1; ntask <= 13; ntask++)
    for(int nfiles = 1; nfiles <= ntask; nfiles++)
      {
        SCOPED_TRACE(std::to_string(nfiles) + " files on " + std::to_string(ntask) + " tasks");
        std::vector<Assignment> got = ask_every_task(nfiles, 0, 0, ntask - 1, ntask);

        std::vector<int> readers(nfiles, 0);
        for(int task = 0; task < ntask; task++)
          {
            const Assignment &a = got[task];
            ASSERT_GE(a.filenr, 0);
            ASSERT_LT(a.filenr, nfiles);
            readers[a.filenr]++;
            EXPECT_LE(a.master, task);
            EXPECT_GE(a.last, task);
            EXPECT_EQ(got[a.master].filenr, a.filenr);
            EXPECT_EQ(got[a.last].filenr, a.filenr);
            if(a.master > 0)
              {
                EXPECT_NE(got[a.master - 1].filenr, a.filenr) << "the master is the first task of its group";
              }
            if(task > 0)
              {
                EXPECT_GE(a.filenr, got[task - 1].filenr);
              }
          }
        for(int f = 0; f < nfiles; f++)
          EXPECT_GE(readers[f], 1) << "file " << f;
      }
}

}  // namespace
