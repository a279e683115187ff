/* Whole runs of the long-range force: the same accelerations and
 * potentials on 1, 3 and 4 tasks (also after a re-placement of the region),
 * and the stop of a run without any particle of the region's types. */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

/* label -> ID -> (ax, ay, az, pot) */
typedef std::map<std::string, std::map<long long, std::vector<double>>> MeshFields;

MeshFields forces_on(int ntask, std::string *output)
{
  std::string dir = make_scratch_dir("pm_longrange_np" + std::to_string(ntask));
  ProcessResult r = run_mpi(ntask, {DRIVER, "forces", dir + "/fields.txt"});
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("no stop"), std::string::npos) << r.output;
  *output = r.output;

  MeshFields fields;
  std::istringstream in(read_file(dir + "/fields.txt"));
  std::string line;
  while(std::getline(in, line))
    {
      std::istringstream words(line);
      std::string label;
      long long id;
      std::vector<double> v(4);
      words >> label;
      if(label != "first" && label != "second")
        continue;
      words >> id >> v[0] >> v[1] >> v[2] >> v[3];
      EXPECT_FALSE(words.fail()) << line;
      fields[label][id] = v;
    }
  return fields;
}

/* The deposit sums and the transforms add in another order on another task
 * count: the fields agree to single-precision rounding of the largest
 * value. */
TEST(PmLongRangeRuns, SameFieldsOnOneThreeAndFourTasks)
{
  std::string out1;
  MeshFields one = forces_on(1, &out1);
  ASSERT_EQ(one["first"].size(), 600u);
  ASSERT_EQ(one["second"].size(), 600u);
  EXPECT_EQ(count_occurrences(out1, "Allowed region for isolated PM mesh (high-res):\n"), 2) << out1;
  EXPECT_EQ(count_occurrences(out1, "In total 1 particles were outside allowed range.\n"), 1) << out1;

  for(int ntask : {3, 4})
    {
      std::string out;
      MeshFields other = forces_on(ntask, &out);
      EXPECT_EQ(count_occurrences(out, "Allowed region for isolated PM mesh (high-res):\n"), 2) << out;
      for(const char *label : {"first", "second"})
        {
          double scale[4] = {0, 0, 0, 0};
          for(const auto &entry : one[label])
            for(int k = 0; k < 4; k++)
              scale[k] = std::max(scale[k], std::fabs(entry.second[k]));
          ASSERT_EQ(other[label].size(), one[label].size()) << label << " on " << ntask << " tasks";
          for(const auto &entry : one[label])
            for(int k = 0; k < 4; k++)
              ASSERT_NEAR(other[label][entry.first][k], entry.second[k], 2e-5 * scale[k])
                  << label << ", ID " << entry.first << ", value " << k << ", on " << ntask << " tasks";
        }
    }
}

TEST(PmLongRangeRuns, NoParticleOfTheRegionTypesStopsThePlacement)
{
  ProcessResult r = run_mpi(3, {DRIVER, "nohighres"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.output.find("no stop"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("No particle of the high-resolution types (gas, high-resolution dark matter, stars) "
                          "exists on any task"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("endrun called with an error level of 7311\n"), std::string::npos) << r.output;
}

}  // namespace
